/*
 * Checks the number syntax that ParseIntFlag accepts and its two failure messages. Accepted forms
 * are an optional sign; decimal; 0x, 0o, 0b or a bare leading zero for octal; and single
 * underscores between digits or after a prefix. Results must fit in a signed 64-bit integer.
 * Anything else is "invalid syntax", and a well-formed number that does not fit is "value out of
 * range".
 */
#include "cmd/int_flag.h"

#include <gtest/gtest.h>

#include <limits>

namespace tally::cmd {
namespace {

TEST(ParseIntFlag, ReadsGoNumberSyntax) {
  const struct {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"+7", 7},
      {"0x10", 16},
      {"0X1f", 31},
      {"-0x10", -16},
      {"017", 15},  // a bare leading zero means octal
      {"0o17", 15},
      {"0O17", 15},
      {"00", 0},
      {"0b101", 5},
      {"0B11", 3},
      {"1_000", 1000},
      {"0x_ff", 255},  // an underscore may follow the base prefix
      {"0_17", 15},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<std::int64_t>::max()},
      {"-0x8000000000000000", std::numeric_limits<std::int64_t>::min()},
  };
  // ASSERT stops the loop at the first rejected input, before *got would read a value that is not
  // there.
  for (const auto& c : cases) {
    Result<std::int64_t> got = ParseIntFlag(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseIntFlag, RefusesGarbageAndOverflow) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "invalid syntax"},
      {"+", "invalid syntax"},
      {"-", "invalid syntax"},
      {"abc", "invalid syntax"},
      {"12a", "invalid syntax"},
      {"08", "invalid syntax"},  // 8 is no octal digit
      {"0x", "invalid syntax"},
      {"0x_", "invalid syntax"},
      {"0b2", "invalid syntax"},
      {"1__0", "invalid syntax"},
      {"_1", "invalid syntax"},
      {"1_", "invalid syntax"},
      {" 1", "invalid syntax"},
      {"1 ", "invalid syntax"},
      {"1.5", "invalid syntax"},
      {"1e3", "invalid syntax"},
      {"--1", "invalid syntax"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"0x8000000000000000", "value out of range"},
      {"99999999999999999999999", "value out of range"},
  };
  // "-0x8000000000000000" is accepted while "0x8000000000000000" is not, because the negative
  // range reaches one step further than the positive range.
  for (const auto& c : cases) {
    Result<std::int64_t> got = ParseIntFlag(c.text);
    // If the assertion fails, the value that was wrongly parsed is printed to help diagnose it.
    ASSERT_FALSE(got.ok()) << '"' << c.text << "\" gave " << (got.ok() ? *got : 0);
    EXPECT_EQ(got.error().Message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace tally::cmd
