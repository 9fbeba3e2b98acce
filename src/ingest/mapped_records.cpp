/*
 * Implements the four mapped record kinds. Each kind builds its wire body from its envelope and
 * marshals it as compact, HTML-escaped JSON. Every kind except installer evidence digests that
 * JSON with HashBytes. The computer and installer-evidence kinds also validate their bodies, and
 * they locate each problem through the csvrow field and schema source of the joined record they
 * keep. Each type's description is built once, with the kept record listed before the envelope,
 * for the generic mapper that fills records by member name.
 */
#include "ingest/mapped_records.h"

#include <fmt/format.h>

#include <array>

namespace tally::ingest {

using pipeline::DataRecord;
using pipeline::DescribeField;
using pipeline::DescribeRecord;
using pipeline::JsonMarshaler;
using pipeline::MarshaledRecord;
using pipeline::RecordDescription;

pipeline::MarshaledRecord MarshalHtmlEscaped(const JsonMarshaler& value) {
  // The JsonOptions given turn on HTML escaping, and the marshaled bytes are labelled "json".
  return MarshaledRecord{pipeline::MarshalJson(value, pipeline::JsonOptions{true, 0}), "json"};
}

// FNV-1a: each byte is xored into the state, which is then multiplied by the prime. Unsigned
// 128-bit arithmetic wraps modulo 2^128, as the algorithm expects.
std::string HashBytes(std::string_view bytes) {
  using u128 = unsigned __int128;
  const u128 kOffset = (static_cast<u128>(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
  const u128 kPrime = (static_cast<u128>(0x0000000001000000ULL) << 64) | 0x000000000000013bULL;
  u128 h = kOffset;
  // For empty input the digest is the offset value itself, still encoded as 22 characters.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kPrime;
  }
  std::array<unsigned char, 16> digest{};
  // Filling from index 15 downward puts the least significant byte last, so digest[0] holds the
  // most significant byte.
  for (int i = 15; i >= 0; --i) {
    digest[static_cast<std::size_t>(i)] = static_cast<unsigned char>(h & 0xff);
    h >>= 8;
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve(22);
  std::size_t i = 0;
  // Five full 3-byte groups cover bytes 0-14 and give 20 characters; each 24-bit group splits into
  // four 6-bit alphabet indexes.
  for (; i + 3 <= digest.size(); i += 3) {
    std::uint32_t v = (digest[i] << 16) | (digest[i + 1] << 8) | digest[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // 16 bytes leave one byte over: two characters, no padding.
  std::uint32_t v = digest[i] << 16;
  // The last byte sits at the top of a 24-bit value. Its top six bits make the first character,
  // and its low two bits followed by four zero bits make the second, for 22 characters in all.
  out += kAlphabet[(v >> 18) & 63];
  out += kAlphabet[(v >> 12) & 63];
  return out;
}

namespace {

// The result is never an error, so Hash always yields 22 characters, even when Marshal fails.
Result<std::string> digestOf(const Result<MarshaledRecord>& marshaled) {
  // An encoding failure would leave no bytes to digest.
  return HashBytes(marshaled.ok() ? std::string_view(marshaled->bytes) : std::string_view());
}

// The text in `record`'s field `name` (found ignoring letter case), when the schema has that
// field; an absent slot or a value of another kind reads as empty text.
std::optional<std::string> textField(const DataRecord& record, std::string_view name) {
  if (!record.Schema) return std::nullopt;
  int ix = record.Schema->GetFieldIndex(name);
  if (ix < 0) return std::nullopt;
  auto pos = static_cast<std::size_t>(ix);
  // Checking the slot count covers records whose value list is shorter than their schema.
  if (pos >= record.Values.size() || record.Values.KindAt(pos) != pipeline::ValueKind::Text) {
    return std::string();
  }
  return std::string(*record.Values.TextAt(pos));
}

// Members in declaration order: the source record when the type keeps one, then the envelope,
// named after its type.
template <typename M>
const RecordDescription& describeMapped(std::string_view name, std::string_view envName) {
  // The description is a function-local static, so it is built once per M on the first call; names
  // passed on later calls are ignored.
  static const RecordDescription d = [&] {
    std::vector<pipeline::FieldDescription> fields;
    // The requires-expression finds a Record member at compile time. The computer and
    // installer-evidence kinds have one; the OS-evidence and business-service kinds do not.
    if constexpr (requires { &M::Record; }) {
      fields.push_back(DescribeField<&M::Record>("Record"));
    }
    fields.push_back(DescribeField<&M::Envelope>(envName));
    return DescribeRecord<M>(name, std::move(fields));
  }();
  return d;
}

}  // namespace

// ---- computer ----

const RecordDescription& MappedComputerRecord::Describe() {
  return describeMapped<MappedComputerRecord>("MappedComputerRecord", "ComputerEnvelope");
}

std::unique_ptr<const JsonMarshaler> MappedComputerRecord::Marshallable() const {
  // Builds a fresh wire body from the envelope on each call; Marshal dereferences the result
  // straight away.
  return std::make_unique<StandardComputerMockRequestBody>(
      NewStandardComputerMockRequestBody(Envelope));
}

Result<MarshaledRecord> MappedComputerRecord::Marshal() const {
  return MarshalHtmlEscaped(*Marshallable());
}

// The digest covers the whole envelope's JSON, so a change to resource_type, key or event_type
// also changes it.
Result<std::string> MappedComputerRecord::Hash() const { return digestOf(Marshal()); }

std::vector<ValidationError> MappedComputerRecord::Validate() const {
  StandardComputerMockRequestBody body = NewStandardComputerMockRequestBody(Envelope);
  // An envelope without a computer has nothing to check, so it yields no errors.
  if (!body.Computer) return {};
  // The body check covers inventory_date only, so this list holds at most one error.
  Error err = ValidateStandardComputerRequestBody(*body.Computer);
  if (!err) return {};
  std::string location;
  // A location is set only when the joined record has a csvrow field; without one the error still
  // goes out, with an empty location.
  if (std::optional<std::string> row = textField(Record, "csvrow")) {
    const std::string& source = Record.Schema->Source;
    // The joined schema lists the root file first.
    location = fmt::format("Root Source={},line={}", source.substr(0, source.find(',')), *row);
  }
  // Example: Source "Computer.csv,Computer-Processors.csv" with csvrow "7" gives "Root
  // Source=Computer.csv,line=7". With no comma, find returns npos and the whole source is used.
  return {ValidationError{err, std::move(location)}};
}

// ---- installer evidence ----

const RecordDescription& MappedIERecord::Describe() {
  return describeMapped<MappedIERecord>("MappedIERecord", "InstallerEvidenceEnvelope");
}

std::int64_t MappedIERecord::ItemsCount() const {
  // An envelope without installer evidence counts as zero items.
  if (!Envelope.InstallerEvidence) return 0;
  return static_cast<std::int64_t>(Envelope.InstallerEvidence->Items.size());
}

std::unique_ptr<const JsonMarshaler> MappedIERecord::Marshallable() const {
  return std::make_unique<StandardInstallerEvidenceMockRequestBody>(
      NewStandardInstallerEvidenceMockRequestBody(Envelope));
}

Result<MarshaledRecord> MappedIERecord::Marshal() const {
  return MarshalHtmlEscaped(*Marshallable());
}

std::vector<ValidationError> MappedIERecord::Validate() const {
  std::vector<ValidationError> out;
  StandardInstallerEvidenceMockRequestBody body =
      NewStandardInstallerEvidenceMockRequestBody(Envelope);
  if (!body.InstallerEvidence) return out;
  const auto& items = body.InstallerEvidence->Items;

  // The rows the items were mapped from, in item order.
  const std::vector<DataRecord>* rows = nullptr;
  if (Record.Schema) {
    // The grouped child rows sit in the joined record's Items field as a list. A missing field or
    // a value of another kind leaves rows null, so the errors carry no location.
    int ix = Record.Schema->GetFieldIndex("Items");
    if (ix >= 0 && static_cast<std::size_t>(ix) < Record.Values.size() &&
        Record.Values.KindAt(static_cast<std::size_t>(ix)) == pipeline::ValueKind::List) {
      rows = &Record.Values.At(static_cast<std::size_t>(ix)).AsList();
    }
  }
  // Each item is checked on its own, so one record can report several errors, one per failing
  // item, in item order.
  for (std::size_t i = 0; i < items.size(); ++i) {
    Error err = ValidateStandardInstallerEvidenceItemRequestBody(items[i]);
    if (!err) continue;
    std::string location;
    // Item i is taken to come from row i; an index past the end of the rows gets an empty
    // location.
    if (rows && i < rows->size()) {
      const DataRecord& row = (*rows)[i];
      if (std::optional<std::string> line = textField(row, "csvrow")) {
        // Example: a row from InstallerEvidence-Items.csv with csvrow 12 gives
        // "InstallerEvidence-Items.csv,line=12". Unlike the computer case, the row's own source is
        // used whole, without a prefix.
        location = fmt::format("{},line={}", row.Schema->Source, *line);
      }
    }
    out.push_back(ValidationError{err, std::move(location)});
  }
  return out;
}

// ---- OS evidence ----

const RecordDescription& MappedOSEvidenceRecord::Describe() {
  return describeMapped<MappedOSEvidenceRecord>("MappedOSEvidenceRecord",
                                                "OperatingSystemEvidenceEnvelope");
}

std::unique_ptr<const JsonMarshaler> MappedOSEvidenceRecord::Marshallable() const {
  return std::make_unique<StandardOSEvidenceMockRequestBody>(
      NewStandardOSEvidenceMockRequestBody(Envelope));
}

Result<MarshaledRecord> MappedOSEvidenceRecord::Marshal() const {
  return MarshalHtmlEscaped(*Marshallable());
}

// OS evidence and business services are digested the same way as computers; of the four kinds,
// only installer evidence returns an empty hash.
Result<std::string> MappedOSEvidenceRecord::Hash() const { return digestOf(Marshal()); }

// ---- business service ----

const RecordDescription& MappedBusinessServiceRecord::Describe() {
  return describeMapped<MappedBusinessServiceRecord>("MappedBusinessServiceRecord",
                                                     "BusinessServiceEnvelope");
}

std::unique_ptr<const JsonMarshaler> MappedBusinessServiceRecord::Marshallable() const {
  return std::make_unique<StandardBusinessServiceMockRequestBody>(
      NewStandardBusinessServiceMockRequestBody(Envelope));
}

Result<MarshaledRecord> MappedBusinessServiceRecord::Marshal() const {
  return MarshalHtmlEscaped(*Marshallable());
}

Result<std::string> MappedBusinessServiceRecord::Hash() const { return digestOf(Marshal()); }

}  // namespace tally::ingest
