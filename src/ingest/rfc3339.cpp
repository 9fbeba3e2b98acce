/*
 * Parses and formats RFC 3339 date-times. ParseRfc3339 drives a Scanner through the fixed layout
 * field by field. The Scanner keeps only its first failure, so later steps do nothing and the
 * function runs to its end without early returns. Range checks on the calendar and clock values
 * run only once the text's shape is accepted. FormatRfc3339 writes the same layout without a
 * fraction, and LocalTimestamp fills a Timestamp from the C library's local-time breakdown.
 */
#include "ingest/rfc3339.h"

#include <fmt/format.h>

#include <ctime>

#include "base/text.h"

namespace tally::ingest {

namespace {

constexpr std::string_view kLayout =
    "YYYY-MM-DDThh:mm:ss[.fraction] followed by Z, +hh:mm or -hh:mm";

// Gregorian rule: 2000 and 2024 are leap years, 1900 is not.
bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must already be 1-12, since it indexes the table; ParseRfc3339 checks the month before
  // it calls this.
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Walks the text left to right; the first problem found is the one reported.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // `n` decimal digits as a number, or -1 (and a reason) when they are not there.
  int digits(int n, std::string_view what) {
    // After a failure, every later read returns -1 at once, so the first reason is kept.
    if (!reason_.empty()) return -1;
    int v = 0;
    const std::size_t start = pos_;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') {
        pos_ = start;  // report where the group begins
        fail(fmt::format("expected {} digits of the {}", n, what));
        return -1;
      }
      // Example: "2024" accumulates 2, 20, 202, 2024.
      v = v * 10 + (s_[pos_++] - '0');
    }
    return v;
  }

  void expect(char c, std::string_view what) {
    if (!reason_.empty()) return;
    if (pos_ >= s_.size() || s_[pos_] != c) {
      fail(fmt::format("expected {} '{}'", what, c));
      return;
    }
    ++pos_;
  }

  // Returns false once a failure is recorded, so optional parts are not taken after an error.
  bool peek(char c) const { return reason_.empty() && pos_ < s_.size() && s_[pos_] == c; }
  bool atEnd() const { return pos_ >= s_.size(); }
  // skip and next do no bounds check; they are only called after peek or isDigit has seen a
  // character.
  void skip() { ++pos_; }
  char next() { return s_[pos_++]; }
  bool isDigit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

  void fail(std::string reason) {
    if (!reason_.empty()) return;
    // Positions count from 1, as a person reading the value would.
    reason_ = fmt::format("{} at position {}", reason, pos_ + 1);
  }
  void failRange(std::string_view what) {
    // Range failures carry no position, because they are found after the whole text has been read.
    if (reason_.empty()) reason_ = fmt::format("{} out of range", what);
  }
  const std::string& reason() const { return reason_; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  std::string reason_;
};

}  // namespace

Result<Timestamp> ParseRfc3339(std::string_view text) {
  Scanner sc(text);
  Timestamp t;
  t.Year = sc.digits(4, "year");
  sc.expect('-', "date separator");
  t.Month = sc.digits(2, "month");
  sc.expect('-', "date separator");
  t.Day = sc.digits(2, "day");
  sc.expect('T', "date and time separator");
  t.Hour = sc.digits(2, "hour");
  sc.expect(':', "time separator");
  t.Minute = sc.digits(2, "minute");
  sc.expect(':', "time separator");
  t.Second = sc.digits(2, "second");
  if (sc.peek('.')) {
    sc.skip();
    if (!sc.isDigit()) sc.fail("expected a digit of the fraction");
    int count = 0;
    while (sc.reason().empty() && sc.isDigit()) {
      int d = sc.next() - '0';
      // Digits past the ninth are read but dropped, so a longer fraction is truncated to
      // nanoseconds.
      if (count < 9) t.Nanosecond = t.Nanosecond * 10 + d;
      ++count;
    }
    // Example: ".5" gives 5, then eight multiplications by ten, 500000000 ns; ".123456789123"
    // keeps 123456789.
    for (; count < 9; ++count) t.Nanosecond *= 10;
  }
  if (sc.peek('Z')) {
    sc.skip();
  } else if (sc.peek('+') || sc.peek('-')) {
    // Example: "-05:30" gives sign -1 and -(5*3600 + 30*60) = -19800 seconds.
    int sign = sc.next() == '-' ? -1 : 1;
    int oh = sc.digits(2, "offset hour");
    sc.expect(':', "offset separator");
    int om = sc.digits(2, "offset minute");
    if (sc.reason().empty() && (oh > 23 || om > 59)) sc.failRange("offset");
    t.OffsetSeconds = sign * (oh * 3600 + om * 60);
  } else if (sc.reason().empty()) {
    sc.fail("expected a zone ('Z', '+hh:mm' or '-hh:mm')");
  }
  // The zone must end the text, so "Z " with a trailing space fails here.
  if (sc.reason().empty() && !sc.atEnd()) sc.fail("unexpected text after the zone");

  if (sc.reason().empty()) {
    // Only the first value out of range is reported, in the order month, day, hour, minute,
    // second.
    if (t.Month < 1 || t.Month > 12) {
      sc.failRange("month");
    } else if (t.Day < 1 || t.Day > daysIn(t.Year, t.Month)) {
      sc.failRange("day");
    } else if (t.Hour > 23) {
      sc.failRange("hour");
    } else if (t.Minute > 59) {
      sc.failRange("minute");
    } else if (t.Second > 59) {
      sc.failRange("second");
    }
  }
  if (!sc.reason().empty()) {
    return Errorf("cannot parse {} as an RFC 3339 date-time ({}): {}", text::GoQuote(text), kLayout,
                  sc.reason());
  }
  return t;
}

std::string FormatRfc3339(const Timestamp& t) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", t.Year, t.Month, t.Day,
                                t.Hour, t.Minute, t.Second);
  // A zero offset is always written as Z, so input "+00:00" comes back as "Z".
  if (t.OffsetSeconds == 0) {
    out += 'Z';
  } else {
    int off = t.OffsetSeconds < 0 ? -t.OffsetSeconds : t.OffsetSeconds;
    // Example: -19800 seconds gives off 19800, 5 hours and 30 minutes, "-05:30". Seconds left over
    // in the offset are dropped.
    out += fmt::format("{}{:02d}:{:02d}", t.OffsetSeconds < 0 ? '-' : '+', off / 3600,
                       (off / 60) % 60);
  }
  return out;
}

Timestamp LocalTimestamp(std::chrono::system_clock::time_point when) {
  // to_time_t drops the fraction of a second, so Nanosecond stays 0.
  std::time_t secs = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  Timestamp t;
  t.Year = tm.tm_year + 1900;
  t.Month = tm.tm_mon + 1;
  t.Day = tm.tm_mday;
  t.Hour = tm.tm_hour;
  t.Minute = tm.tm_min;
  // A leap second (tm_sec 60) is clamped to 59, so the formatted result passes ParseRfc3339's
  // range check.
  t.Second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  // tm_gmtoff is the local zone's offset east of UTC in seconds, which is the sign convention
  // OffsetSeconds uses.
  t.OffsetSeconds = static_cast<std::int32_t>(tm.tm_gmtoff);
  return t;
}

}  // namespace tally::ingest
