#pragma once

namespace tally::cmd {
// Runs the command tree over the process arguments; ends the process on failure.
void Execute(int argc, char** argv);
}  // namespace tally::cmd
