/*
 * Tests Error as a chain of wrapped causes, and Result as a holder of either a value or an error.
 * Wrap and Wrapf put their own text in front of the cause, and Message joins the whole chain with
 * ": ". Kind, Is, Find, Root and Detail all search through the wrappers down to the cause.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace tally {
namespace {

TEST(Error, EmptyIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.Ok());
  EXPECT_EQ(fmt::format("{}", e), "<nil>");
  EXPECT_FALSE(Wrap(Error(), "context"));  // wrapping nothing stays nothing
}

TEST(Error, WrapChainsMessagesAndKeepsKinds) {
  Error root = UserError("Destination out already exists");
  // No kind is given to the wrappers, so the checks below show the top reporting Generic while Is
  // still finds the User kind further down.
  Error mid = Wrap(root, "resolving destination");
  Error top = Wrapf(mid, "convert {}", 7);
  EXPECT_EQ(top.Message(), "convert 7: resolving destination: Destination out already exists");
  EXPECT_EQ(top.OwnMessage(), "convert 7");
  EXPECT_EQ(top.Kind(), ErrorKind::Generic);
  EXPECT_TRUE(top.Is(ErrorKind::User));
  EXPECT_FALSE(top.Is(ErrorKind::Cancelled));
  // SameAs compares the identity of the link that was found, not only its text.
  EXPECT_TRUE(top.Find(ErrorKind::User).SameAs(root));
  EXPECT_TRUE(top.Root().SameAs(root));
  EXPECT_EQ(fmt::format("An error occurred: {}", top),
            "An error occurred: convert 7: resolving destination: Destination out already exists");
}

// A custom payload type. Detail<StatusDetail>() finds it on a wrapped error by its type.
struct StatusDetail : ErrorDetail {
  explicit StatusDetail(int s) : status(s) {}
  int status;
};

TEST(Error, DetailIsFoundThroughWrappers) {
  Error e = Error::Make("POST failed", ErrorKind::Request, std::make_shared<StatusDetail>(503));
  Error w = Wrap(e, "Error uploading package");
  ASSERT_NE(w.Detail<StatusDetail>(), nullptr);
  EXPECT_EQ(w.Detail<StatusDetail>()->status, 503);
  // An error built without any detail yields null, not a detail of the wrong type.
  EXPECT_EQ(Wrap(MakeError("x"), "y").Detail<StatusDetail>(), nullptr);
}

TEST(Error, FixedTexts) {
  EXPECT_EQ(CancelledError().Message(), "context canceled");
  EXPECT_EQ(CancelledError().Kind(), ErrorKind::Cancelled);
  EXPECT_EQ(EndOfFileError().Message(), "EOF");
  EXPECT_EQ(OsError("open", "missing.zip", ENOENT).Message(),
            "open missing.zip: No such file or directory");
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(ok.error());

  Result<int> bad = MakeError("boom");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "boom");
  EXPECT_THROW((void)bad.value(), std::logic_error);
  // A Result cannot be built from an empty Error, because it would then hold neither a value nor a
  // failure.
  EXPECT_THROW(Result<int>{Error{}}, std::logic_error);
}

}  // namespace
}  // namespace tally
