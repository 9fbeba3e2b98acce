// Small text helpers: UTF-8 decoding and Go-style quoting (printf's %q).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tally::text {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;     // kRuneError for an invalid sequence
  std::size_t size;  // bytes consumed: 1 for an invalid sequence, 0 at the end
};

// Decodes the rune starting at `s[pos]`. Overlong forms, surrogates and values
// above U+10FFFF are invalid and consume one byte.
DecodedRune DecodeRune(std::string_view s, std::size_t pos);

bool ValidUtf8(std::string_view s);

// Appends the UTF-8 form of `r` (invalid runes become U+FFFD).
void AppendRune(std::string& out, char32_t r);

// `s` in double quotes with Go's escapes: \a \b \f \n \r \t \v \\ \",
// other control bytes and invalid bytes as \xhh, non-printable runes as
// \uhhhh or \Uhhhhhhhh; printable runes are kept as they are.
std::string GoQuote(std::string_view s);

}  // namespace tally::text
