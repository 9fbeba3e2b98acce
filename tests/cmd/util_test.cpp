/*
 * Tests ExecuteFriendly, the frame that runs a command handler and turns its result into output
 * and an exit code. Cases that end the process run under EXPECT_EXIT in a child process. The child
 * writes standard output to a file that the parent reads back afterwards. Standard error is
 * matched with a regular expression, and with debug off nothing may reach it.
 */
#include "cmd/util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

#include "cmd_test_util.h"

namespace tally::cmd {
namespace {

using testing::readFile;
using testing::TempDir;

// Runs the frame in a child process (it ends the process) with standard output
// sent to `outPath`, and with a logger on standard error when `debug` is set.
void runFrame(const std::string& outPath, bool debug, const std::function<Error()>& handler) {
  // Exit code 99 marks a failed redirect and is distinct from the 1 and 2 the tests expect.
  if (!std::freopen(outPath.c_str(), "w", stdout)) std::_Exit(99);
  ExecuteFriendly(NewRunContext(debug), handler);
  // Reached only if ExecuteFriendly returns; the child then ends with zero instead of running the
  // rest of the test program.
  ExitProcess(0);
}

class ExecuteFriendlyTest : public ::testing::Test {
 protected:
  std::string out() { return readFile(outPath); }
  TempDir tmp;
  std::string outPath = tmp / "stdout";
};

TEST_F(ExecuteFriendlyTest, NoErrorReturns) {
  bool ran = false;
  // Runs in-process, because a handler that returns no error lets ExecuteFriendly return normally.
  ExecuteFriendly(Context::Background(), [&] {
    ran = true;
    return Error();
  });
  EXPECT_TRUE(ran);
}

TEST_F(ExecuteFriendlyTest, UserErrorExitsTwoWithTheLeadText) {
  EXPECT_EXIT(runFrame(outPath, true, [] { return UserError("Destination out already exists"); }),
              ::testing::ExitedWithCode(2),
              "lvl=error msg=\"[^\"]*exit code 2[^\"]*\" msg=\"Unable to process your request\\. "
              "Please resolve the issue before trying again: Destination out already exists\"");
  EXPECT_EQ(out(),
            "Unable to process your request. Please resolve the issue before trying again: "
            "Destination out already exists\n");
}

TEST_F(ExecuteFriendlyTest, OtherErrorsExitOne) {
  // Only the error itself decides: a UserError wrapped in another error is a plain failure.
  EXPECT_EXIT(runFrame(outPath, false, [] { return Wrap(UserError("inner"), "outer"); }),
              ::testing::ExitedWithCode(1), "^$");
  EXPECT_EQ(out(), "An error occurred: outer: inner\n");

  // With debug on, a plain error is logged with the exit code in the message and the error text in
  // the err field.
  EXPECT_EXIT(runFrame(outPath, true, [] { return MakeError("disk full"); }),
              ::testing::ExitedWithCode(1), "lvl=error msg=\"[^\"]*exit code 1[^\"]*\" err=\"disk full\"");
  EXPECT_EQ(out(), "An error occurred: disk full\n");
}

TEST_F(ExecuteFriendlyTest, ExceptionsAreRecoveredAndReported) {
  EXPECT_EXIT(runFrame(outPath, true, []() -> Error { throw std::runtime_error("boom"); }),
              ::testing::ExitedWithCode(1),
              "lvl=error msg=\"a panic occured\" err=boom stack=\"[^\"]+\"");
  EXPECT_EQ(out(), "An error occurred: boom\n");

  // A thrown value that is not a std::exception is reported as 'unknown exception'.
  EXPECT_EXIT(runFrame(outPath, false, []() -> Error { throw 42; }), ::testing::ExitedWithCode(1),
              "^$");
  EXPECT_EQ(out(), "An error occurred: unknown exception\n");
}

TEST(CurrentStack, ListsFrames) {
  std::string stack = CurrentStack();
  // A line break shows that more than one frame came back.
  EXPECT_NE(stack.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace tally::cmd
