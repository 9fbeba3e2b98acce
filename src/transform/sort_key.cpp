/*
 * Builds and handles byte-string sort keys: a generator made from the key fields turns each record
 * into a key by appending one part per field, and a container pairs that key with the record's
 * values. Containers serialize to a tagged binary form built on ZigZag varints for the external
 * sort's runs. In memory, SortRange orders a stretch of containers by 16-byte key prefixes,
 * falling back to full keys only on ties, and sortedRangesMerger walks several sorted stretches as
 * one order through a heap keyed on the same prefixes. isKeySequenceValid checks that requested
 * key names follow a base list's order.
 */
#include "transform/sort_key.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace tally::transform {

using pipeline::FieldType;
using pipeline::ValueKind;

// ---- integers ----

namespace {

Error parseIntError(std::string_view text, std::string_view why) {
  return Errorf("strconv.ParseInt: parsing {}: {}", text::GoQuote(text), why);
}

}  // namespace

Result<std::int64_t> parseDecimalInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // A lone sign falls through to the empty check below; spaces and any other non-digit character
  // make the text invalid syntax.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return parseIntError(text, "invalid syntax");
  // Accumulate the magnitude; the negative range reaches one further than the positive one.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(INT64_MAX);
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return parseIntError(text, "invalid syntax");
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying so the magnitude never wraps: n*10 + d stays at or below limit
    // exactly when n <= (limit - d) / 10. "-9223372036854775808" reaches 2^63 and is accepted;
    // "9223372036854775808" is out of range.
    if (n > (limit - d) / 10) return parseIntError(text, "value out of range");
    n = n * 10 + d;
  }
  // 0 - n wraps in unsigned arithmetic, so a magnitude of 2^63 casts to INT64_MIN.
  if (negative) return static_cast<std::int64_t>(0 - n);
  return static_cast<std::int64_t>(n);
}

// ---- text ----

void appendLowercase(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII is lowered byte by byte without decoding; every other byte goes through rune decoding
    // and ICU's u_tolower.
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A'))
                                         : static_cast<char>(c));
      ++i;
      continue;
    }
    text::DecodedRune r = text::DecodeRune(s, i);
    text::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.rune))));
    i += r.size;
  }
}

// ---- varints ----

void writeVarint(std::string& out, std::int64_t v) {
  // ZigZag maps small magnitudes of either sign to small codes: 0 to 0, -1 to 1, 1 to 2, -64 to
  // 127 (one byte), 64 to 128, written as 0x80 0x01.
  std::uint64_t u = (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
  while (u >= 0x80) {
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(u) | 0x80));
    u >>= 7;
  }
  out.push_back(static_cast<char>(u));
}

Result<std::int64_t> readVarint(std::string_view data, std::size_t& pos) {
  std::uint64_t u = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (pos >= data.size()) return EndOfFileError();
    std::uint8_t b = static_cast<std::uint8_t>(data[pos++]);
    // The tenth byte, at shift 63, may carry only bit 0; anything higher would not fit in 64 bits.
    if (shift == 63 && b > 1) return MakeError("varint overflows a 64-bit integer");
    u |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) {
      // Undoes ZigZag: the low bit is the sign, the remaining bits the magnitude.
      return static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1);
    }
  }
  return MakeError("varint overflows a 64-bit integer");
}

// ---- containers ----

std::string sortContainer::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(SortValues.size() * 2);
  for (unsigned char c : SortValues) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

namespace {

// The default text form of a value that has no binary form here.
std::string describeValue(const FieldValue& v) {
  switch (v.Kind()) {
    case ValueKind::Record:
      return fmt::format("record of {}", v.AsRecord().Schema ? v.AsRecord().Schema->Source : "");
    case ValueKind::List:
      return fmt::format("list of {} records", v.AsList().size());
    default:
      return "value";
  }
}

}  // namespace

// Example: key "ab\0" and one Int 5 give 0x06 'a' 'b' 0x00 0x02 'i' 0x0A, each number ZigZag
// encoded. A value of any kind other than absent, integer or text stops the encoding with an
// error.
Error sortContainer::appendBinary(std::string& out) const {
  writeVarint(out, static_cast<std::int64_t>(SortValues.size()));
  out.append(SortValues);
  std::size_t n = RecordValues.size();
  writeVarint(out, static_cast<std::int64_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    switch (RecordValues.KindAt(i)) {
      case ValueKind::Absent:
        out.push_back('n');
        break;
      case ValueKind::Int:
        out.push_back('i');
        writeVarint(out, RecordValues.At(i).AsInt());
        break;
      case ValueKind::Text: {
        std::string_view t = *RecordValues.TextAt(i);
        out.push_back('s');
        writeVarint(out, static_cast<std::int64_t>(t.size()));
        out.append(t);
        break;
      }
      default:
        return Errorf("type not supported: {}", describeValue(RecordValues.At(i)));
    }
  }
  return Error();
}

Result<std::string> sortContainer::MarshalBinary() const {
  std::string out;
  if (Error err = appendBinary(out)) return err;
  return out;
}

namespace {

// A length or count read from the data: never negative and never beyond what is left.
Result<std::size_t> readLength(std::string_view data, std::size_t& pos) {
  // readVarint leaves pos at most at data.size(), so the callers' data.size() - pos never
  // underflows.
  Result<std::int64_t> n = readVarint(data, pos);
  if (!n.ok()) return n.error();
  // Only the sign is checked here; comparing the length with the remaining bytes is left to each
  // caller.
  if (*n < 0) return Errorf("invalid length {}", *n);
  return static_cast<std::size_t>(*n);
}

}  // namespace

Error sortContainer::UnmarshalBinary(std::string_view data) {
  std::size_t pos = 0;
  Result<std::size_t> keyLen = readLength(data, pos);
  if (!keyLen.ok()) return keyLen.error();
  if (*keyLen > data.size() - pos) return EndOfFileError();
  std::string key(data.substr(pos, *keyLen));
  pos += *keyLen;

  Result<std::size_t> count = readLength(data, pos);
  if (!count.ok()) return count.error();
  // Every value takes at least its tag byte, so a count beyond the data is a truncation.
  if (*count > data.size() - pos) return EndOfFileError();
  std::vector<FieldValue> values;
  values.reserve(*count);
  for (std::size_t i = 0; i < *count; ++i) {
    if (pos >= data.size()) return EndOfFileError();
    // The tag is decoded as a UTF-8 rune, so a multi-byte or invalid tag reaches the default case
    // and fails.
    text::DecodedRune tag = text::DecodeRune(data, pos);
    pos += tag.size;
    switch (tag.rune) {
      case 'n':
        values.emplace_back();
        break;
      case 'i': {
        Result<std::int64_t> v = readVarint(data, pos);
        if (!v.ok()) return v.error();
        values.push_back(FieldValue::Int(*v));
        break;
      }
      case 's': {
        Result<std::size_t> len = readLength(data, pos);
        if (!len.ok()) return len.error();
        if (*len > data.size() - pos) return EndOfFileError();
        values.push_back(FieldValue::Text(data.substr(pos, *len)));
        pos += *len;
        break;
      }
      default:
        return Errorf("unexpected signature {}", static_cast<std::uint32_t>(tag.rune));
    }
  }
  // Results are committed only after the whole form has decoded, so a failure leaves the container
  // unchanged; bytes after the last value are ignored.
  SortValues = std::move(key);
  RecordValues = ValueList(std::move(values));
  return Error();
}

namespace {

// The first 16 key bytes as two big-endian words, zero padded: ordering by them agrees with the
// key order wherever they differ, so most comparisons never leave the sorted array.
struct keyPrefix {
  // hi holds key bytes 0 to 7, lo bytes 8 to 15; idx is the container's offset within the range
  // being sorted.
  std::uint64_t hi, lo;
  std::uint32_t idx;
};

std::uint64_t loadBigEndian(std::string_view key, std::size_t from) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    std::size_t p = from + i;
    // Bytes past the key's end read as zero, so "a" and "a\0" share a prefix and need the full-key
    // tie-break.
    v = (v << 8) | (p < key.size() ? static_cast<unsigned char>(key[p]) : 0u);
  }
  return v;
}

}  // namespace

void sortContainerArray::SortRange(std::size_t from, std::size_t to) {
  if (to <= from) return;
  const std::size_t n = to - from;
  sortContainer* base = items.data() + from;
  // idx is 32 bits, so a range too long for it sorts the containers directly.
  if (n > UINT32_MAX) {
    std::sort(base, base + n, [](const sortContainer& a, const sortContainer& b) {
      return compareSortContainer(a, b) < 0;
    });
    return;
  }
  // Sorting the containers directly would chase every key to the heap on every comparison;
  // sorting compact prefixes and then moving each container once keeps the sort in cache.
  std::vector<keyPrefix> order(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view k = base[i].SortValues;
    order[i] = keyPrefix{loadBigEndian(k, 0), loadBigEndian(k, 8), static_cast<std::uint32_t>(i)};
  }
  std::sort(order.begin(), order.end(), [base](const keyPrefix& a, const keyPrefix& b) {
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    // Prefixes tie only when the first 16 bytes, zero padded, match; the full keys then decide,
    // putting "a" before "a\0".
    return compareSortContainer(base[a.idx], base[b.idx]) < 0;
  });
  // Apply the permutation in place, cycle by cycle: position i takes base[order[i].idx].
  for (std::size_t i = 0; i < n; ++i) {
    // Each position filled by a finished cycle has its idx set to itself, so later iterations skip
    // it. Example with idx [2,0,1]: position 0 takes item 2, position 2 takes item 1, position 1
    // takes the held item 0.
    if (order[i].idx == i) continue;
    sortContainer held = std::move(base[i]);
    std::size_t j = i;
    while (order[j].idx != i) {
      std::size_t k = order[j].idx;
      base[j] = std::move(base[k]);
      order[j].idx = static_cast<std::uint32_t>(j);
      j = k;
    }
    base[j] = std::move(held);
    order[j].idx = static_cast<std::uint32_t>(j);
  }
}

sortedRangesMerger::sortedRangesMerger(const sortContainerArray& array,
                                       const std::vector<std::size_t>& ends)
    : array_(array) {
  // Empty stretches get no cursor; the merger keeps a reference to the array, which must outlive
  // it and stay unchanged while it runs.
  std::size_t begin = 0;
  for (std::size_t end : ends) {
    if (end > begin) {
      cursor c{0, 0, begin, end};
      load(c);
      heap_.push_back(c);
    }
    begin = end;
  }
  // after is a greater-than, so the standard max-heap keeps the smallest key at the front.
  std::make_heap(heap_.begin(), heap_.end(), [this](const cursor& a, const cursor& b) {
    return after(a, b);
  });
}

void sortedRangesMerger::load(cursor& c) const {
  std::string_view k = array_.items[c.pos].SortValues;
  c.hi = loadBigEndian(k, 0);
  c.lo = loadBigEndian(k, 8);
}

bool sortedRangesMerger::after(const cursor& a, const cursor& b) const {
  if (a.hi != b.hi) return a.hi > b.hi;
  if (a.lo != b.lo) return a.lo > b.lo;
  return compareSortContainer(array_.items[a.pos], array_.items[b.pos]) > 0;
}

std::optional<std::size_t> sortedRangesMerger::Next() {
  if (heap_.empty()) return std::nullopt;
  auto later = [this](const cursor& a, const cursor& b) { return after(a, b); };
  const std::size_t pos = heap_.front().pos;
  if (heap_.size() == 1) {
    // The last stretch needs no comparisons.
    if (++heap_.front().pos == heap_.front().end) heap_.clear();
    return pos;
  }
  // pop_heap moves the smallest cursor to the back, where it is advanced and, while its stretch
  // has items left, reloaded and pushed back; equal keys from different stretches come out in no
  // fixed order.
  std::pop_heap(heap_.begin(), heap_.end(), later);
  cursor& c = heap_.back();
  if (++c.pos == c.end) {
    heap_.pop_back();
  } else {
    load(c);
    std::push_heap(heap_.begin(), heap_.end(), later);
  }
  return pos;
}

// ---- the key generator ----

Error sortKeyGen::appendSortKey(const DataRecord& record, std::string& key) const {
  // Parts are appended in field order; the first failing part stops the build, leaving the key
  // holding only the earlier parts.
  key.clear();
  for (const KeyPartFunc& part : SortKeyFactory) TALLY_TRY(part(record, key));
  return Error();
}

Result<std::string> sortKeyGen::GetSortKey(const DataRecord& record) const {
  std::string key;
  if (Error err = appendSortKey(record, key)) return err;
  return key;
}

std::vector<FieldValue> sortKeyGen::GetUnderlyingKeyValues(const DataRecord& record) const {
  std::vector<FieldValue> out;
  out.reserve(KeyValueRetrievers.size());
  for (const ValueFunc& get : KeyValueRetrievers) out.push_back(get(record));
  return out;
}

Result<sortContainer> sortKeyGen::NewContainer(const DataRecord& record) const {
  sortContainer c;
  // The key is built straight into the container's own string, saving a second buffer.
  if (Error err = appendSortKey(record, c.SortValues)) return err;
  c.RecordValues = record.Values;
  return c;
}

namespace {

void appendBigEndian(std::string& key, std::int64_t v) {
  std::uint64_t u = static_cast<std::uint64_t>(v);
  char b[8];
  // Most significant byte first, two's complement: -1 gives eight 0xFF bytes, 1 gives seven 0x00
  // bytes then 0x01.
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<char>(u & 0xFF);
    u >>= 8;
  }
  key.append(b, 8);
}

Error unsortableValue(const std::string& field) {
  return Errorf("field '{}' holds a value that cannot be part of a sort key", field);
}

}  // namespace

Result<sortKeyGen> createSortKeyGen(const pipeline::DefinitionPtr& schema,
                                    const std::vector<const FieldDefinition*>& fields) {
  sortKeyGen gen;
  for (const FieldDefinition* field : fields) {
    // A null field yields an empty name for the messages; resolving it is left to GetIndex.
    std::string name = field ? field->Name : std::string();
    Result<int> found = schema->GetIndex(field);
    if (!found.ok()) {
      return Errorf("unable to create SortKeyGen: '{}' field was not resolved: {}", name,
                    found.error());
    }
    // The index is resolved once here and captured by value, so each key part reads its column
    // directly.
    const std::size_t pos = static_cast<std::size_t>(*found);
    gen.KeyValueRetrievers.push_back([pos](const DataRecord& r) -> FieldValue {
      // A position past the record's values yields a default FieldValue, the same value an 'n' tag
      // decodes to.
      return pos < r.Values.size() ? r.Values.At(pos) : FieldValue();
    });
    switch (field->Type) {
      case pipeline::FieldTypeInteger:
        gen.SortKeyFactory.push_back(
            [pos, name, source = schema->Source](const DataRecord& r, std::string& key) -> Error {
              // Short records count as absent, which is an error for an integer key since absence
              // has no byte form there.
              ValueKind kind = pos < r.Values.size() ? r.Values.KindAt(pos) : ValueKind::Absent;
              if (kind == ValueKind::Int) {
                appendBigEndian(key, r.Values.At(pos).AsInt());
                return Error();
              }
              if (kind == ValueKind::Absent) {
                return Errorf("field '{}' of type Integer should have a value in the source '{}'",
                              name, source);
              }
              if (kind != ValueKind::Text) return unsortableValue(name);
              // Text is parsed strictly: "42" gives 42, while " 42" or "4.2" fail with the parse
              // error.
              Result<std::int64_t> n = parseDecimalInt64(*r.Values.TextAt(pos));
              if (!n.ok()) return n.error();
              appendBigEndian(key, *n);
              return Error();
            });
        break;
      case pipeline::FieldTypeString:
        gen.SortKeyFactory.push_back([pos, name](const DataRecord& r, std::string& key) -> Error {
          // Integers become decimal text and compare as text, so 10 sorts before 9; an absent
          // value adds only the 0x00 terminator and so sorts with the empty string.
          ValueKind kind = pos < r.Values.size() ? r.Values.KindAt(pos) : ValueKind::Absent;
          if (kind == ValueKind::Text) {
            appendLowercase(key, *r.Values.TextAt(pos));
          } else if (kind == ValueKind::Int) {
            key.append(fmt::format("{}", r.Values.At(pos).AsInt()));
          } else if (kind != ValueKind::Absent) {
            return unsortableValue(name);
          }
          key.push_back('\0');
          return Error();
        });
        break;
      default:
        return Errorf("field '{}' is invalid for sorting: Type '{}' is not supported", name,
                      static_cast<std::int32_t>(field->Type));
    }
  }
  return gen;
}

Error isKeySequenceValid(const std::vector<std::string>& baseKeys,
                         const std::vector<std::string>& requestedKeys) {
  std::size_t cursor = 0;
  for (const std::string& want : requestedKeys) {
    while (cursor < baseKeys.size() && !pipeline::EqualFold(baseKeys[cursor], want)) ++cursor;
    if (cursor >= baseKeys.size()) {
      return Errorf("Could not find the keys in the order '{}' in the set '{}'",
                    fmt::join(requestedKeys, ","), fmt::join(baseKeys, ","));
    }
    ++cursor;
  }
  return Error();
}

}  // namespace tally::transform
