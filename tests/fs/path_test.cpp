/*
 * Checks CleanPath's purely lexical cleanup against a table: repeated slashes and '.' elements
 * vanish, each '..' removes the element before it, '..' at the root is dropped, leading '..' of a
 * relative path is kept, an empty result becomes '.', and only '/' separates elements.
 */
#include "fs/path.h"

#include <gtest/gtest.h>

namespace tally::fs {
namespace {

TEST(CleanPath, LexicalRules) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/../b.csv", "b.csv"},
      {"a/b/../../c", "c"},
      {"a/..", "."},
      {"/..", "/"},
      {"/../a/../..", "/"},
      {"/a/b/../c/", "/a/c"},
      {"..", ".."},
      {"../..//a", "../../a"},
      {"a/../../b", "../b"},
      {"../a/..", ".."},
      {"out/dir/", "out/dir"},
      {"C:\\my.dir\\out", "C:\\my.dir\\out"},  // a backslash is no separator
      {"a\\..\\b/../c", "c"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "input " << c.in;
}

}  // namespace
}  // namespace tally::fs
