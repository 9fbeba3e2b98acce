/*
 * Checks GoQuote against a table of inputs and their exact quoted forms, and checks DecodeRune's
 * UTF-8 validation. Printable multi-byte text is kept as it is. Control bytes, invalid bytes and
 * some separators are escaped.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace tally::text {
namespace {

TEST(Text, GoQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"2023-13-01", R"("2023-13-01")"},
  };
  // The input is streamed after the comparison so that a failure shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(GoQuote(c.in), c.want) << c.in;
}

TEST(Text, DecodeRuneRejectsMalformedSequences) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t size;
  } cases[] = {
      {"A", U'A', 1},
      {"\xc3\xa9", U'\u00e9', 2},
      {"\xe2\x82\xac", U'\u20ac', 3},
      {"\xf0\x9f\x98\x80", U'\U0001F600', 4},
      {"\xc0\x80", kRuneError, 1},          // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xe2\x82", kRuneError, 1},          // cut short
  };
  for (const auto& c : cases) {
    // Decoding starts at offset 0. Every malformed case must report kRuneError with size 1, so a
    // caller skips exactly one byte and then resumes.
    DecodedRune d = DecodeRune(c.in, 0);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.size, c.size) << c.in;
  }
  EXPECT_TRUE(ValidUtf8("caf\xc3\xa9"));
  // A string that ends in the lead byte of a two-byte sequence is not valid UTF-8.
  EXPECT_FALSE(ValidUtf8("caf\xc3"));
}

}  // namespace
}  // namespace tally::text
