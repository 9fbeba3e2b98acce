// The command line as users see it: streams, texts and exit codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e_support.h"

namespace tally::e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixed text that precedes every user error printed on standard output.
const char kLead[] = "Unable to process your request. Please resolve the issue before trying again: ";

// Help, the bare root and a command group without an action all exit zero. The root prints the
// same text as --help, and 'import' alone prints nothing at all.
TEST(Cli, HelpAndQuietCommandsExitZero) {
  RunResult help = RunTallyctl({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.out, StartsWith("Tallyhaul provides CLI function to convert and upload custom\n"
                                   "inventory into the KorvaneOne system.\n\nUsage:\n"));
  EXPECT_EQ(help.err, "");

  RunResult root = RunTallyctl({});
  EXPECT_EQ(root.exitCode, 0);
  EXPECT_EQ(root.out, help.out);
  EXPECT_EQ(root.err, "");

  RunResult import = RunTallyctl({"import"});
  EXPECT_EQ(import.exitCode, 0);
  EXPECT_EQ(import.out, "");
  EXPECT_EQ(import.err, "");

  // The -h flag and the help command must give identical text for a subcommand.
  RunResult viaFlag = RunTallyctl({"import", "convert", "-h"});
  RunResult viaCommand = RunTallyctl({"help", "import", "convert"});
  EXPECT_EQ(viaFlag.exitCode, 0);
  EXPECT_EQ(viaCommand.exitCode, 0);
  EXPECT_THAT(viaFlag.out, StartsWith("Allows for the creation of Ziduva Zeravi package files"));
  EXPECT_EQ(viaFlag.out, viaCommand.out);

  // Bash completion is generated on standard output.
  RunResult completion = RunTallyctl({"completion", "bash"});
  EXPECT_EQ(completion.exitCode, 0);
  EXPECT_THAT(completion.out, StartsWith("# bash completion for tallyctl\n"));
  EXPECT_THAT(completion.out, HasSubstr("complete -o default -F _tallyctl tallyctl\n"));
}

TEST(Cli, InvocationErrorsGoToStandardErrorWithExitOne) {
  RunResult unknown = RunTallyctl({"foo"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.out, "");
  // The unknown-command error appears twice, before the usage hint and again at the end, and
  // nothing goes to standard output.
  EXPECT_EQ(unknown.err,
            "Error: unknown command \"foo\" for \"tallyctl\"\n"
            "Run 'tallyctl --help' for usage.\n"
            "Error: unknown command \"foo\" for \"tallyctl\"\n");

  // Each invocation error prints its message, then the command's usage, then the message again,
  // all on standard error. The upload case passes a token and checks that its value never appears
  // in the output, and its orgId shows how a non-numeric value is reported.
  const struct {
    std::vector<std::string> args;
    std::string message;
    std::string usage;
  } cases[] = {
      {{"import", "convert", "--bogus"}, "unknown flag: --bogus", "tallyctl import convert"},
      {{"import", "convert"},
       "required flag(s) \"connectionName\", \"in\", \"orgId\", \"out\" not set",
       "tallyctl import convert"},
      {{"import", "template"}, "required flag(s) \"out\" not set", "tallyctl import template"},
      {{"upload", "--refreshToken", "s3cr3t-token", "--orgId", "12z"},
       "invalid argument \"12z\" for \"--orgId\" flag: parsing \"12z\": invalid syntax",
       "tallyctl upload"},
      {{"upload", "--file"}, "flag needs an argument: --file", "tallyctl upload"},
  };
  for (const auto& c : cases) {
    RunResult r = RunTallyctl(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_THAT(r.err, StartsWith("Error: " + c.message + "\nUsage:\n  " + c.usage + " [flags]\n"));
    EXPECT_THAT(r.err, EndsWith("\nError: " + c.message + "\n"));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("s3cr3t")));
  }
}

class CliPaths : public ::testing::Test {
 protected:
  // Each test runs the program inside its scratch folder with an empty 'in' folder, so relative
  // paths in the cases resolve there.
  void SetUp() override {
    ASSERT_EQ(::mkdir((work / "in").c_str(), 0700), 0);
    opts.cwd = work.path();
  }
  RunResult convert(const std::string& in, const std::string& out,
                    std::vector<std::string> extra = {}) {
    // All required flags are given, so only the paths decide the outcome. 'extra' appends further
    // flags such as --dbg.
    std::vector<std::string> args = {"import", "convert",          "--in",    in,  "--out",
                                     out,      "--connectionName", "Lab",     "--orgId", "0x10"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTallyctl(args, opts);
  }
  TempDir work;
  RunOptions opts;
};

TEST_F(CliPaths, UserErrorsExitTwoWithTheLeadText) {
  WriteFile(work / "existing.zip", "keep");
  RunResult r = convert("in", "existing.zip");
  // A user error exits 2 and prints the lead text and message on standard output, leaving the
  // existing file as it was.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, std::string(kLead) + "Destination existing.zip already exists\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(work / "existing.zip"), "keep");

  ASSERT_EQ(::mkdir((work / "full").c_str(), 0700), 0);
  WriteFile(work / "full/a.csv", "x");
  // The template command checks its destination the same way, and the trailing slash is dropped
  // from the reported name.
  r = RunTallyctl({"import", "template", "--out", "full/"}, opts);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, std::string(kLead) + "Destination full is not empty\n");

  // With debug logging the exit is logged on standard error as well.
  r = convert("in", "out.tar", {"--dbg"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, std::string(kLead) + "Filetype '.tar' is not supported\n");
  EXPECT_THAT(r.err, StartsWith("lvl=error msg="));
  // The log line quotes the full user-facing text, lead included.
  EXPECT_THAT(r.err, HasSubstr(" msg=\"" + std::string(kLead) + "Filetype '.tar' is not supported\"\n"));
}

TEST_F(CliPaths, OtherErrorsExitOneWithAnErrorOccurred) {
  // A missing source is an ordinary error: the exit code is 1 and the open failure follows 'An
  // error occurred:'.
  RunResult r = convert("missing.zip", "out");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "An error occurred: open missing.zip: No such file or directory\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(work / "out"));  // the source is checked first

  r = convert("missing.zip", "out", {"--dbg"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "An error occurred: open missing.zip: No such file or directory\n");
  EXPECT_THAT(r.err, StartsWith("lvl=error msg="));
  // In debug mode the error text appears in the log's err field.
  EXPECT_THAT(r.err, EndsWith(" err=\"open missing.zip: No such file or directory\"\n"));

  // The paths pass their checks (orgId 0x10 parsed) and the conversion itself
  // reports what the empty source lacks.
  r = convert("in", "out");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out, StartsWith("An error occurred: "));
}

TEST(CliConfig, NamesTheFileFoundAndIgnoresBadOnesSilently) {
  TempDir home;
  RunOptions opts;
  // Config files are looked up in this home folder.
  opts.home = home.path();
  WriteFile(home / ".tallyhaul.yaml", "a: 1\n");
  RunResult r = RunTallyctl({"import"}, opts);
  EXPECT_EQ(r.exitCode, 0);
  // A config file that is found is named on standard error.
  EXPECT_EQ(r.err, "Using config file: " + home / ".tallyhaul.yaml" + "\n");

  WriteFile(home / ".tallyhaul.json", "{\"a\": 1}");
  r = RunTallyctl({"import"}, opts);
  // With both files present the JSON one is reported, so it is looked up before the YAML one.
  EXPECT_EQ(r.err, "Using config file: " + home / ".tallyhaul.json" + "\n");
  EXPECT_EQ(r.out, "");

  // Help runs no initializer.
  r = RunTallyctl({"import", "--help"}, opts);
  EXPECT_EQ(r.err, "");

  // The first file found decides; a malformed one is ignored without a word.
  WriteFile(home / ".tallyhaul.json", "{\"a\": ");
  // The exit code stays zero and nothing is reported, even though the YAML file is still there.
  r = RunTallyctl({"import"}, opts);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");

  WriteFile(home / "mine.toml", "x = 1\n");
  // --config is accepted before or after the subcommand, and a named file that does not exist is
  // neither an error nor reported.
  r = RunTallyctl({"--config", home / "mine.toml", "import"}, opts);
  EXPECT_EQ(r.err, "Using config file: " + home / "mine.toml" + "\n");
  r = RunTallyctl({"import", "--config", home / "absent.toml"}, opts);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tally::e2e
