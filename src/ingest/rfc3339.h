// A strict RFC 3339 date-time parser and formatter.
//
// Accepted form: YYYY-MM-DDThh:mm:ss[.f...](Z|+hh:mm|-hh:mm) with an upper-case T and Z, at least
// one digit after the full stop, and every calendar and clock value in range (months 01-12, days
// that exist in that month and year, hours 00-23, minutes and seconds 00-59; no leap second and
// no 24:00). Offsets are limited to 00:00-23:59 either way. Nothing else is accepted: no space
// in place of the T, no lower-case letters, no offset without its colon, no date-only text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tally::ingest {

// A civil date and time with the offset from UTC it was written in.
struct Timestamp {
  int Year = 1970;
  int Month = 1;
  int Day = 1;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  std::int32_t Nanosecond = 0;     // the first nine digits of the fraction
  std::int32_t OffsetSeconds = 0;  // east of UTC

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Parses `text`; fails with a one-line description that names the value and the expected layout.
Result<Timestamp> ParseRfc3339(std::string_view text);

// The text form with whole seconds (any fraction dropped) and the timestamp's own offset, "Z"
// when the offset is zero: 2024-05-06T07:08:09+02:00.
std::string FormatRfc3339(const Timestamp& t);

// The local civil time of `when`, with the local zone's offset at that moment.
Timestamp LocalTimestamp(std::chrono::system_clock::time_point when);

}  // namespace tally::ingest
