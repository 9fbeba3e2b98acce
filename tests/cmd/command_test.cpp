/*
 * Tests the command framework: how ExecuteTree parses flags and subcommands, its error messages,
 * its help output, and the texts of the real root command. Tree builds a small command hierarchy
 * whose flags write into its own fields and whose run actions count their calls. Each test can
 * then check what was parsed and whether anything ran. runTree captures both output streams, so
 * exact texts can be compared.
 */
#include "cmd/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/commands.h"
#include "cmd/options.h"
#include "cmd_test_util.h"

namespace tally::cmd {
namespace {

using testing::runTree;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(RequiredFlagsMessage, SortsAndQuotesEveryName) {
  // The names come out sorted and quoted, whatever order they were passed in.
  EXPECT_EQ(RequiredFlagsMessage({"out", "orgId", "in", "connectionName"}),
            "required flag(s) \"connectionName\", \"in\", \"orgId\", \"out\" not set");
  EXPECT_EQ(RequiredFlagsMessage({"file"}), "required flag(s) \"file\" not set");
}

// A small tree: app [--p text (persistent), --v bool (persistent), -l (local)]
//   sub [--name text (required), --n int (required), --opt text]
//     (run action records that it ran)
//   group (no run action) / leaf (runs)
struct Tree {
  // opt starts as "dflt" and n as 7, so the tests can see that defaults stay untouched when a flag
  // is not given and that help prints them.
  std::string p, name, opt = "dflt";
  bool v = false, l = false;
  std::int64_t n = 7;
  int runs = 0;
  std::unique_ptr<Command> root;

  Tree() {
    root = std::make_unique<Command>("app", "short app", "long app\nsecond line");
    // A persistent flag of app is accepted after any subcommand, while the local -l is accepted
    // only on app itself.
    root->TextFlag(FlagKind::Persistent, "p", 0, &p, "persistent text");
    root->BoolFlag(FlagKind::Persistent, "v", 0, &v, "persistent bool");
    root->BoolFlag(FlagKind::Local, "l", 'l', &l, "local bool");
    auto sub = std::make_unique<Command>("sub", "short sub");
    sub->TextFlag(FlagKind::Local, "name", 0, &name, "a name");
    sub->IntFlag(FlagKind::Local, "n", 0, &n, "a number");
    sub->TextFlag(FlagKind::Local, "opt", 0, &opt, "optional");
    // Required flags are checked after parsing and before Run, and all the missing ones are
    // reported together.
    sub->MarkRequired("name");
    sub->MarkRequired("n");
    // The action captures this, so the Tree must stay where it was built for as long as its
    // commands can run.
    sub->Run = [this](Command&) {
      ++runs;
      return Error();
    };
    root->AddCommand(std::move(sub));
    auto group = std::make_unique<Command>("group", "short group");
    auto leaf = std::make_unique<Command>("leaf", "short leaf");
    leaf->Run = [this](Command&) {
      ++runs;
      return Error();
    };
    group->AddCommand(std::move(leaf));
    root->AddCommand(std::move(group));
  }
};

TEST(ExecuteTree, ParsesPersistentFlagsAtAnyLevelAndGoIntegers) {
  Tree t;
  // --v comes before sub yet still applies, and "0x10" is read as hexadecimal, giving 16.
  auto r = runTree(*t.root, {"--v", "sub", "--p", "x", "--name=a", "--n", "0x10"});
  ASSERT_FALSE(r.err) << r.errText;
  EXPECT_EQ(t.runs, 1);
  EXPECT_EQ(t.p, "x");
  EXPECT_TRUE(t.v);
  EXPECT_EQ(t.name, "a");
  EXPECT_EQ(t.n, 16);
  EXPECT_EQ(t.opt, "dflt");  // untouched when not given
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.errText, "");

  Tree u;
  r = runTree(*u.root, {"group", "leaf", "--p", "deep", "--n", "1"});
  // Under group leaf only the persistent flags of app are known, so --n already fails during
  // parsing.
  EXPECT_THAT(r.errText, StartsWith("Error: unknown flag: --n\n"));  // --n is local to sub
  r = runTree(*u.root, {"group", "leaf", "--p", "deep", "--p", "last"});
  ASSERT_FALSE(r.err) << r.errText;
  EXPECT_EQ(u.p, "last");  // a repeated flag keeps its last value
}

TEST(ExecuteTree, ReportsInvocationErrorsWithUsageOrHint) {
  const struct {
    std::vector<std::string> args;
    std::string message;
    bool usage;  // usage text follows, else the "Run '... --help'" hint
    std::string hintPath;
  } cases[] = {
      {{"nope"}, "unknown command \"nope\" for \"app\"", false, "app"},
      {{"group", "nope"}, "unknown command \"nope\" for \"app group\"", false, "app group"},
      {{"group", "leaf", "extra"}, "unknown command \"extra\" for \"app group leaf\"", false,
       "app group leaf"},
      // A second command name is an argument of the first, not a jump to a sibling.
      {{"sub", "group"}, "unknown command \"group\" for \"app sub\"", false, "app sub"},
      {{"sub", "--name", "a", "--n", "1", "--bogus"}, "unknown flag: --bogus", true, ""},
      {{"sub", "--name", "a", "--n", "1", "--bogus=3"}, "unknown flag: --bogus", true, ""},
      {{"sub", "-x"}, "unknown shorthand flag: 'x' in -x", true, ""},
      {{"sub", "-l"}, "unknown shorthand flag: 'l' in -l", true, ""},  // -l is local to app
      {{"sub", "--name"}, "flag needs an argument: --name", true, ""},
      {{"sub", "--name", "a", "--n", "08"},
       "invalid argument \"08\" for \"--n\" flag: parsing \"08\": invalid syntax", true, ""},
      {{"sub", "--name", "a", "--n", "9223372036854775808"},
       "invalid argument \"9223372036854775808\" for \"--n\" flag: parsing "
       "\"9223372036854775808\": value out of range",
       true, ""},
      {{"sub"}, "required flag(s) \"n\", \"name\" not set", true, ""},
      {{"sub", "--n", "1"}, "required flag(s) \"name\" not set", true, ""},
  };
  // A fresh Tree for each case keeps parsed values from one case out of the next.
  for (const auto& c : cases) {
    Tree t;
    auto r = runTree(*t.root, c.args);
    ASSERT_TRUE(r.err) << c.message;
    EXPECT_EQ(r.err.Message(), c.message);
    // Every failure here happens before any run action, so the counter stays at 0.
    EXPECT_EQ(t.runs, 0) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    // Flag errors are followed by the command's usage text. Errors about command names get only a
    // one-line hint to run help.
    if (c.usage) {
      EXPECT_THAT(r.errText, StartsWith("Error: " + c.message + "\nUsage:\n"));
    } else {
      EXPECT_EQ(r.errText, "Error: " + c.message + "\nRun '" + c.hintPath + " --help' for usage.\n");
    }
  }
}

// Help is reached with no arguments, with --help or -h in any position, through a group that has
// no run action, and through the help command. Each of these prints usage to standard output and
// runs nothing.
TEST(ExecuteTree, HelpComesBeforeInitializersAndRequiredFlags) {
  int inits = 0;
  std::vector<Initializer> hooks = {[&] { ++inits; }};
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"--help"}, {"sub", "-h"}, {"group"},
                                             {"help", "sub"}, {"-h", "sub"}}) {
    Tree t;
    auto r = runTree(*t.root, args, hooks);
    EXPECT_FALSE(r.err) << r.errText;
    EXPECT_EQ(t.runs, 0);
    EXPECT_EQ(r.errText, "");
    EXPECT_THAT(r.out, HasSubstr("Usage:\n"));
  }
  // Only the help command itself is a run action, so only it saw the initializer.
  EXPECT_EQ(inits, 1);

  Tree t;
  auto r = runTree(*t.root, {"sub"}, hooks);  // the initializer runs, then the check fails
  EXPECT_TRUE(r.err);
  EXPECT_EQ(inits, 2);
}

TEST(ExecuteTree, HelpShowsTextsVerbatimWithFlagsAndGlobalFlags) {
  Tree t;
  auto r = runTree(*t.root, {"sub", "--help"});
  // Flags are sorted by long name, each with its type word. A default is shown only when it is not
  // zero or empty. Persistent flags inherited from ancestors appear under Global Flags.
  EXPECT_EQ(r.out,
            "short sub\n"
            "\n"
            "Usage:\n"
            "  app sub [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help          help for sub\n"
            "      --n int         a number (default 7)\n"
            "      --name string   a name\n"
            "      --opt string    optional (default \"dflt\")\n"
            "\n"
            "Global Flags:\n"
            "      --p string   persistent text\n"
            "      --v          persistent bool\n");
  r = runTree(*t.root, {});
  // The root has a long text, so it is printed instead of the short one. completion and help are
  // added by the framework, and app's own persistent flags stay under Flags rather than Global
  // Flags.
  EXPECT_EQ(r.out,
            "long app\nsecond line\n"
            "\n"
            "Usage:\n"
            "  app [command]\n"
            "\n"
            "Available Commands:\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  group       short group\n"
            "  help        Help about any command\n"
            "  sub         short sub\n"
            "\n"
            "Flags:\n"
            "  -h, --help       help for app\n"
            "  -l, --l          local bool\n"
            "      --p string   persistent text\n"
            "      --v          persistent bool\n"
            "\n"
            "Use \"app [command] --help\" for more information about a command.\n");
  // An unknown help topic is an error on the error stream, and the hint points at the help command
  // itself.
  r = runTree(*t.root, {"help", "nope"});
  EXPECT_EQ(r.errText,
            "Error: unknown help topic \"nope\"\nRun 'app help --help' for usage.\n");
}

// The real command tree: texts that users and scripts rely on.
TEST(RootCommand, HelpTextsAndDefaults) {
  // NewRootCommand builds the application's full tree. These checks pin the exact texts and
  // defaults that users and scripts rely on.
  auto root = NewRootCommand();
  auto r = runTree(*root, {});
  EXPECT_THAT(r.out, StartsWith("Tallyhaul provides CLI function to convert and upload custom\n"
                                "inventory into the KorvaneOne system.\n\nUsage:\n"));
  EXPECT_THAT(r.out, HasSubstr("  import      Functions to work with custom inventory\n"));
  EXPECT_THAT(r.out,
              HasSubstr("  upload      Uploads a prepared Ziduva Zeravi file to KorvaneOne\n"));
  EXPECT_THAT(r.out, HasSubstr("      --config string   config file (default is "
                               "$HOME/.tallyhaul.yaml)\n"));
  EXPECT_THAT(r.out, HasSubstr("  -t, --toggle          Help message for toggle\n"));

  r = runTree(*root, {"upload", "--help"});
  EXPECT_THAT(r.out, StartsWith("This will upload a prepared Ziduva Zeravi file to KorvaneOne for "
                                "processing.\n\nRefresh token must be generated from "
                                "https://app.korvaneone.com/settings/api-credentials.\n\n"));
  EXPECT_THAT(r.out, HasSubstr("TALLYCTL_TOKEN_ENDPOINT"));
  EXPECT_THAT(r.out, HasSubstr("Upload API URL version (optional) (default \"1\")\n"));
  EXPECT_THAT(r.out, HasSubstr("Upload chunk size in bytes (optional) (default 5000000)\n"));

  r = runTree(*root, {"import", "template", "-h"});
  EXPECT_THAT(r.out, StartsWith("This will generate a blank CSV template that data can then be "
                                "placed in and used to import data into KorvaneOne.\n\t\n\tYou "
                                "can specify to output"));
  r = runTree(*root, {"import", "convert", "-h"});
  EXPECT_THAT(r.out, StartsWith("Allows for the creation of Ziduva Zeravi package files ready for "
                                "upload. \n\nFiles to be converted"));
  EXPECT_THAT(r.out, HasSubstr("\nGlobal Flags:\n      --config string"));

  // The missing flags are listed in sorted order, whatever order the command declared them in.
  r = runTree(*root, {"import", "convert"});
  EXPECT_EQ(r.err.Message(),
            "required flag(s) \"connectionName\", \"in\", \"orgId\", \"out\" not set");
  r = runTree(*root, {"upload", "--orgId", "1"});
  EXPECT_EQ(r.err.Message(),
            "required flag(s) \"connectionName\", \"file\", \"refreshToken\" not set");
  // The shared settings hold the same defaults that the upload help prints.
  EXPECT_EQ(settings.ApiVersion, "1");
  EXPECT_EQ(settings.UploadChunkSize, 5000000);
}

}  // namespace
}  // namespace tally::cmd
