// Shell completion scripts for a command tree.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cmd/command.h"

namespace tally::cmd {

// A script that completes the commands and flags of `root`'s tree in `shell`
// ("bash", "zsh" or "fish"). The tree is written into the script, so the
// script needs no help from the program while completing. After a flag that
// takes a value, file names are offered.
std::string CompletionScript(Command& root, std::string_view shell);

// The `completion` command with one child per shell, each printing its script.
std::unique_ptr<Command> NewCompletionCommand();

}  // namespace tally::cmd
