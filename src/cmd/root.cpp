/*
 * Builds the tallyctl command tree and runs it over the process arguments. NewRootCommand binds
 * the persistent --config and --dbg flags to the shared globals cfgFile and dbgEnabled, which the
 * subcommands' run actions read after parsing. It nests convert and template under import, beside
 * upload. Execute hands the tree to ExecuteTree together with initConfig, and ends the process
 * with code 1 when the command line is refused.
 */
#include "cmd/root.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/config.h"
#include "cmd/options.h"
#include "cmd/util.h"

namespace tally::cmd {

// Option globals written by flag parsing and read later by the run actions, so parsing must finish
// before a run action starts.
ConvertOptions importSett;
TemplateOptions templateSettings;
upload::Settings settings;
std::string cfgFile;
bool dbgEnabled = false;

namespace {
// Declared and parsed; nothing reads it.
bool toggle = false;
}  // namespace

std::unique_ptr<Command> NewRootCommand() {
  auto root = std::make_unique<Command>(
      "tallyctl", "Tool for preparing and uploading custom inventory to Korvane One",
      "Tallyhaul provides CLI function to convert and upload custom\n"
      "inventory into the KorvaneOne system.");
  root->TextFlag(FlagKind::Persistent, "config", 0, &cfgFile,
                 "config file (default is $HOME/.tallyhaul.yaml)");
  root->BoolFlag(FlagKind::Persistent, "dbg", 0, &dbgEnabled, "enables debug logging");
  root->BoolFlag(FlagKind::Local, "toggle", 't', &toggle, "Help message for toggle");

  Command& import = root->AddCommand(NewImportCommand());
  import.AddCommand(NewConvertCommand());
  import.AddCommand(NewTemplateCommand());
  root->AddCommand(NewUploadCommand());
  return root;
}

void Execute(int argc, char** argv) {
  std::unique_ptr<Command> root = NewRootCommand();
  // Drops the program name, so {"tallyctl", "upload", "--file", "p.zip"} becomes {"upload",
  // "--file", "p.zip"}; when argc is 0 the range is empty instead of starting past the end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Error err = ExecuteTree(*root, args, {initConfig}, stdout, stderr);
  if (err) {
    std::fprintf(stderr, "Error: %s\n", err.Message().c_str());
    ExitProcess(1);
  }
  std::fflush(stdout);
}

}  // namespace tally::cmd
