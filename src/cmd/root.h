// The process entry of tallyctl.
#pragma once

namespace tally::cmd {

// Runs the command tree over the process arguments. When the command line is
// refused, prints "Error: <reason>" on standard error and ends the process
// with exit code 1; otherwise returns (the process then ends with exit code 0)
// unless a run action ended it.
void Execute(int argc, char** argv);

}  // namespace tally::cmd
