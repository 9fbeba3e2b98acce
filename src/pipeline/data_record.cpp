/*
 * Implements reference-counted value storage for records. Every shared heap object starts with a
 * Rep header whose count retain and release adjust, and release frees the object according to its
 * RepType. FieldValue packs a kind tag into the low bits of a Rep pointer and adds a 64-bit
 * payload. ValueList holds one Rep, which is either a packed row block or a slot vector, and
 * PackedRowBuilder produces the packed form. Reads go straight to the shared block; any change
 * goes through mutableValues, which first copies into a private slot vector. DataRecord and
 * RecordGetter build on ValueList for cloning, union, map conversion and positional text reads.
 */
#include "pipeline/data_record.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "pipeline/csv_reader.h"

namespace tally::pipeline {

namespace detail {
namespace {

// A standalone text: header, length, bytes.
struct TextRep : Rep {
  TextRep() : Rep(RepType::Text) {}
  // Byte count of the text that follows the header in the same allocation; FieldValue::Text keeps
  // it within the uint32 range.
  std::uint32_t len = 0;
  // The text sits directly after the struct, so `this + 1` is its first byte. This holds only for
  // reps placement-constructed into a block sized for header plus text, as FieldValue::Text makes
  // them.
  const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
};

// A packed CSV row: header, cell count, text size, end offsets (`width` bytes each), bytes.
struct PackedRowRep : Rep {
  PackedRowRep() : Rep(RepType::PackedRow) {}
  // Number of cells, and so the number of end offsets stored after the header.
  std::uint32_t count = 0;
  // Total bytes of all cell texts, which is also the last end offset when there is at least one
  // cell.
  std::uint32_t textSize = 0;

  // End offsets begin right after the header. Cell i runs from the end of cell i-1 (or 0) to its
  // own end, counted from bytes().
  const unsigned char* ends() const { return reinterpret_cast<const unsigned char*>(this + 1); }
  const char* bytes() const {
    return reinterpret_cast<const char*>(ends() + std::size_t(count) * width);
  }
  // Reads the i-th end offset at the row's width. memcpy avoids unaligned loads, because 2- and
  // 4-byte offsets sit at arbitrary addresses. Example: ends [2,2,5] over "abcde" give the cells
  // "ab", "" and "cde".
  std::uint32_t endAt(std::size_t i) const {
    const unsigned char* p = ends() + i * width;
    switch (width) {
      case 1: return *p;
      case 2: {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
      }
      default: {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
      }
    }
  }
  // The first cell starts at offset 0; each later cell starts where the previous one ended.
  std::uint32_t startAt(std::size_t i) const { return i == 0 ? 0 : endAt(i - 1); }
  // Must match the size Build passes to ::operator new; FootprintBytes reports it.
  std::size_t allocSize() const { return sizeof(PackedRowRep) + std::size_t(count) * width + textSize; }
};

struct ValuesRep : Rep {
  ValuesRep() : Rep(RepType::Values) {}
  std::vector<FieldValue> values;
};

struct RecordRep : Rep {
  explicit RecordRep(DataRecord r) : Rep(RepType::Record), record(std::move(r)) {}
  DataRecord record;
};

struct ListRep : Rep {
  explicit ListRep(std::vector<DataRecord> r) : Rep(RepType::List), records(std::move(r)) {}
  std::vector<DataRecord> records;
};

// Unchecked downcasts: callers must already know from `type` which rep this is.
const PackedRowRep* asRow(const Rep* r) { return static_cast<const PackedRowRep*>(r); }
const ValuesRep* asValues(const Rep* r) { return static_cast<const ValuesRep*>(r); }

}  // namespace

// The increment needs no ordering because the caller already holds a reference. A null rep, as
// absent and integer values have, is ignored.
void retain(const Rep* r) noexcept {
  if (r) r->refs.fetch_add(1, std::memory_order_relaxed);
}

void release(const Rep* r) noexcept {
  // fetch_sub returns the count before the decrement, so only the holder that takes it from 1 to 0
  // destroys the rep. acq_rel makes every other holder's earlier writes visible before the free.
  if (!r || r->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  switch (r->type) {
    // Text and PackedRow reps were placement-constructed into raw ::operator new blocks larger
    // than the struct. They are therefore destroyed explicitly and freed with ::operator delete;
    // the other three came from plain new and are deleted.
    case RepType::Text:
      static_cast<const TextRep*>(r)->~TextRep();
      ::operator delete(const_cast<Rep*>(r));
      break;
    case RepType::PackedRow:
      asRow(r)->~PackedRowRep();
      ::operator delete(const_cast<Rep*>(r));
      break;
    case RepType::Values:
      delete asValues(r);
      break;
    case RepType::Record:
      delete static_cast<const RecordRep*>(r);
      break;
    case RepType::List:
      delete static_cast<const ListRep*>(r);
      break;
  }
}

// Any rep that is not Text is read as a PackedRow, so callers must pass only the two kinds a text
// value can point into.
const char* textBase(const Rep* r) noexcept {
  return r->type == RepType::Text ? static_cast<const TextRep*>(r)->bytes() : asRow(r)->bytes();
}

}  // namespace detail

using detail::Rep;
using detail::RepType;

// ---- FieldValue ------------------------------------------------------------------------------

FieldValue::FieldValue(const FieldValue& o) noexcept : bits_(o.bits_), payload_(o.payload_) {
  // Shares the rep by counting one more holder; absent and integer values have a null rep, which
  // retain ignores.
  detail::retain(rep());
}

FieldValue::FieldValue(FieldValue&& o) noexcept : bits_(o.bits_), payload_(o.payload_) {
  // Zeroing leaves the source absent, so its destructor releases nothing and the reference moves
  // over unchanged.
  o.bits_ = 0;
  o.payload_ = 0;
}

FieldValue& FieldValue::operator=(const FieldValue& o) noexcept {
  if (this != &o) {
    // Retains before dropping, so that when both already refer to one rep its count never touches
    // zero in between.
    detail::retain(o.rep());
    drop();
    bits_ = o.bits_;
    payload_ = o.payload_;
  }
  return *this;
}

FieldValue& FieldValue::operator=(FieldValue&& o) noexcept {
  if (this != &o) {
    drop();
    bits_ = o.bits_;
    payload_ = o.payload_;
    o.bits_ = 0;
    o.payload_ = 0;
  }
  return *this;
}

FieldValue::~FieldValue() { drop(); }

void FieldValue::drop() noexcept {
  detail::release(rep());
  // Clearing the bits makes the slot absent with a null rep, so a later drop or the destructor
  // releases nothing again.
  bits_ = 0;
}

// Each view holds its own reference to the anchor, so the block outlives the list it came from.
// The payload keeps the offset in the low 32 bits and the length in the high 32.
FieldValue FieldValue::viewInto(const Rep* anchor, std::uint32_t off, std::uint32_t len) {
  detail::retain(anchor);
  FieldValue v;
  v.bits_ = reinterpret_cast<std::uintptr_t>(anchor) | static_cast<std::uintptr_t>(ValueKind::Text);
  v.payload_ = (std::uint64_t{len} << 32) | off;
  return v;
}

FieldValue FieldValue::Text(std::string_view s) {
  // Both length and offset are 32-bit halves of the payload, hence the limit.
  if (s.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("text value larger than 4 GiB");
  }
  // One allocation holds the header and then the bytes. The offset stays 0 because the text starts
  // right at bytes().
  void* mem = ::operator new(sizeof(detail::TextRep) + s.size());
  auto* rep = new (mem) detail::TextRep();
  rep->len = static_cast<std::uint32_t>(s.size());
  if (!s.empty()) std::memcpy(const_cast<char*>(rep->bytes()), s.data(), s.size());
  FieldValue v;
  v.bits_ = reinterpret_cast<std::uintptr_t>(rep) | static_cast<std::uintptr_t>(ValueKind::Text);
  v.payload_ = std::uint64_t{rep->len} << 32;
  return v;
}

// An integer has no rep: bits_ holds only the kind, so rep() is null and copies touch no count.
FieldValue FieldValue::Int(std::int64_t i) {
  FieldValue v;
  v.bits_ = static_cast<std::uintptr_t>(ValueKind::Int);
  v.payload_ = static_cast<std::uint64_t>(i);
  return v;
}

FieldValue FieldValue::Nested(DataRecord record) {
  FieldValue v;
  // The record moves into a fresh rep; copies of this value then share it rather than copying the
  // record.
  auto* rep = new detail::RecordRep(std::move(record));
  v.bits_ = reinterpret_cast<std::uintptr_t>(rep) | static_cast<std::uintptr_t>(ValueKind::Record);
  return v;
}

FieldValue FieldValue::List(std::vector<DataRecord> records) {
  FieldValue v;
  auto* rep = new detail::ListRep(std::move(records));
  v.bits_ = reinterpret_cast<std::uintptr_t>(rep) | static_cast<std::uintptr_t>(ValueKind::List);
  return v;
}

namespace {
const char* kindName(ValueKind k) {
  switch (k) {
    case ValueKind::Absent: return "absent";
    case ValueKind::Text: return "text";
    case ValueKind::Int: return "integer";
    case ValueKind::Record: return "record";
    case ValueKind::List: return "list";
  }
  return "unknown";
}

// Produces messages such as "value is integer, not text".
[[noreturn]] void wrongKind(ValueKind want, ValueKind have) {
  throw std::logic_error(
      fmt::format("value is {}, not {}", kindName(have), kindName(want)));
}
}  // namespace

std::string_view FieldValue::AsText() const {
  if (Kind() != ValueKind::Text) wrongKind(ValueKind::Text, Kind());
  // The rep is a TextRep or a PackedRowRep. textBase finds its bytes, and the payload picks out
  // the slice.
  return std::string_view(detail::textBase(rep()) + textOff(), textLen());
}

std::int64_t FieldValue::AsInt() const {
  if (Kind() != ValueKind::Int) wrongKind(ValueKind::Int, Kind());
  return static_cast<std::int64_t>(payload_);
}

const DataRecord& FieldValue::AsRecord() const {
  if (Kind() != ValueKind::Record) wrongKind(ValueKind::Record, Kind());
  return static_cast<const detail::RecordRep*>(rep())->record;
}

const std::vector<DataRecord>& FieldValue::AsList() const {
  if (Kind() != ValueKind::List) wrongKind(ValueKind::List, Kind());
  return static_cast<const detail::ListRep*>(rep())->records;
}

bool FieldValue::operator==(const FieldValue& o) const {
  if (Kind() != o.Kind()) return false;
  switch (Kind()) {
    case ValueKind::Absent: return true;
    case ValueKind::Text: return AsText() == o.AsText();
    // Integers compare by their stored bits, which equals comparing the int64 values.
    case ValueKind::Int: return payload_ == o.payload_;
    // Records and lists compare by rep address, so two separately built but identical records are
    // unequal.
    default: return rep() == o.rep();
  }
}

// ---- ValueList -------------------------------------------------------------------------------

ValueList::ValueList(std::size_t n) {
  // An empty list has no rep; size and the accessors treat a null rep as zero values.
  if (n == 0) return;
  auto* rep = new detail::ValuesRep();
  rep->values.resize(n);
  rep_ = rep;
}

ValueList::ValueList(std::initializer_list<FieldValue> values)
    : ValueList(std::vector<FieldValue>(values)) {}

ValueList::ValueList(std::vector<FieldValue> values) {
  if (values.empty()) return;
  auto* rep = new detail::ValuesRep();
  rep->values = std::move(values);
  rep_ = rep;
}

ValueList::ValueList(const ValueList& o) noexcept : rep_(o.rep_) { detail::retain(rep_); }
ValueList::ValueList(ValueList&& o) noexcept : rep_(o.rep_) { o.rep_ = nullptr; }

ValueList& ValueList::operator=(const ValueList& o) noexcept {
  // Compares reps rather than objects, so assigning a handle that already shares the list changes
  // nothing.
  if (rep_ != o.rep_) {
    detail::retain(o.rep_);
    detail::release(rep_);
    rep_ = o.rep_;
  }
  return *this;
}

ValueList& ValueList::operator=(ValueList&& o) noexcept {
  if (this != &o) {
    detail::release(rep_);
    rep_ = o.rep_;
    o.rep_ = nullptr;
  }
  return *this;
}

ValueList::~ValueList() { detail::release(rep_); }

std::size_t ValueList::size() const {
  if (!rep_) return 0;
  if (rep_->type == RepType::PackedRow) return detail::asRow(rep_)->count;
  return detail::asValues(rep_)->values.size();
}

namespace {
[[noreturn]] void outOfRange(std::size_t i, std::size_t n) {
  throw std::out_of_range(fmt::format("value position {} beyond a record of {} values", i, n));
}
}  // namespace

FieldValue ValueList::At(std::size_t i) const {
  std::size_t n = size();
  // Checked before any rep access, which also covers the null rep of an empty list.
  if (i >= n) outOfRange(i, n);
  if (rep_->type == RepType::PackedRow) {
    const auto* row = detail::asRow(rep_);
    std::uint32_t start = row->startAt(i);
    // Unlike TextAt, this returns a value that retains the row block.
    return FieldValue::viewInto(rep_, start, row->endAt(i) - start);
  }
  // Returns a copy, which retains whatever the slot refers to.
  return detail::asValues(rep_)->values[i];
}

ValueKind ValueList::KindAt(std::size_t i) const {
  std::size_t n = size();
  if (i >= n) outOfRange(i, n);
  // Every cell of a packed row is text.
  if (rep_->type == RepType::PackedRow) return ValueKind::Text;
  return detail::asValues(rep_)->values[i].Kind();
}

std::optional<std::string_view> ValueList::TextAt(std::size_t i) const {
  std::size_t n = size();
  if (i >= n) outOfRange(i, n);
  if (rep_->type == RepType::PackedRow) {
    const auto* row = detail::asRow(rep_);
    std::uint32_t start = row->startAt(i);
    // The view points into the block without retaining it, so it stays valid only while this list
    // or another holder of the block lives.
    return std::string_view(row->bytes() + start, row->endAt(i) - start);
  }
  const FieldValue& v = detail::asValues(rep_)->values[i];
  if (v.IsAbsent()) return std::nullopt;
  // AsText throws for integer, record or list slots.
  return v.AsText();
}

std::vector<FieldValue>& ValueList::mutableValues() {
  // Writes in place only when this handle is the sole holder of a slot vector. The acquire load
  // pairs with release's decrement, so another holder's last writes are seen.
  if (rep_ && rep_->type == RepType::Values &&
      rep_->refs.load(std::memory_order_acquire) == 1) {
    return const_cast<detail::ValuesRep*>(detail::asValues(rep_))->values;
  }
  // Otherwise copies. A packed row becomes one text view per cell, each retaining the row, so
  // releasing this list's own reference below keeps the block alive. Example: a 3-cell row at
  // count 1 rises to 4 with the views, then falls to 3.
  auto* fresh = new detail::ValuesRep();
  std::size_t n = size();
  fresh->values.reserve(n);
  for (std::size_t i = 0; i < n; ++i) fresh->values.push_back(At(i));
  detail::release(rep_);
  rep_ = fresh;
  return fresh->values;
}

void ValueList::Set(std::size_t i, FieldValue v) {
  std::size_t n = size();
  if (i >= n) outOfRange(i, n);
  // Bounds are checked before mutableValues, so an out-of-range Set copies nothing.
  mutableValues()[i] = std::move(v);
}

void ValueList::Resize(std::size_t n) {
  // Returning early keeps a shared or packed list untouched when the size already fits.
  if (n == size()) return;
  mutableValues().resize(n);
}

void ValueList::PushBack(FieldValue v) { mutableValues().push_back(std::move(v)); }

std::size_t ValueList::FootprintBytes() const {
  if (!rep_) return 0;
  if (rep_->type == RepType::PackedRow) return detail::asRow(rep_)->allocSize();
  // Counts vector capacity rather than size, and excludes anything the slots themselves refer to.
  return sizeof(detail::ValuesRep) + detail::asValues(rep_)->values.capacity() * sizeof(FieldValue);
}

// ---- PackedRowBuilder ------------------------------------------------------------------------

namespace {
// End offsets are stored as uint32, so the running byte total of the row must stay within that
// range.
std::uint32_t checkedEnd(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("CSV row larger than 4 GiB");
  }
  return static_cast<std::uint32_t>(n);
}
}  // namespace

void PackedRowBuilder::Add(std::string_view cell) {
  // Each cell's end is the byte total after appending, so cells need no separator.
  bytes_.append(cell);
  ends_.push_back(checkedEnd(bytes_.size()));
}

void PackedRowBuilder::AddCleaned(std::string_view cell) {
  AppendCleanCell(bytes_, cell);
  ends_.push_back(checkedEnd(bytes_.size()));
}

void PackedRowBuilder::AddDecimal(std::int64_t n) {
  // Formats straight into the byte buffer; for example, -42 appends three bytes.
  fmt::format_to(std::back_inserter(bytes_), "{}", n);
  ends_.push_back(checkedEnd(bytes_.size()));
}

void PackedRowBuilder::Clear() {
  bytes_.clear();
  ends_.clear();
}

ValueList PackedRowBuilder::Build() {
  // A row with no cells yields an empty list with no block; a row of empty cells still gets one.
  if (ends_.empty()) {
    Clear();
    return ValueList();
  }
  std::size_t textSize = bytes_.size();
  // Every end offset is at most textSize, so a width chosen by the total fits them all. Example:
  // 300 text bytes need width 2, so 4 cells take 8 offset bytes.
  std::uint8_t width = textSize <= 0xFF ? 1 : textSize <= 0xFFFF ? 2 : 4;
  std::size_t count = ends_.size();
  // Must equal PackedRowRep::allocSize, which sums the same three parts.
  std::size_t total = sizeof(detail::PackedRowRep) + count * width + textSize;
  void* mem = ::operator new(total);
  auto* rep = new (mem) detail::PackedRowRep();
  rep->width = width;
  rep->count = static_cast<std::uint32_t>(count);
  rep->textSize = static_cast<std::uint32_t>(textSize);
  // Offsets go right after the header and the text follows them, the layout PackedRowRep's
  // accessors read.
  auto* ends = reinterpret_cast<unsigned char*>(rep + 1);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t e = ends_[i];
    if (width == 1) {
      ends[i] = static_cast<unsigned char>(e);
    } else if (width == 2) {
      // The cast loses no bits, because width 2 means textSize, and so every end, is at most
      // 0xFFFF.
      auto v = static_cast<std::uint16_t>(e);
      std::memcpy(ends + 2 * i, &v, 2);
    } else {
      std::memcpy(ends + 4 * i, &e, 4);
    }
  }
  if (textSize) std::memcpy(ends + count * width, bytes_.data(), textSize);
  // Clear keeps the buffers' capacity, so the builder can take the next row without reallocating.
  Clear();
  // The new rep starts with a count of 1, which the returned list takes over.
  return ValueList(rep);
}

// ---- DataRecord ------------------------------------------------------------------------------

DataRecord DataRecord::Clone() const { return DataRecord(Schema, Values); }

DataRecord DataRecord::CloneSchemaAndValues() const {
  DefinitionPtr schema = CloneDefinition(Schema);
  ValueList values = Values;
  // Fits the values to the cloned field count, and an equal size keeps sharing the original list.
  // A null schema leaves no values.
  values.Resize(schema ? schema->Fields.size() : 0);
  return DataRecord(std::move(schema), std::move(values));
}

DataRecord DataRecord::Union(const DataRecord& other) const {
  DataRecord out = CloneSchemaAndValues();
  // A fresh definition copied from the clone, so extending it alters no schema another record
  // holds.
  auto schema = std::make_shared<DataDefinition>(out.Schema ? *out.Schema : DataDefinition());
  if (other.Schema) {
    for (std::size_t i = 0; i < other.Schema->Fields.size(); ++i) {
      schema->Extend(other.Schema->Fields[i]);
      // PushBack first makes out's list private if it still shares with this record. At throws
      // std::out_of_range when `other` has fewer values than fields.
      out.Values.PushBack(other.Values.At(i));
    }
  }
  out.Schema = std::move(schema);
  return out;
}

std::optional<std::string_view> DataRecord::GetStringValue(std::size_t pos) const {
  return Values.TextAt(pos);
}

RecordMap DataRecord::ToMap() const {
  RecordMap out;
  // Without a schema there are no field names, so the map stays empty.
  if (!Schema) return out;
  for (std::size_t i = 0; i < Schema->Fields.size(); ++i) {
    const FieldDefinition& f = Schema->Fields[i];
    // At throws when the record holds fewer values than its schema has fields.
    FieldValue v = Values.At(i);
    MapValue mv;
    if (f.Type == FieldTypeNested) {
      if (v.Kind() == ValueKind::Record) {
        mv.kind = MapValue::Kind::Map;
        mv.map = std::make_shared<RecordMap>(v.AsRecord().ToMap());
      } else if (v.Kind() == ValueKind::List) {
        mv.kind = MapValue::Kind::List;
        // Each list element converts on its own, recursing through ToMap.
        for (const DataRecord& r : v.AsList()) mv.list.push_back(r.ToMap());
      } else {
        continue;  // a nested field without a record or list has no entry
      }
    } else {
      mv.value = std::move(v);
    }
    // insert_or_assign lets a later field with a repeated name replace the earlier entry.
    out.insert_or_assign(f.Name, std::move(mv));
  }
  return out;
}

// ---- RecordGetter ----------------------------------------------------------------------------

std::vector<std::optional<std::string_view>> RecordGetter::GetStrings(
    const DataRecord& record) const {
  std::vector<std::optional<std::string_view>> out;
  out.reserve(iXMappings.size());
  // TextAt returns views without retaining, so these strings last only as long as the record's
  // values do.
  for (int pos : iXMappings) out.push_back(record.Values.TextAt(static_cast<std::size_t>(pos)));
  return out;
}

Result<RecordGetter> BuildRecordGetter(const DataDefinition& def,
                                       const std::vector<std::string>& names) {
  std::vector<int> positions;
  positions.reserve(names.size());
  for (const std::string& n : names) {
    int ix = def.GetFieldIndex(n);
    // Stops at the first missing name; no partial getter is returned.
    if (ix < 0) return Errorf("field not found: {}", n);
    positions.push_back(ix);
  }
  return RecordGetter(std::move(positions));
}

}  // namespace tally::pipeline
