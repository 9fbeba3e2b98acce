// Sort keys: one byte string per record whose unsigned byte-wise order is the order of the
// records on a list of key fields. Sorting, grouping and joining all compare records this way.
//
// Key parts by field type:
//   integer  8 bytes, the decimal text parsed as a signed 64-bit number, big-endian two's
//            complement (so negative numbers order after every non-negative one);
//   string   the text lowercased by the Unicode simple mapping, as UTF-8, then one 0x00 byte
//            (so "ab" < "abc" and the parts of a multi-field key never run into each other).
//
// A sortContainer pairs a key with the record's values list (shared with the record, never
// copied) and has a compact binary form in which the external sort writes its runs.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "pipeline/data_definition.h"
#include "pipeline/data_record.h"

namespace tally::transform {

using pipeline::DataDefinition;
using pipeline::DataRecord;
using pipeline::FieldDefinition;
using pipeline::FieldValue;
using pipeline::ValueList;

// ---- building blocks, exposed for the stages and their tests ----

// Parses `text` as a decimal signed 64-bit integer: an optional sign, then digits only. Fails
// with `strconv.ParseInt: parsing "<text>": invalid syntax` or `... value out of range`.
Result<std::int64_t> parseDecimalInt64(std::string_view text);

// Appends `s` lowercased by the Unicode simple lower-case mapping, code point by code point.
// Bytes that are not UTF-8 become U+FFFD.
void appendLowercase(std::string& out, std::string_view s);

// Anything that offers the key bytes it is ordered by.
template <typename T>
concept multiKeySortable = requires(const T& t) {
  { t.GetKeys() } -> std::convertible_to<std::string_view>;
};

// A record's sort key together with its values.
struct sortContainer {
  std::string SortValues;  // the key
  ValueList RecordValues;  // the record's values, shared with the record

  std::string_view GetKeys() const { return SortValues; }
  // The key in lower-case hexadecimal, two digits a byte.
  std::string String() const;

  // Binary form: signed varint key length, the key, signed varint value count, then per value a
  // tag: 'n' (absent), 'i' + signed varint, 's' + signed varint length + bytes. Signed varints
  // are ZigZag base-128, least significant group first.
  Result<std::string> MarshalBinary() const;
  // Appends the binary form to `out`; on failure `out` may hold a partial form.
  Error appendBinary(std::string& out) const;
  // Replaces this container by the one encoded in `data`. On failure nothing is kept.
  Error UnmarshalBinary(std::string_view data);
};

static_assert(multiKeySortable<sortContainer>);

// -1, 0 or +1: unsigned byte-wise comparison of the keys, a prefix ordering first.
template <multiKeySortable A, multiKeySortable B>
int compareSortContainer(const A& a, const B& b) {
  std::string_view x = a.GetKeys(), y = b.GetKeys();
  std::size_t n = x.size() < y.size() ? x.size() : y.size();
  int c = n ? std::memcmp(x.data(), y.data(), n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  if (x.size() == y.size()) return 0;
  return x.size() < y.size() ? -1 : 1;
}

// The ordered list the in-memory sort works on.
class sortContainerArray {
 public:
  std::vector<sortContainer> items;

  std::size_t Len() const { return items.size(); }
  bool Less(std::size_t i, std::size_t j) const {
    return compareSortContainer(items[i], items[j]) < 0;
  }
  void Swap(std::size_t i, std::size_t j) { std::swap(items[i], items[j]); }
  const sortContainer& Get(std::size_t i) const { return items[i]; }
  // Sorts ascending by key; equal keys end up in no fixed order.
  void Sort() { SortRange(0, items.size()); }
  // Sorts items[from, to) the same way and leaves the rest alone.
  void SortRange(std::size_t from, std::size_t to);
};

// Walks sorted stretches of one array in the order of their keys together, like one sorted
// array: the in-memory sort sorts what it has received a stretch at a time while more is still
// arriving, and merges the stretches while it streams the result out.
class sortedRangesMerger {
 public:
  // `ends`: the end of each sorted stretch, ascending; the first begins at 0, the last ends at
  // the array's end.
  sortedRangesMerger(const sortContainerArray& array, const std::vector<std::size_t>& ends);
  // The position of the next container in key order, or nullopt after the last.
  std::optional<std::size_t> Next();

 private:
  struct cursor {
    std::uint64_t hi, lo;  // key prefix of items[pos]
    std::size_t pos, end;
  };
  bool after(const cursor& a, const cursor& b) const;
  void load(cursor& c) const;

  const sortContainerArray& array_;
  std::vector<cursor> heap_;  // a min-heap on the cursors' current keys
};

// Signed (ZigZag) varints.
void writeVarint(std::string& out, std::int64_t v);
// Reads a signed varint at `pos`, advancing it; the end of data fails with EndOfFileError().
Result<std::int64_t> readVarint(std::string_view data, std::size_t& pos);

// Builds the sort key of records of one schema. Immutable after construction; shareable.
class sortKeyGen {
 public:
  using KeyPartFunc = std::function<Error(const DataRecord&, std::string&)>;
  using ValueFunc = std::function<FieldValue(const DataRecord&)>;

  // One key-part builder per key field, each appending its part to the key.
  std::vector<KeyPartFunc> SortKeyFactory;
  // One per key field: the field's raw value.
  std::vector<ValueFunc> KeyValueRetrievers;

  // The key parts of all key fields concatenated; the first failing part's error.
  Result<std::string> GetSortKey(const DataRecord& record) const;
  // As GetSortKey, into a caller-owned buffer (cleared first) to save allocations.
  Error appendSortKey(const DataRecord& record, std::string& key) const;
  // The key fields' values exactly as the record holds them.
  std::vector<FieldValue> GetUnderlyingKeyValues(const DataRecord& record) const;
  // A container with the record's key and values list.
  Result<sortContainer> NewContainer(const DataRecord& record) const;
};

// A generator over `fields`, references into `schema`'s own fields in key order (as
// DataDefinition::SelectFields gives them).
Result<sortKeyGen> createSortKeyGen(const pipeline::DefinitionPtr& schema,
                                    const std::vector<const FieldDefinition*>& fields);

// Succeeds when `requested` occur among `base` in the same relative order (names compared
// under simple case folding), else "Could not find the keys in the order '<requested>' in the
// set '<base>'".
Error isKeySequenceValid(const std::vector<std::string>& baseKeys,
                         const std::vector<std::string>& requestedKeys);

}  // namespace tally::transform
