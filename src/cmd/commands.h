// The commands of tallyctl, one file each.
#pragma once

#include <memory>

#include "cmd/command.h"

namespace tally::cmd {

std::unique_ptr<Command> NewRootCommand();
std::unique_ptr<Command> NewImportCommand();
std::unique_ptr<Command> NewConvertCommand();
std::unique_ptr<Command> NewTemplateCommand();
std::unique_ptr<Command> NewUploadCommand();

}  // namespace tally::cmd
