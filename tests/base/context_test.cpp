/*
 * Checks that Context behaves as a tree: a value lookup starts at the nearest ancestor and moves
 * outward, and cancellation only moves down to descendants. Each test builds a short chain from
 * Background, then inspects Value, Cancelled and Err on different nodes of that chain.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <string>

namespace tally {
namespace {

const ContextKey kKeyA{"a"};
const ContextKey kKeyB{"b"};

TEST(Context, ValuesAreFoundNearestFirst) {
  Context root = Context::Background();
  EXPECT_EQ(root.Value<std::string>(kKeyA), nullptr);
  // Both c1 and c2 set kKeyA, so a lookup from c3 must stop at c2 and return "two" before it ever
  // reaches c1.
  Context c1 = root.WithValue(kKeyA, std::make_shared<const std::string>("one"));
  Context c2 = c1.WithValue(kKeyA, std::make_shared<const std::string>("two"));
  Context c3 = c2.WithValue(kKeyB, std::make_shared<const std::string>("bee"));
  EXPECT_EQ(*c1.Value<std::string>(kKeyA), "one");
  EXPECT_EQ(*c3.Value<std::string>(kKeyA), "two");
  EXPECT_EQ(*c3.Value<std::string>(kKeyB), "bee");
  EXPECT_EQ(c2.Value<std::string>(kKeyB), nullptr);  // parents never see children's values
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = Context::Background().WithCancel();
  auto [child, cancelChild] = parent.WithCancel();
  // A null value is accepted here. This node only matters as a descendant that carries the
  // cancellation of child.
  Context valued = child.WithValue(kKeyA, nullptr);
  auto [sibling, cancelSibling] = parent.WithCancel();

  cancelChild();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(valued.Cancelled());  // values share the cancellation of their parent
  EXPECT_FALSE(parent.Cancelled());
  EXPECT_FALSE(sibling.Cancelled());
  EXPECT_EQ(child.Err().Message(), "context canceled");

  cancelParent();
  EXPECT_TRUE(sibling.Cancelled());
  EXPECT_FALSE(Context::Background().Cancelled());
}

TEST(Context, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancel] = Context::Background().WithCancel();
  cancel();
  // The child is created after the cancel, so it must take on the cancelled state at creation
  // instead of waiting for a later signal.
  auto [child, unused] = parent.WithCancel();
  EXPECT_TRUE(child.Cancelled());
}

}  // namespace
}  // namespace tally
