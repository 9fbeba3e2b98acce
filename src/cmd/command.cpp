/*
 * Holds the command tree and runs one invocation over it. ExecuteTree adds the help and completion
 * commands. A TreeRunner then mirrors the whole tree into a fresh CLI11 App for each run,
 * attaching every flag a command parses (its own plus inherited persistent ones) as an option
 * bound to the flag's target. After CLI11 parses, the runner finds the deepest command entered,
 * rejects leftover arguments, converts integer flags and prints help if asked. It then runs the
 * initializers, checks required flags and calls the run action. Commands point into that App only
 * during the run, and a guard clears those pointers on every return path.
 */
#include "cmd/command.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "cmd/completion.h"
#include "cmd/int_flag.h"

namespace tally::cmd {

// A persistent flag gets one CLI11 option per command that parses it, so it counts as changed if
// any of those options saw it, whichever command on the path it followed.
bool Flag::Changed() const {
  return std::any_of(options.begin(), options.end(),
                     [](const CLI::Option* o) { return o->count() > 0; });
}

Command::Command(std::string use, std::string shortHelp, std::string longHelp)
    : use_(std::move(use)), short_(std::move(shortHelp)), long_(std::move(longHelp)) {
  // Every command declares its own local help flag, so it is never inherited, and declaring
  // another flag named help on the same command throws from addFlag.
  BoolFlag(FlagKind::Local, "help", 'h', &helpRequested_, "help for " + use_);
}

// Takes ownership and returns the stored child for further setup; names are not checked for
// duplicates, so FindChild returns the first child with a repeated name.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// Duplicates are checked only against this command's own flags; reusing the name of an ancestor's
// persistent flag is allowed and hides that flag in InheritedFlags.
Flag& Command::addFlag(Flag flag) {
  for (const auto& f : flags_) {
    if (f->name == flag.name) throw std::logic_error("flag declared twice: " + flag.name);
  }
  flags_.push_back(std::make_unique<Flag>(std::move(flag)));
  return *flags_.back();
}

Flag& Command::TextFlag(FlagKind kind, std::string name, char shorthand, std::string* target,
                        std::string help) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.kind = kind;
  f.type = FlagType::Text;
  f.help = std::move(help);
  f.text = target;
  // The target must be non-null and already hold its default, because the value it has now is what
  // help shows as the default.
  f.defaultText = *target;
  return addFlag(std::move(f));
}

Flag& Command::BoolFlag(FlagKind kind, std::string name, char shorthand, bool* target,
                        std::string help) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.kind = kind;
  f.type = FlagType::Bool;
  f.help = std::move(help);
  f.boolean = target;
  f.defaultText = *target ? "true" : "false";
  return addFlag(std::move(f));
}

Flag& Command::IntFlag(FlagKind kind, std::string name, char shorthand, std::int64_t* target,
                       std::string help) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.kind = kind;
  f.type = FlagType::Int;
  f.help = std::move(help);
  f.integer = target;
  f.defaultText = std::to_string(*target);
  return addFlag(std::move(f));
}

// Searches only this command's own flags, so a descendant cannot mark an inherited persistent flag
// required; marking it on the declaring ancestor makes the runner require it on every descendant
// that runs.
void Command::MarkRequired(std::string_view name) {
  for (auto& f : flags_) {
    if (f->name == name) {
      f->required = true;
      return;
    }
  }
  throw std::logic_error("MarkRequired: no flag " + std::string(name) + " on " + use_);
}

Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->use_ == name) return c.get();
  }
  return nullptr;
}

// Recurses to the root and joins names with blanks, e.g. root tallyctl, child import, grandchild
// convert gives "tallyctl import convert".
std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + use_ : use_;
}

Command& Command::Root() { return parent_ ? parent_->Root() : *this; }

std::vector<Flag*> Command::OwnFlags() {
  std::vector<Flag*> out;
  for (auto& f : flags_) out.push_back(f.get());
  return out;
}

// Walks from the parent toward the root, so nearer ancestors are collected first. If the root and
// its child both declare persistent "config", the grandchild inherits only the child's; if the
// grandchild has its own "config", local or persistent, neither is inherited.
std::vector<Flag*> Command::InheritedFlags() {
  std::vector<Flag*> out;
  for (Command* a = parent_; a; a = a->parent_) {
    for (auto& f : a->flags_) {
      if (f->kind != FlagKind::Persistent) continue;
      // A nearer declaration of the same name hides a farther one.
      bool hidden = std::any_of(out.begin(), out.end(), [&](Flag* g) { return g->name == f->name; });
      for (auto& own : flags_) hidden = hidden || own->name == f->name;
      if (!hidden) out.push_back(f.get());
    }
  }
  return out;
}

std::vector<Flag*> Command::AllFlags() {
  std::vector<Flag*> out = OwnFlags();
  for (Flag* f : InheritedFlags()) out.push_back(f);
  return out;
}

namespace {

std::vector<Flag*> sortedByName(std::vector<Flag*> flags) {
  std::sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  return flags;
}

// The left help column is "  -o, --out string" with a shorthand, or "      --out string" without,
// where the six blanks line up with "-o, ". Bool flags get no type word.
std::string flagLeftColumn(const Flag& f) {
  std::string s = f.shorthand ? fmt::format("  -{}, --{}", f.shorthand, f.name)
                              : fmt::format("      --{}", f.name);
  if (f.type == FlagType::Text) s += " string";
  if (f.type == FlagType::Int) s += " int";
  return s;
}

// Omits the default when it is the type's zero value (empty string, 0, false); an int declared as
// 5 shows " (default 5)".
std::string flagDefaultSuffix(const Flag& f) {
  switch (f.type) {
    case FlagType::Text:
      return f.defaultText.empty() ? "" : fmt::format(" (default \"{}\")", f.defaultText);
    case FlagType::Int:
      return f.defaultText == "0" ? "" : fmt::format(" (default {})", f.defaultText);
    case FlagType::Bool:
      return f.defaultText == "true" ? " (default true)" : "";
  }
  return "";
}

// Help text starts three blanks past the longest left column: columns of 10 and 16 characters get
// 9 and 3 blanks. width is the maximum, so the subtraction cannot wrap; an empty list gives an
// empty table.
std::string flagTable(const std::vector<Flag*>& flags) {
  std::size_t width = 0;
  for (Flag* f : flags) width = std::max(width, flagLeftColumn(*f).size());
  std::string out;
  for (Flag* f : flags) {
    std::string left = flagLeftColumn(*f);
    out += left + std::string(width - left.size() + 3, ' ') + f->help + flagDefaultSuffix(*f) + "\n";
  }
  return out;
}

}  // namespace

// Sections are joined with one blank line. The "[flags]" line needs a run action and the
// "[command]" line needs children, so a command with neither shows just "Usage:". The Flags
// section is always present because every command has its help flag.
std::string Command::UsageText() {
  std::vector<std::string> sections;

  std::string usage = "Usage:\n";
  if (Run) {
    usage += "  " + CommandPath() + " [flags]";
    if (!ArgsUsage.empty()) usage += " " + ArgsUsage;
    usage += "\n";
  }
  if (!children_.empty()) usage += "  " + CommandPath() + " [command]\n";
  sections.push_back(usage);

  if (!children_.empty()) {
    std::vector<Command*> kids;
    std::size_t width = 0;
    for (auto& c : children_) {
      kids.push_back(c.get());
      width = std::max(width, c->use_.size());
    }
    std::sort(kids.begin(), kids.end(), [](Command* a, Command* b) { return a->use_ < b->use_; });
    std::string list = "Available Commands:\n";
    for (Command* c : kids) {
      list += "  " + c->use_ + std::string(width - c->use_.size() + 2, ' ') + c->short_ + "\n";
    }
    sections.push_back(list);
  }

  sections.push_back("Flags:\n" + flagTable(sortedByName(OwnFlags())));
  std::vector<Flag*> inherited = InheritedFlags();
  if (!inherited.empty()) {
    sections.push_back("Global Flags:\n" + flagTable(sortedByName(inherited)));
  }
  if (!children_.empty()) {
    sections.push_back(fmt::format(
        "Use \"{} [command] --help\" for more information about a command.\n", CommandPath()));
  }

  std::string out;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i) out += "\n";
    out += sections[i];
  }
  return out;
}

// With neither long nor short help, only the usage text is returned, without the blank line.
std::string Command::HelpText() {
  const std::string& head = long_.empty() ? short_ : long_;
  if (head.empty()) return UsageText();
  return head + "\n\n" + UsageText();
}

// Example: {"out", "in"} gives: required flag(s) "in", "out" not set.
std::string RequiredFlagsMessage(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) joined += "\", \"";
    joined += names[i];
  }
  return fmt::format("required flag(s) \"{}\" not set", joined);
}

// Builds a CLI11 application tree mirroring the commands, parses, and walks the
// run order: find the command, parse flags, help, initializers, required
// flags, run action.
class TreeRunner {
 public:
  TreeRunner(Command& root, std::FILE* out, std::FILE* err) : root_(root), out_(out), err_(err) {}

  // Help is handled before the initializers and the required-flag check, so --help works even when
  // required flags are missing, and initializers run only when the action is about to run.
  Error Run(const std::vector<std::string>& args, const std::vector<Initializer>& initializers) {
    CLI::App app(root_.short_, root_.use_);
    build(root_, app);
    // The guard is declared after app, so it is destroyed first and clears every app_ and option
    // pointer before the App they point into goes away, on every return path including exceptions.
    struct Reset {
      Command& root;
      ~Reset() { clear(root); }
    } reset{root_};

    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 pops from the back
    try {
      app.parse(reversed);
    } catch (const CLI::ParseError& e) {
      // After a parse error the commands reached so far are still marked parsed, so the usage
      // shown is that of the deepest command entered.
      Command& at = chosen();
      return usageError(at, parseErrorText(e));
    }

    Command& cmd = chosen();
    // Leftovers are checked before integer conversion, so an unknown flag is reported before a bad
    // number.
    if (Error e = checkExtras(cmd)) return e;
    if (Error e = convertIntegers(cmd)) return e;

    bool help = false;
    // Help flags are local, so --help typed before a subcommand name is parsed by an ancestor;
    // scanning the parent chain still counts it.
    for (Command* c = &cmd; c; c = c->parent_) help = help || c->helpRequested_;
    if (help || !cmd.Run) {
      std::fputs(cmd.app_->help().c_str(), out_);
      return Error();
    }

    for (const auto& init : initializers) init();

    std::vector<std::string> missing;
    for (Flag* f : cmd.AllFlags()) {
      if (f->required && !f->Changed()) missing.push_back(f->name);
    }
    if (!missing.empty()) return usageError(cmd, RequiredFlagsMessage(std::move(missing)));

    if (Error e = cmd.Run(cmd)) return runHint(cmd, e.Message());
    return Error();
  }

 private:
  // Renders help through the command tree so that long help texts appear as written.
  class Formatter final : public CLI::FormatterBase {
   public:
    explicit Formatter(std::map<const CLI::App*, Command*>* commands) : commands_(commands) {}
    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
      return commands_->at(app)->HelpText();
    }

   private:
    std::map<const CLI::App*, Command*>* commands_;
  };

  // Resets per-run state so a second run over the same tree starts clean. Removing CLI11's own
  // help flags leaves the command's help flag as the only one. allow_extras leaves unknown tokens
  // in remaining() for checkExtras instead of failing the parse.
  void build(Command& c, CLI::App& app) {
    c.app_ = &app;
    c.helpRequested_ = false;
    c.args_.clear();
    commands_[&app] = &c;
    app.set_help_flag();
    app.set_help_all_flag();
    app.allow_extras();
    app.formatter(formatter_);
    // At most one subcommand per level: a second command name is an argument of
    // the first, never a jump back to a sibling.
    if (!c.children_.empty()) app.require_subcommand(0, 1);
    // A persistent flag thus becomes an option on its declarer and on every descendant's App, all
    // bound to the same target.
    for (Flag* f : c.AllFlags()) addOption(app, *f);
    for (auto& child : c.children_) build(*child, *app.add_subcommand(child->use_, child->short_));
  }

  static void addOption(CLI::App& app, Flag& f) {
    std::string spec = f.shorthand ? fmt::format("-{},--{}", f.shorthand, f.name) : "--" + f.name;
    CLI::Option* o = nullptr;
    switch (f.type) {
      case FlagType::Text: o = app.add_option(spec, *f.text, f.help); break;
      // Integer flags are captured as raw text and converted by convertIntegers through
      // ParseIntFlag, not by CLI11.
      case FlagType::Int: o = app.add_option(spec, f.raw, f.help); break;
      case FlagType::Bool: o = app.add_flag(spec, *f.boolean, f.help); break;
    }
    // A repeated flag keeps its last value.
    o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    f.options.push_back(o);
  }

  static void clear(Command& c) {
    c.app_ = nullptr;
    for (auto& f : c.flags_) f->options.clear();
    for (auto& child : c.children_) clear(*child);
  }

  // The deepest command the parser entered.
  Command& chosen() {
    // Descends through children whose App was parsed; require_subcommand(0, 1) lets at most one
    // child per level be parsed.
    Command* c = &root_;
    for (;;) {
      Command* next = nullptr;
      for (auto& child : c->children_) {
        if (child->app_ && child->app_->parsed()) next = child.get();
      }
      if (!next) return *c;
      c = next;
    }
  }

  // Arguments that no command or flag took: unknown commands, unknown flags,
  // or the positional arguments of a command that accepts them.
  Error checkExtras(Command& cmd) {
    std::vector<Command*> path;
    for (Command* c = &cmd; c; c = c->parent_) path.insert(path.begin(), c);
    for (Command* c : path) {
      for (const std::string& x : c->app_->remaining()) {
        // A token longer than one character starting with a dash is a flag, so a lone "-" falls
        // through as positional. "--size=3" reports unknown flag: --size, and "-zq" reports
        // unknown shorthand flag: 'z' in -zq.
        if (x.size() > 1 && x[0] == '-') {
          if (x[1] == '-') {
            return usageError(cmd, "unknown flag: " + x.substr(0, x.find('=')));
          }
          return usageError(cmd, fmt::format("unknown shorthand flag: '{}' in {}", x[1], x));
        }
        // Positionals are kept only on the chosen command when it is a leaf with AcceptsArgs;
        // otherwise the token is an unknown command of the level that left it, e.g. unknown
        // command "bogus" for "tallyctl import".
        if (c == &cmd && c->children_.empty() && c->AcceptsArgs) {
          c->args_.push_back(x);
          continue;
        }
        return runHint(*c, fmt::format("unknown command \"{}\" for \"{}\"", x, c->CommandPath()));
      }
    }
    return Error();
  }

  // Only int flags given on the command line are converted; the others keep their declared value.
  Error convertIntegers(Command& cmd) {
    for (Flag* f : cmd.AllFlags()) {
      if (f->type != FlagType::Int || !f->Changed()) continue;
      Result<std::int64_t> v = ParseIntFlag(f->raw);
      if (!v.ok()) {
        return usageError(cmd, fmt::format("invalid argument \"{}\" for \"--{}\" flag: parsing "
                                           "\"{}\": {}",
                                           f->raw, f->name, f->raw, v.error().Message()));
      }
      *f->integer = *v;
    }
    return Error();
  }

  static std::string parseErrorText(const CLI::ParseError& e) {
    std::string what = e.what();
    // A missing flag value becomes "flag needs an argument: --in"; any other parse error keeps
    // CLI11's text. The rfind call tests for a leading "--".
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
      // CLI11 says "--in: 1 required TEXT missing".
      auto colon = what.find(':');
      if (colon != std::string::npos && what.rfind("--", 0) == 0) {
        return "flag needs an argument: " + what.substr(0, colon);
      }
    }
    return what;
  }

  // Writes the Error line and the full usage text to err_ and returns an error carrying the same
  // message; runHint below writes a help pointer instead of the usage.
  Error usageError(Command& c, const std::string& message) {
    std::fprintf(err_, "Error: %s\n", message.c_str());
    std::fputs(c.UsageText().c_str(), err_);
    return MakeError(message);
  }

  Error runHint(Command& c, const std::string& message) {
    std::fprintf(err_, "Error: %s\n", message.c_str());
    std::fprintf(err_, "Run '%s --help' for usage.\n", c.CommandPath().c_str());
    return MakeError(message);
  }

  Command& root_;
  std::FILE* out_;
  std::FILE* err_;
  // Maps each App built for this run to its command; build fills it and Formatter reads it.
  std::map<const CLI::App*, Command*> commands_;
  std::shared_ptr<Formatter> formatter_ = std::make_shared<Formatter>(&commands_);
};

namespace {

// Its action walks from the root along its arguments: "help import convert" prints that command's
// help, and no arguments print the root's. An unknown name returns an error that the runner
// reports with the run hint.
std::unique_ptr<Command> newHelpCommand() {
  auto help = std::make_unique<Command>(
      "help", "Help about any command",
      "Help shows the help of any command.\nType tallyctl help followed by the command's path "
      "for its full details.");
  help->AcceptsArgs = true;
  help->ArgsUsage = "[command]";
  help->Run = [](Command& self) -> Error {
    Command* target = &self.Root();
    for (const std::string& name : self.Args()) {
      Command* next = target->FindChild(name);
      if (!next) return Errorf("unknown help topic \"{}\"", name);
      target = next;
    }
    std::fputs(target->HelpText().c_str(), self.Out());
    return Error();
  };
  return help;
}

}  // namespace

// Falls back to stdout when the tree has not been run through ExecuteTree.
std::FILE* Command::Out() { return Root().out_ ? Root().out_ : stdout; }

// The added commands stay in the tree, so a later call finds them and adds nothing; a root without
// subcommands gets neither. out_ is set on the root so Out() reaches it from any command.
Error ExecuteTree(Command& root, const std::vector<std::string>& args,
                  const std::vector<Initializer>& initializers, std::FILE* out, std::FILE* err) {
  if (!root.children_.empty()) {
    if (!root.FindChild("help")) root.AddCommand(newHelpCommand());
    if (!root.FindChild("completion")) root.AddCommand(NewCompletionCommand());
  }
  root.out_ = out;
  TreeRunner runner(root, out, err);
  return runner.Run(args, initializers);
}

}  // namespace tally::cmd
