// Records: a shared schema and one value slot per field.
//
// Memory matters here: a sort holds a whole table of records at once. A CSV row is therefore
// stored packed: one immutable heap block holds all of the row's cell texts back to back with
// their end offsets (one, two or four bytes each, by the row's size), and its values are views
// into that block. Copies of a record, and clones, share the block; nothing is copied until a
// slot is changed (copy on write), and even then the texts keep pointing into the block.
//
// A value slot (`FieldValue`) is one of: absent, text, a 64-bit integer, a nested record, or a
// list of records. Nested records and lists are shared, never deep-copied, by every operation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "pipeline/data_definition.h"

namespace tally::pipeline {

class DataRecord;

namespace detail {

enum class RepType : std::uint8_t { Text, PackedRow, Values, Record, List };

// Header of every shared, immutable heap object a value or a value list refers to.
struct Rep {
  explicit Rep(RepType t) : type(t) {}
  mutable std::atomic<std::uint32_t> refs{1};
  RepType type;
  std::uint8_t width = 0;  // PackedRow: bytes per end offset
};

void retain(const Rep* r) noexcept;
void release(const Rep* r) noexcept;
// Start of the text bytes of a Text or PackedRow rep.
const char* textBase(const Rep* r) noexcept;

}  // namespace detail

enum class ValueKind : std::uint8_t { Absent, Text, Int, Record, List };

// One value slot. 16 bytes; copying shares what it refers to.
class FieldValue {
 public:
  FieldValue() noexcept = default;  // absent
  FieldValue(const FieldValue& o) noexcept;
  FieldValue(FieldValue&& o) noexcept;
  FieldValue& operator=(const FieldValue& o) noexcept;
  FieldValue& operator=(FieldValue&& o) noexcept;
  ~FieldValue();

  static FieldValue Absent() { return FieldValue(); }
  // A text value owning a copy of `s`.
  static FieldValue Text(std::string_view s);
  static FieldValue Int(std::int64_t i);
  static FieldValue Nested(DataRecord record);
  static FieldValue List(std::vector<DataRecord> records);

  ValueKind Kind() const { return static_cast<ValueKind>(bits_ & kKindMask); }
  bool IsAbsent() const { return Kind() == ValueKind::Absent; }
  bool IsText() const { return Kind() == ValueKind::Text; }

  // Accessors; asking for another kind is a programming error (std::logic_error). Views and
  // references stay valid as long as this value or any copy of it lives.
  std::string_view AsText() const;
  std::int64_t AsInt() const;
  const DataRecord& AsRecord() const;
  const std::vector<DataRecord>& AsList() const;

  // Same kind and same content (texts and integers by value, nested values by identity).
  bool operator==(const FieldValue& o) const;

  // A text view into a shared block (a packed row or a text block), retaining it.
  static FieldValue viewInto(const detail::Rep* anchor, std::uint32_t off, std::uint32_t len);

 private:
  // The kind sits in the low bits of the (at least 8-byte aligned) rep pointer, so that a slot
  // is 16 bytes.
  static constexpr std::uintptr_t kKindMask = 7;
  const detail::Rep* rep() const {
    return reinterpret_cast<const detail::Rep*>(bits_ & ~kKindMask);
  }
  void drop() noexcept;
  std::uintptr_t bits_ = 0;
  // Text: offset into the rep's bytes (low half) and length (high half). Int: the value.
  std::uint64_t payload_ = 0;
  std::uint32_t textOff() const { return static_cast<std::uint32_t>(payload_); }
  std::uint32_t textLen() const { return static_cast<std::uint32_t>(payload_ >> 32); }
};

// The value list of one record: a handle to a shared list, changed only through copy on write,
// so that the list a task sent is never altered by anyone who received it.
class ValueList {
 public:
  ValueList() noexcept = default;
  explicit ValueList(std::size_t n);  // n absent values
  ValueList(std::initializer_list<FieldValue> values);
  explicit ValueList(std::vector<FieldValue> values);
  ValueList(const ValueList& o) noexcept;
  ValueList(ValueList&& o) noexcept;
  ValueList& operator=(const ValueList& o) noexcept;
  ValueList& operator=(ValueList&& o) noexcept;
  ~ValueList();

  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // The value at `i`; a position beyond the list is a programming error (std::out_of_range).
  FieldValue operator[](std::size_t i) const { return At(i); }
  FieldValue At(std::size_t i) const;
  ValueKind KindAt(std::size_t i) const;
  // The text at `i` without touching reference counts: none when absent; another kind is a
  // programming error (std::logic_error).
  std::optional<std::string_view> TextAt(std::size_t i) const;

  void Set(std::size_t i, FieldValue v);
  void Resize(std::size_t n);  // new slots are absent
  void PushBack(FieldValue v);

  // True when both handles share one list (a clone that was not changed since).
  bool SharesWith(const ValueList& o) const { return rep_ == o.rep_; }
  // Heap bytes owned by this list alone (the row block, or the slot array); for benchmarks.
  std::size_t FootprintBytes() const;

 private:
  friend class PackedRowBuilder;
  explicit ValueList(const detail::Rep* rep) : rep_(rep) {}
  // Makes the list private and general (a slot array) before a change.
  std::vector<FieldValue>& mutableValues();
  const detail::Rep* rep_ = nullptr;
};

// Builds the packed value list of one CSV row: add the cells, then Build() makes the one shared
// block. Reusable: Build() leaves the builder empty with its buffers kept.
class PackedRowBuilder {
 public:
  // Appends a cell's text.
  void Add(std::string_view cell);
  // Appends a cell after dropping U+FFFD and invalid UTF-8 bytes.
  void AddCleaned(std::string_view cell);
  // Appends a decimal number as a text cell.
  void AddDecimal(std::int64_t n);
  std::size_t size() const { return ends_.size(); }
  ValueList Build();
  void Clear();

 private:
  std::string bytes_;
  std::vector<std::uint32_t> ends_;
};

// Map form of a record (ToMap): field name to value, nested records as maps.
struct MapValue;
using RecordMap = std::map<std::string, MapValue>;
struct MapValue {
  enum class Kind { Value, Map, List } kind = Kind::Value;
  FieldValue value;                  // Kind::Value: the slot as it was
  std::shared_ptr<RecordMap> map;    // Kind::Map
  std::vector<RecordMap> list;       // Kind::List
};

class DataRecord {
 public:
  DefinitionPtr Schema;
  ValueList Values;

  DataRecord() = default;
  DataRecord(DefinitionPtr schema, ValueList values)
      : Schema(std::move(schema)), Values(std::move(values)) {}

  // The same schema and a new list with the same values (nested values shared).
  DataRecord Clone() const;
  // A deep copy of the schema with the values fitted to its field count: missing slots absent,
  // extra values dropped.
  DataRecord CloneSchemaAndValues() const;
  // This record's fields and values followed by `other`'s (fields deep-copied, values shared).
  // `other` must hold a value for every field of its schema.
  DataRecord Union(const DataRecord& other) const;
  // The text at `pos`: none when absent. Another kind of value, or a position beyond the values,
  // is a programming error.
  std::optional<std::string_view> GetStringValue(std::size_t pos) const;
  RecordMap ToMap() const;
};

// Precomputed field positions for reading several texts out of records at once. Immutable;
// shareable between tasks.
class RecordGetter {
 public:
  RecordGetter() = default;
  explicit RecordGetter(std::vector<int> positions) : iXMappings(std::move(positions)) {}
  // One optional text per stored position. Another kind of value, or a position beyond the
  // record's values, is a programming error.
  std::vector<std::optional<std::string_view>> GetStrings(const DataRecord& record) const;
  const std::vector<int>& Positions() const { return iXMappings; }

 private:
  std::vector<int> iXMappings;
};

// Fails with "field not found: <name>" at the first name without a field.
Result<RecordGetter> BuildRecordGetter(const DataDefinition& def,
                                       const std::vector<std::string>& names);

}  // namespace tally::pipeline
