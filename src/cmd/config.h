// The configuration-file lookup. No setting is read from the file: the flags
// alone decide a run. The tool only tells which file it found and could read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tally::cmd {

// The extensions tried after "<home>/.tallyhaul.", in this order.
const std::vector<std::string>& ConfigExtensions();

// The user's home directory: $HOME when set and not empty, else the password
// database entry of the current user.
Result<std::string> HomeDirectory();

// The first "<home>/.tallyhaul.<ext>" that exists and is not a folder.
std::optional<std::string> FindConfigFile(const std::string& home);

// Whether `content` is a well-formed configuration of the format named by
// `extension` (one of ConfigExtensions(), without the dot). Unknown
// extensions fail.
Error CheckConfigContent(std::string_view extension, const std::string& content);

// Reads the file at `path` and checks it by its extension.
Error ReadConfigFile(const std::string& path);

// The initializer of the command line: the file named by `config`, else the
// first one found in the home directory; prints "Using config file: <path>" on
// standard error when it could be read. A missing home directory prints
// "Error: <reason>" on standard error and ends the process with exit code 1;
// every other failure is silent.
void initConfig();

}  // namespace tally::cmd
