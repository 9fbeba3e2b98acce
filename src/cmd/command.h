// The command tree on top of CLI11.
//
// CLI11 splits the arguments, finds the subcommand and fills option values. This
// layer adds what the tool's command line needs beyond that: flags that a command
// hands down to all of its descendants ("persistent" flags), integer flags in the
// Go number syntax, the "required flag(s)" check with its fixed text, the
// "unknown command" and "Error:" reporting, a help layout that shows every help
// text verbatim, a `help` command and a `completion` command.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace tally::cmd {

enum class FlagKind {
  Local,       // belongs to the command that declares it
  Persistent,  // also parsed and shown by every descendant
};

enum class FlagType { Text, Bool, Int };

struct Flag {
  std::string name;     // long name, without dashes
  char shorthand = 0;   // one-letter form, 0 for none
  FlagKind kind = FlagKind::Local;
  FlagType type = FlagType::Text;
  std::string help;
  bool required = false;
  // Where the parsed value lands; exactly one is set, matching `type`.
  std::string* text = nullptr;
  bool* boolean = nullptr;
  std::int64_t* integer = nullptr;
  // The value the target held when the flag was declared, shown in help.
  std::string defaultText;

  // Filled while parsing: the CLI11 options standing for this flag (one per
  // command that parses it) and the raw text of an integer flag.
  std::vector<CLI::Option*> options;
  std::string raw;

  bool TakesValue() const { return type != FlagType::Bool; }
  // True when any command on the parsed path was given this flag.
  bool Changed() const;
};

// Functions run after the flags are parsed and before the required-flag check,
// for commands whose run action is about to run.
using Initializer = std::function<void()>;

class Command {
 public:
  // `use` is the command's name; `shortHelp` shows in the parent's command list,
  // `longHelp` heads the command's own help (the short help when empty).
  Command(std::string use, std::string shortHelp, std::string longHelp = "");
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The run action. A command without one prints its help when invoked. An
  // error it returns is reported by the framework like an unknown command;
  // run actions that report to the user themselves return no error.
  std::function<Error(Command&)> Run;
  // Leaf commands reject positional arguments unless this is set; the
  // arguments are then left in Args().
  bool AcceptsArgs = false;
  // How positional arguments appear in the usage line, e.g. "[command]".
  std::string ArgsUsage;

  Command& AddCommand(std::unique_ptr<Command> child);

  Flag& TextFlag(FlagKind kind, std::string name, char shorthand, std::string* target,
                 std::string help);
  Flag& BoolFlag(FlagKind kind, std::string name, char shorthand, bool* target, std::string help);
  Flag& IntFlag(FlagKind kind, std::string name, char shorthand, std::int64_t* target,
                std::string help);
  // Marks a declared flag as required; an unknown name is a programming error.
  void MarkRequired(std::string_view name);

  const std::string& Name() const { return use_; }
  const std::string& ShortHelp() const { return short_; }
  const std::string& LongHelp() const { return long_; }
  Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  Command* FindChild(std::string_view name) const;
  // "tallyctl import convert".
  std::string CommandPath() const;
  Command& Root();

  // The flags this command parses: its own, then those its ancestors hand down
  // (nearest ancestor first).
  std::vector<Flag*> OwnFlags();
  std::vector<Flag*> InheritedFlags();
  std::vector<Flag*> AllFlags();

  // Positional arguments left after parsing (only with AcceptsArgs).
  const std::vector<std::string>& Args() const { return args_; }
  // Where run actions of the framework's own commands write (help, scripts).
  std::FILE* Out();

  // The help text: the long help, then the usage text.
  std::string HelpText();
  // The usage text: how to call the command, its commands and its flags.
  std::string UsageText();

 private:
  friend class TreeRunner;
  friend Error ExecuteTree(Command&, const std::vector<std::string>&,
                           const std::vector<Initializer>&, std::FILE*, std::FILE*);
  Flag& addFlag(Flag flag);

  std::string use_, short_, long_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> args_;
  bool helpRequested_ = false;
  CLI::App* app_ = nullptr;  // set while a parse is in progress
  std::FILE* out_ = nullptr;  // the root's output stream while it runs
};

// Runs `root` over `args` (without the program name). Help goes to `out`; the
// framework's error reports (the "Error:" line with the usage text or the
// "Run '... --help' for usage." line) go to `err`. Returns the error of an
// invocation that the framework refused; run actions report on their own.
// Adds a `help` and a `completion` command to a root that has subcommands.
Error ExecuteTree(Command& root, const std::vector<std::string>& args,
                  const std::vector<Initializer>& initializers, std::FILE* out, std::FILE* err);

// The text of the missing-required-flags error for `names` (sorted here).
std::string RequiredFlagsMessage(std::vector<std::string> names);

}  // namespace tally::cmd
