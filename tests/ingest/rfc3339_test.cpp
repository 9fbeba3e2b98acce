/*
 * Checks the strict RFC 3339 parser and formatter. It covers which texts are accepted, the
 * position-bearing reason for each rejection, the one-line error message, the parsed fields and
 * the normal output form, and LocalTimestamp under time zones fixed through TZ.
 */
#include "ingest/rfc3339.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace tally::ingest {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Only the exact layout passes: upper-case T and Z, fixed-width digit fields, a colon inside the
// offset, and a fraction only after a dot with at least one digit. Positions count from 1, so a
// missing separator after the ten-character date is reported at 11. Dates follow the Gregorian
// leap rule, and second 60 is refused.
TEST(Rfc3339, AcceptsOnlyTheStrictForm) {
  const struct {
    const char* text;
    bool ok;
    const char* reason;  // a part of the failure description
  } cases[] = {
      {"2021-03-04T05:06:07Z", true, ""},
      {"2021-03-04T05:06:07.5+02:00", true, ""},
      {"2021-03-04T05:06:07.123456789123-11:30", true, ""},
      {"2020-02-29T00:00:00Z", true, ""},       // leap year
      {"2000-02-29T23:59:59-00:00", true, ""},  // divisible by 400
      {"0000-01-01T00:00:00Z", true, ""},
      {"9999-12-31T23:59:59+23:59", true, ""},
      {"2021-03-04 05:06:07Z", false, "expected date and time separator 'T' at position 11"},
      {"2021-03-04 05:06:07", false, "'T' at position 11"},
      {"2021-03-04t05:06:07Z", false, "'T' at position 11"},  // upper case only
      {"2021-03-04T05:06:07z", false, "expected a zone"},
      {"2021-03-04", false, "'T' at position 11"},
      {"2021-03-04T05:06:07", false, "expected a zone ('Z', '+hh:mm' or '-hh:mm') at position 20"},
      {"2021-03-04T05:06:07+0200", false, "expected offset separator ':' at position 23"},
      {"2021-03-04T05:06:07+2:00", false, "expected 2 digits of the offset hour"},
      {"2021-03-04T05:06:07.Z", false, "expected a digit of the fraction at position 21"},
      {"2021-03-04T05:06:07,5Z", false, "expected a zone"},
      {"2021-03-04T05:06:07Z ", false, "unexpected text after the zone at position 21"},
      {" 2021-03-04T05:06:07Z", false, "expected 4 digits of the year at position 1"},
      {"21-03-04T05:06:07Z", false, "digits of the year"},
      {"2021-3-04T05:06:07Z", false, "expected 2 digits of the month at position 6"},
      {"", false, "expected 4 digits of the year at position 1"},
      {"2021-02-30T00:00:00Z", false, "day out of range"},
      {"2021-02-29T00:00:00Z", false, "day out of range"},  // not a leap year
      {"1900-02-29T00:00:00Z", false, "day out of range"},  // divisible by 100 only
      {"2021-04-31T00:00:00Z", false, "day out of range"},
      {"2021-01-00T00:00:00Z", false, "day out of range"},
      {"2021-13-01T00:00:00Z", false, "month out of range"},
      {"2021-00-01T00:00:00Z", false, "month out of range"},
      {"2021-03-04T24:00:00Z", false, "hour out of range"},
      {"2021-03-04T23:60:00Z", false, "minute out of range"},
      {"2021-12-31T23:59:60Z", false, "second out of range"},  // no leap second
      {"2021-03-04T05:06:07+24:00", false, "offset out of range"},
      {"2021-03-04T05:06:07-05:60", false, "offset out of range"},
      {"31/12/2020", false, "position 1"},
  };
  for (const auto& c : cases) {
    Result<Timestamp> r = ParseRfc3339(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // Reasons are checked only for expected rejections that really failed, since a wrong accept or
    // reject has already been reported above.
    if (!c.ok && !r.ok()) {
      EXPECT_THAT(r.error().Message(), HasSubstr(c.reason)) << c.text;
    }
  }
}

TEST(Rfc3339, DescriptionNamesTheValueAndTheLayoutOnOneLine) {
  // The newline comes back inside the quotes as a backslash followed by n, so the message stays on
  // one line.
  Result<Timestamp> r = ParseRfc3339("2021-02-30\nT00:00:00Z");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "cannot parse \"2021-02-30\\nT00:00:00Z\" as an RFC 3339 date-time "
            "(YYYY-MM-DDThh:mm:ss[.fraction] followed by Z, +hh:mm or -hh:mm): expected date and "
            "time separator 'T' at position 11");
}

// The fraction is kept in nanoseconds and the offset in seconds, so -02:30 gives -(7200 + 1800) =
// -9000. Formatting drops the fraction and keeps the parsed offset instead of converting to UTC.
TEST(Rfc3339, ParsesFieldsAndFormatsWithWholeSecondsAndItsOwnOffset) {
  Result<Timestamp> r = ParseRfc3339("2021-03-04T05:06:07.5-02:30");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Timestamp{2021, 3, 4, 5, 6, 7, 500000000, -(2 * 3600 + 30 * 60)}));
  EXPECT_EQ(FormatRfc3339(*r), "2021-03-04T05:06:07-02:30");

  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"2021-03-04T05:06:07Z", "2021-03-04T05:06:07Z"},
      {"2021-03-04T05:06:07+00:00", "2021-03-04T05:06:07Z"},
      {"2024-05-06T07:08:09.999999999+02:00", "2024-05-06T07:08:09+02:00"},
      {"0001-01-01T00:00:00+14:00", "0001-01-01T00:00:00+14:00"},
  };
  // A zero offset is written as Z, and +14:00 stays as given because an offset only needs an hour
  // below 24 and minutes below 60.
  for (const auto& c : cases) {
    Result<Timestamp> t = ParseRfc3339(c.in);
    ASSERT_TRUE(t.ok()) << c.in;
    EXPECT_EQ(FormatRfc3339(*t), c.out);
  }
}

// TZ is set and tzset called before each LocalTimestamp so the C library rereads the zone.
// Afterwards the saved value is restored, or TZ is removed if it was unset, so later tests see the
// machine's zone.
TEST(Rfc3339, LocalTimestampCarriesTheLocalOffset) {
  // A fixed zone keeps the figure independent of the machine: 2024-05-06T05:08:09Z.
  const char* saved = std::getenv("TZ");
  // It is copied because a later setenv may invalidate the pointer that getenv returned.
  std::string savedTz = saved ? saved : "";
  ::setenv("TZ", "UTC-02", 1);  // POSIX: two hours east of UTC
  ::tzset();
  auto when = std::chrono::system_clock::from_time_t(1714972089);
  EXPECT_EQ(FormatRfc3339(LocalTimestamp(when)), "2024-05-06T07:08:09+02:00");
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // A zero local offset is written as Z, just as for parsed timestamps.
  EXPECT_EQ(FormatRfc3339(LocalTimestamp(when)), "2024-05-06T05:08:09Z");
  if (saved) {
    ::setenv("TZ", savedTz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace tally::ingest
