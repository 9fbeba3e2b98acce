#include "pipeline/csv_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tally::pipeline {

namespace {

// First of `a`, `b` or `c` in [p, end), or end. Cells are short, so the vector loop works on
// unaligned 16-byte blocks starting right at `p` rather than keeping state between calls.
inline const char* findAny(const char* p, const char* end, char a, char b, char c) {
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  const __m128i vc = _mm_set1_epi8(c);
  while (end - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)),
                             _mm_cmpeq_epi8(x, vc));
    int bits = _mm_movemask_epi8(m);
    if (bits != 0) return p + __builtin_ctz(static_cast<unsigned>(bits));
    p += 16;
  }
#endif
  while (p < end && *p != a && *p != b && *p != c) ++p;
  return p;
}

}  // namespace

CsvReader::CsvReader(io::Reader& in, std::size_t bufferSize)
    // Eight spare bytes keep a few unread bytes (a byte-order mark, a carriage return) in front
    // of a full-size read.
    : in_(in), bufSize_(std::max<std::size_t>(bufferSize, 1) + 8) {
  buf_.reset(new char[bufSize_]);
  pos_ = end_ = buf_.get();
}

Result<bool> CsvReader::ensure(std::size_t want) {
  std::size_t unread = static_cast<std::size_t>(end_ - pos_);
  if (unread >= want) return true;
  if (inputEnded_) return false;
  char* base = buf_.get();
  if (pos_ != base) {
    std::memmove(base, pos_, unread);
    pos_ = base;
    end_ = base + unread;
  }
  const std::size_t chunk = bufSize_ - 8;
  while (unread < want) {
    std::size_t room = std::min(chunk, bufSize_ - unread);
    Result<std::size_t> n = in_.Read(base + unread, room);
    if (!n.ok()) return n.error();
    if (*n == 0) {
      inputEnded_ = true;
      return false;
    }
    unread += *n;
    end_ = base + unread;
  }
  return true;
}

Result<CsvReader::CrKind> CsvReader::classifyCr() {
  Result<bool> more = ensure(2);
  if (!more.ok()) return more.error();
  if (!*more) return CrKind::InputEnd;
  return pos_[1] == '\n' ? CrKind::LineEnd : CrKind::Plain;
}

Error CsvReader::skipByteOrderMark() {
  Result<bool> more = ensure(4);
  if (!more.ok()) return more.error();
  static constexpr std::string_view kMarks[] = {
      std::string_view("\x00\x00\xFE\xFF", 4), std::string_view("\xFF\xFE\x00\x00", 4),
      std::string_view("\xEF\xBB\xBF", 3), std::string_view("\xFE\xFF", 2),
      std::string_view("\xFF\xFE", 2)};
  std::string_view head(pos_, static_cast<std::size_t>(end_ - pos_));
  for (std::string_view mark : kMarks) {
    if (head.substr(0, mark.size()) == mark) {
      pos_ += mark.size();
      break;
    }
  }
  return Error();
}

Error CsvReader::fail(Error e) {
  sticky_ = e;
  return e;
}

Error CsvReader::Read(std::vector<std::string_view>& cells) {
  cells.clear();
  if (sticky_) return sticky_;
  if (!started_) {
    started_ = true;
    if (Error e = skipByteOrderMark()) return fail(e);
  }

  enum class State { RecordStart, FieldStart, Unquoted, Quoted, QuoteSeen };
  State state = State::RecordStart;
  record_.clear();
  ends_.clear();

  // Each iteration handles the byte at pos_ (or a run of ordinary bytes). A carriage return is
  // looked at together with the byte after it; `crLineEnd` and `crInputEnd` say what it was.
  for (;;) {
    if (pos_ == end_) {
      Result<bool> more = ensure(1);
      if (!more.ok()) return fail(more.error());
      if (!*more) {
        if (state == State::RecordStart) return fail(EndOfFileError());
        break;  // the input ends the open cell and the record
      }
    }

    char c = *pos_;
    bool lineEnd = false;  // c (with a carriage return before it) ends the line
    if (c == '\r') {
      Result<CrKind> kind = classifyCr();
      if (!kind.ok()) return fail(kind.error());
      if (*kind == CrKind::InputEnd) {
        ++pos_;  // a trailing carriage return is dropped; the next turn sees the end
        continue;
      }
      if (*kind == CrKind::LineEnd) {
        ++pos_;  // stand on the line feed
        c = '\n';
      }
    }
    if (c == '\n') lineEnd = true;

    switch (state) {
      case State::RecordStart:
        if (lineEnd) {  // an empty line is no record
          ++pos_;
          ++line_;
          continue;
        }
        recordLine_ = line_;
        state = State::FieldStart;
        [[fallthrough]];

      case State::FieldStart:
        if (c == '"') {
          ++pos_;
          state = State::Quoted;
          continue;
        }
        state = State::Unquoted;
        [[fallthrough]];

      case State::Unquoted: {
        if (c == ',') {
          ++pos_;
          ends_.push_back(record_.size());
          state = State::FieldStart;
          continue;
        }
        if (lineEnd) {
          ++pos_;
          ++line_;
          goto recordDone;
        }
        // An ordinary byte (maybe a plain carriage return): copy it and the run after it.
        const char* runEnd = findAny(pos_ + 1, end_, ',', '\n', '\r');
        record_.append(pos_, runEnd);
        pos_ = runEnd;
        continue;
      }

      case State::Quoted: {
        if (c == '"') {
          ++pos_;
          state = State::QuoteSeen;
          continue;
        }
        if (lineEnd) {
          ++pos_;
          ++line_;
          record_.push_back('\n');
          continue;
        }
        const char* runEnd = findAny(pos_ + 1, end_, '"', '\n', '\r');
        record_.append(pos_, runEnd);
        pos_ = runEnd;
        continue;
      }

      case State::QuoteSeen:
        if (c == '"') {  // a doubled quote stands for one
          ++pos_;
          record_.push_back('"');
          state = State::Quoted;
          continue;
        }
        if (c == ',') {
          ++pos_;
          ends_.push_back(record_.size());
          state = State::FieldStart;
          continue;
        }
        if (lineEnd) {
          ++pos_;
          ++line_;
          goto recordDone;
        }
        // A stray quote is kept and the cell stays open; this byte is looked at again as part
        // of the quoted cell.
        record_.push_back('"');
        state = State::Quoted;
        if (c == '\r') {  // a plain carriage return: take it here so it is not classified twice
          ++pos_;
          record_.push_back('\r');
        }
        continue;
    }
  }

recordDone:
  ends_.push_back(record_.size());
  ++records_;
  cells.reserve(ends_.size());
  std::size_t start = 0;
  for (std::size_t end : ends_) {
    cells.emplace_back(record_.data() + start, end - start);
    start = end;
  }
  if (fieldCount_ < 0) {
    fieldCount_ = static_cast<std::int64_t>(cells.size());
  } else if (static_cast<std::int64_t>(cells.size()) != fieldCount_) {
    return Errorf("record on line {}: wrong number of fields", recordLine_);
  }
  return Error();
}

// ---- cell cleaning ----

namespace {

inline bool allAscii(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (w & 0x8080808080808080ULL) return false;
    p += 8;
  }
  for (; p < end; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  }
  return true;
}

// Calls `keep(offset, length)` for each run of bytes that survives cleaning.
template <typename Keep>
void forEachCleanRun(std::string_view s, Keep keep) {
  std::size_t runStart = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    text::DecodedRune d = text::DecodeRune(s, i);
    // An invalid byte decodes as U+FFFD of size 1; a real U+FFFD has size 3. Both go.
    if (d.rune == text::kRuneError) {
      if (i > runStart) keep(runStart, i - runStart);
      i += d.size;
      runStart = i;
      continue;
    }
    i += d.size;
  }
  if (i > runStart) keep(runStart, i - runStart);
}

}  // namespace

bool IsCleanCell(std::string_view cell) {
  if (allAscii(cell)) return true;
  for (std::size_t i = 0; i < cell.size();) {
    if (static_cast<unsigned char>(cell[i]) < 0x80) {
      ++i;
      continue;
    }
    text::DecodedRune d = text::DecodeRune(cell, i);
    if (d.rune == text::kRuneError) return false;
    i += d.size;
  }
  return true;
}

std::string_view CleanCell(std::string_view cell, std::string& scratch) {
  if (IsCleanCell(cell)) return cell;
  scratch.clear();
  forEachCleanRun(cell, [&](std::size_t off, std::size_t len) { scratch.append(cell, off, len); });
  return scratch;
}

void AppendCleanCell(std::string& out, std::string_view cell) {
  if (allAscii(cell)) {
    out.append(cell);
    return;
  }
  forEachCleanRun(cell, [&](std::size_t off, std::size_t len) { out.append(cell, off, len); });
}

namespace {

// White space as Unicode defines it: spreadsheets pad headers with no-break spaces too.
bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Size of the white-space character that ends `s`, or 0.
std::size_t trailingSpaceSize(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t start = s.size() - 1;
  // Walk back over at most three continuation bytes to the start of the last character.
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  text::DecodedRune d = text::DecodeRune(s, start);
  if (start + d.size != s.size()) return 0;
  return isUnicodeSpace(d.rune) ? d.size : 0;
}

}  // namespace

std::string CleanHeaderCell(std::string_view cell) {
  std::string scratch;
  std::string_view s = CleanCell(cell, scratch);
  while (!s.empty()) {
    text::DecodedRune d = text::DecodeRune(s, 0);
    if (!isUnicodeSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (std::size_t n = trailingSpaceSize(s)) s.remove_suffix(n);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace tally::pipeline
