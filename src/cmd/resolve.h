// Turns a path typed on the command line into the file system it stands for: a
// folder or a .zip archive, checked for its use as a source or a destination.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "fs/file_system.h"

namespace tally::cmd {

// Whether a path is read from or written to. The texts show up in the
// "invalid direction type" error.
using FileSystemDirection = std::string_view;
inline constexpr FileSystemDirection Reading = "read";
inline constexpr FileSystemDirection Writing = "writing";

// The extension of `cleanPath`: the tail of its last "/"-separated element
// from that element's last "." on, dot included; empty when there is no dot.
std::string PathExtension(std::string_view cleanPath);

// Resolves `path` (cleaned lexically first) for `direction`:
//  - an existing regular file, or a missing path with an extension, is a file:
//    a .zip (any letter case) is opened as an archive (created or truncated
//    with mode 0666 for writing, opened read-only for reading); any other
//    extension is refused; a destination file that exists is refused;
//  - anything else is a folder; a destination folder that exists must be empty.
// Refusals are UserErrors; lookup, open and archive failures come back as
// they are. `ctx` is used for logging only.
Result<fs::FileSystemPtr> ResolveFilesystem(const Context& ctx, const std::string& path,
                                            FileSystemDirection direction);

}  // namespace tally::cmd
