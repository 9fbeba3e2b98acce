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
    writeFile(path, CompletionScript(*root, shell));
    return path;
  }
  // What bash offers for the words typed so far (the last one is being completed).
  std::string bashComplete(const std::string& words) {
    std::string cmd = "bash -c '. " + scriptFile("bash") + "; COMP_WORDS=(" + words +
                      "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tallyctl; "
                      "echo \"${COMPREPLY[*]}\"'";
    std::string out = shellOutput(cmd);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::unique_ptr<Command> root;
  TempDir tmp;
};

TEST_F(CompletionTest, BashAcceptsTheScriptAndCompletesCommandsAndFlags) {
  int status = -1;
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
  for (const auto& c : cases) EXPECT_EQ(bashComplete(c.words), c.want) << c.words;
}

TEST_F(CompletionTest, ZshAndFishScriptsParse) {
  for (const char* shell : {"zsh", "fish"}) {
    int found = -1;
    shellOutput(std::string("command -v ") + shell + " >/dev/null", &found);
    std::string script = CompletionScript(*root, shell);
    EXPECT_NE(script.find("import"), std::string::npos);
    if (found != 0) continue;  // the shell is not installed here
    int status = -1;
    shellOutput(std::string(shell) + " -n " + scriptFile(shell) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << shell;
  }
}

}  // namespace
}  // namespace tally::cmd
