#include "cmd/commands.h"

namespace tally::cmd {

std::unique_ptr<Command> NewImportCommand() {
  auto import = std::make_unique<Command>(
      "import", "Functions to work with custom inventory",
      "Functions to build custom inventory templates and import\n"
      "it into the format supported by KorvaneOne");
  // Runs, and does nothing: `tallyctl import` alone ends quietly with exit code 0.
  import->Run = [](Command&) { return Error(); };
  return import;
}

}  // namespace tally::cmd
