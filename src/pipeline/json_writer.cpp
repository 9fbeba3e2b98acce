/*
 * Encodes JSON text into a caller-owned string. AppendJsonString copies runs of ordinary bytes in
 * bulk, using findSpecial to jump to the next byte that needs escaping or a UTF-8 check.
 * JsonWriter tracks nesting with a depth counter, a 64-bit mask marking which open levels are
 * arrays, and two flags: whether the current container is still empty, and whether a key awaits
 * its value. beforeValue, Key, open and close read this state to place commas, colons and line
 * breaks and to reject misuse with std::logic_error. MarshalJson drives one JsonMarshaler through
 * a fresh writer and checks that every container was closed.
 */
#include "pipeline/json_writer.h"

#include <charconv>
#include <stdexcept>

#include "base/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tally::pipeline {

namespace {

// Bytes that cannot be copied as they are: controls, the quote, the backslash, every byte of a
// multi-byte character (it must be checked), and with HTML escaping <, > and &.
struct EscapeTable {
  // Row 0 is the plain set and row 1 also excludes the HTML characters; the constexpr constructor
  // fills both at compile time.
  bool plain[2][256];
  constexpr EscapeTable() : plain() {
    for (int html = 0; html < 2; ++html) {
      for (int c = 0; c < 256; ++c) {
        bool special = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
        if (html && (c == '<' || c == '>' || c == '&')) special = true;
        plain[html][c] = !special;
      }
    }
  }
};
constexpr EscapeTable kEscapes;

inline const char* findSpecial(const char* p, const char* end, bool html) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  // Scans sixteen bytes at a time, loading only bytes before `end`; the remainder falls to the
  // table loop below.
  while (end - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes from 0x80 up are negative, so this also catches non-ASCII.
    __m128i m = _mm_or_si128(_mm_cmplt_epi8(x, space),
                             _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
    if (html) {
      m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(x, lt),
                                       _mm_or_si128(_mm_cmpeq_epi8(x, gt), _mm_cmpeq_epi8(x, amp))));
    }
    // One bit per byte that needs attention; the lowest set bit marks the first such byte.
    int bits = _mm_movemask_epi8(m);
    if (bits != 0) return p + __builtin_ctz(static_cast<unsigned>(bits));
    p += 16;
  }
#endif
  // Finishes the tail, or the whole string when SSE2 is not available.
  const bool* plain = kEscapes.plain[html ? 1 : 0];
  while (p < end && plain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool escapeHtml) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const char* run = begin;  // start of the bytes not yet copied
  const char* p = begin;
  while (p < end) {
    p = findSpecial(p, end, escapeHtml);
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    // ASCII specials are single bytes: flush the run, write the escape, and start a new run after
    // it.
    if (c < 0x80) {
      out.append(run, p);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: {
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, 6);
        }
      }
      run = ++p;
      continue;
    }
    // Bytes from 0x80 up are decoded, so invalid sequences and the two line separators can be told
    // apart from characters copied as they are.
    text::DecodedRune d = text::DecodeRune(s, static_cast<std::size_t>(p - begin));
    // The error rune with size 1 marks an invalid byte; a genuine encoded U+FFFD decodes with size
    // 3 and is kept.
    if (d.rune == text::kRuneError && d.size == 1) {
      out.append(run, p);
      out.append("\\ufffd");
      // Only one byte is replaced, so the next byte gets its own check.
      run = ++p;
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(run, p);
      out.append(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
      p += d.size;
      run = p;
    } else {
      p += d.size;  // a valid character stays in the run
    }
  }
  out.append(run, end);
  out.push_back('"');
}

JsonWriter::JsonWriter(std::string& out, JsonOptions options) : out_(out), options_(options) {
  // A negative indent would turn into a huge count in lineBreak's size_t multiplication.
  if (options_.indent < 0) throw std::logic_error("JsonWriter: negative indent");
}

void JsonWriter::lineBreak(int depth) {
  out_.push_back('\n');
  out_.append(static_cast<std::size_t>(depth) * static_cast<std::size_t>(options_.indent), ' ');
}

void JsonWriter::beforeValue() {
  // Top-level values need neither a separator nor a key.
  if (depth_ == 0) return;
  if ((arrayBits_ >> (depth_ - 1)) & 1) {
    // empty_ is false after the first element, so every later one is preceded by a comma.
    if (!empty_) out_.push_back(',');
    if (options_.indent > 0) lineBreak(depth_);
    empty_ = false;
    return;
  }
  // Inside an object the value consumes the pending key; Key already wrote the comma and line
  // break.
  if (!keyPending_) throw std::logic_error("JsonWriter: a value inside an object needs a key");
  keyPending_ = false;
}

void JsonWriter::Key(std::string_view key) {
  if (depth_ == 0 || ((arrayBits_ >> (depth_ - 1)) & 1) || keyPending_) {
    throw std::logic_error("JsonWriter: a key belongs directly inside an object, before a value");
  }
  if (!empty_) out_.push_back(',');
  if (options_.indent > 0) lineBreak(depth_);
  empty_ = false;
  AppendJsonString(out_, key, options_.escapeHtml);
  out_.push_back(':');
  if (options_.indent > 0) out_.push_back(' ');
  keyPending_ = true;
}

void JsonWriter::open(char bracket, bool array) {
  // A container is itself a value of its parent, so the comma and key checks apply before its
  // bracket.
  beforeValue();
  // arrayBits_ has one bit per level, which caps nesting at 64.
  if (depth_ == kMaxDepth) throw std::logic_error("JsonWriter: nesting too deep");
  if (array) {
    arrayBits_ |= std::uint64_t{1} << depth_;
  } else {
    arrayBits_ &= ~(std::uint64_t{1} << depth_);
  }
  ++depth_;
  empty_ = true;
  out_.push_back(bracket);
}

void JsonWriter::close(char bracket, bool array) {
  // The closing kind must match the innermost level's bit, and no key may be left without its
  // value.
  if (depth_ == 0 || (((arrayBits_ >> (depth_ - 1)) & 1) != 0) != array || keyPending_) {
    throw std::logic_error("JsonWriter: unbalanced end of an object or array");
  }
  --depth_;
  // Only a non-empty container gets a line break before its bracket, so empty ones print as {} and
  // [].
  if (!empty_ && options_.indent > 0) lineBreak(depth_);
  out_.push_back(bracket);
  empty_ = false;  // the parent, if any, now holds this container
}

void JsonWriter::BeginObject() { open('{', false); }
void JsonWriter::EndObject() { close('}', false); }
void JsonWriter::BeginArray() { open('[', true); }
void JsonWriter::EndArray() { close(']', true); }

void JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendJsonString(out_, s, options_.escapeHtml);
}

void JsonWriter::Int(std::int64_t v) {
  beforeValue();
  // 24 bytes hold the longest 64-bit decimal, which is 20 characters for both INT64_MIN and
  // UINT64_MAX.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Uint(std::uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Bool(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
}

void JsonWriter::Null() {
  beforeValue();
  out_.append("null");
}

std::string MarshalJson(const JsonMarshaler& m, JsonOptions options) {
  std::string out;
  JsonWriter w(out, options);
  m.MarshalJSON(w);
  // A marshaler that leaves a container open would yield truncated JSON, so it throws instead of
  // returning.
  if (!w.Complete()) throw std::logic_error("MarshalJSON left an object or array open");
  return out;
}

}  // namespace tally::pipeline
