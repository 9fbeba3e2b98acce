/*
 * Generates completion scripts for bash, zsh and fish from the real command tree and runs them in
 * the actual shells. SetUp builds the tree and runs it once, so the framework's own commands exist
 * before any script is made. scriptFile writes a script into a temporary folder, and each test
 * passes it to a shell. The zsh and fish tests are skipped where that shell is not installed.
 */
#include "cmd/completion.h"

#include <gtest/gtest.h>

#include "cmd/commands.h"
#include "cmd_test_util.h"

namespace tally::cmd {
namespace {

using testing::shellOutput;
using testing::TempDir;
using testing::writeFile;

class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = NewRootCommand();
    // The framework adds its own commands when it runs the tree.
    testing::runTree(*root, {"--help"});
  }
  std::string scriptFile(const char* shell) {
    std::string path = tmp / (std::string("tallyctl.") + shell);
    // The file name includes the shell, so scripts for different shells can sit in one folder.
    writeFile(path, CompletionScript(*root, shell));
    return path;
  }
  // What bash offers for the words typed so far (the last one is being completed).
  std::string bashComplete(const std::string& words) {
    // COMP_WORDS is set by hand to the typed words and COMP_CWORD to the last one. Then the
    // script's _tallyctl function is called, and COMPREPLY is printed with its entries separated
    // by spaces.
    std::string cmd = "bash -c '. " + scriptFile("bash") + "; COMP_WORDS=(" + words +
                      "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tallyctl; "
                      "echo \"${COMPREPLY[*]}\"'";
    std::string out = shellOutput(cmd);
    // echo adds a trailing newline that the expected strings do not contain.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::unique_ptr<Command> root;
  TempDir tmp;
};

TEST_F(CompletionTest, BashAcceptsTheScriptAndCompletesCommandsAndFlags) {
  int status = -1;
  // bash -n only parses the script, so a syntax error shows up as a nonzero status.
  shellOutput("bash -n " + scriptFile("bash") + " 2>&1", &status);
  EXPECT_EQ(status, 0);

  const struct {
    std::string words;
    std::string want;
  } cases[] = {
      {"tallyctl imp", "import"},
      {"tallyctl \"\"", "completion help import upload"},
      {"tallyctl import c", "convert"},
      {"tallyctl --dbg import t", "template"},
      {"tallyctl import convert --o", "--orgId --out"},
      {"tallyctl import convert --connectionName import --s", "--sessionId"},
      {"tallyctl -", "--config --dbg --help -h --toggle -t"},
      {"tallyctl upload --region", "--region"},
      {"tallyctl import convert --in \"\"", ""},  // a value: left to file names
      {"tallyctl completion \"\"", "bash fish zsh"},
  };
  // After the program name, commands are offered. After a dash, flags are offered. After a flag
  // that takes a value, nothing is offered. The completion command offers shell names.
  for (const auto& c : cases) EXPECT_EQ(bashComplete(c.words), c.want) << c.words;
}

bool installed(const char* shell) {
  int status = -1;
  // command -v exits with 0 only when the name resolves in the shell.
  shellOutput(std::string("command -v ") + shell + " >/dev/null", &status);
  return status == 0;
}

TEST_F(CompletionTest, ZshScriptParsesAndFollowsTheCommandPath) {
  if (!installed("zsh")) GTEST_SKIP() << "zsh is not installed";
  int status = -1;
  shellOutput("zsh -n " + scriptFile("zsh") + " 2>&1", &status);
  EXPECT_EQ(status, 0);
  // Stand-ins for the completion system's functions print what they are offered.
  std::string driver = tmp / "driver.zsh";
  // The driver replaces compdef, _describe and _files with functions that print what they receive.
  // It then calls _tallyctl for two word lists, with CURRENT pointing at the empty last word.
  writeFile(driver,
            "compdef() { :; }\n"
            "_describe() { local name=${@[-1]}; print -rl -- \"${(@P)name}\"; }\n"
            "_files() { print -r -- FILES; }\n"
            ". " + scriptFile("zsh") + "\n"
            "words=(tallyctl --dbg import ''); CURRENT=4; _tallyctl\n"
            "words=(tallyctl upload --file ''); CURRENT=4; _tallyctl\n");
  // After import, the subcommands are offered with their descriptions. After --file, file names
  // are offered.
  EXPECT_EQ(shellOutput("zsh " + driver),
            "convert:Converts from supported file formats into a Ziduva Zeravi file for "
            "uploading\ntemplate:Generates templates\nFILES\n");
}

TEST_F(CompletionTest, FishScriptParsesAndCompletes) {
  if (!installed("fish")) GTEST_SKIP() << "fish is not installed";
  int status = -1;
  shellOutput("fish -n " + scriptFile("fish") + " 2>&1", &status);
  EXPECT_EQ(status, 0);
  // complete -C asks fish to complete a command line as if it had been typed. Each candidate is
  // printed with a tab before its description.
  std::string out = shellOutput("fish -c 'source " + scriptFile("fish") +
                                "; complete -C \"tallyctl imp\"; "
                                "complete -C \"tallyctl import convert --o\"'");
  EXPECT_EQ(out,
            "import\tFunctions to work with custom inventory\n"
            "--orgId\tOrganization id (required)\n"
            "--out\tThe destination that the converted files will be placed in\n");
}

}  // namespace
}  // namespace tally::cmd
