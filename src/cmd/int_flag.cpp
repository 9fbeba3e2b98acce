#include "cmd/int_flag.h"

#include <limits>

namespace tally::cmd {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores must separate digits (a base prefix counts as a digit), so no
// leading, trailing or doubled underscores.
bool underscoresOk(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 99;
}

}  // namespace

Result<std::int64_t> ParseIntFlag(std::string_view text) {
  const Error syntax = MakeError("invalid syntax");
  std::string_view s = text;
  if (s.empty()) return syntax;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax;
  if (!underscoresOk(s)) return syntax;

  unsigned base = 10;
  if (s[0] == '0' && s.size() >= 2) {
    switch (lower(s[1])) {
      case 'x': base = 16; s.remove_prefix(2); break;
      case 'b': base = 2; s.remove_prefix(2); break;
      case 'o': base = 8; s.remove_prefix(2); break;
      default: base = 8; break;  // the leading zero is itself an octal digit
    }
  }

  // Magnitudes up to 2^63 fit: that is the most negative value.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  std::uint64_t value = 0;
  bool anyDigit = false;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') continue;
    unsigned d = static_cast<unsigned>(digitValue(c));
    if (d >= base) return syntax;
    anyDigit = true;
    if (overflow) continue;
    if (value > (limit - d) / base) {
      overflow = true;
      continue;
    }
    value = value * base + d;
  }
  if (!anyDigit) return syntax;
  if (overflow) return MakeError("value out of range");
  if (negative) {
    // -2^63 has no positive counterpart; negate in unsigned arithmetic.
    return static_cast<std::int64_t>(~value + 1);
  }
  return static_cast<std::int64_t>(value);
}

}  // namespace tally::cmd
