// Mapped records: what the mapping stage makes of one joined record and what flows on to the
// validation stage and the JSON-Lines sink. Each wraps an envelope; the computer and
// installer-evidence kinds also keep the joined record they came from, so that a failed check can
// name the CSV file and row that caused it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "ingest/rfc3339.h"
#include "ingest/standard_records.h"
#include "pipeline/data_record.h"
#include "pipeline/pipeline.h"
#include "pipeline/record_description.h"

namespace tally::ingest {

// One problem found by a record's own checks.
struct ValidationError {
  tally::Error Error;
  // Where it comes from ("Root Source=Computer.csv,line=7" or "InstallerEvidence-Items.csv,
  // line=12"); empty when the record carries no row number.
  std::string Location;
};

class Validatable {
 public:
  virtual ~Validatable() = default;
  // Never fails; returns the problems found, in the order of the record's items.
  virtual std::vector<ValidationError> Validate() const = 0;
};

// Access to a mapped record's declared members for code that fills records by member name (the
// generic mapper): the members are, in order, optionally `Record` (the source record, a
// pipeline::DataRecord), then the envelope, described under its type's name.
class DescribedMappedRecord : public pipeline::MappedRecord {
 public:
  virtual const pipeline::RecordDescription& Description() const = 0;
  // The object the description's accessors apply to.
  virtual void* Object() = 0;
};

// The compact JSON of `value` with HTML escaping on, as the hash and the manifest need it.
pipeline::MarshaledRecord MarshalHtmlEscaped(const pipeline::JsonMarshaler& value);

// FNV-1a 128-bit digest of `bytes`, most significant byte first, in URL-safe Base64 without
// padding: always 22 characters.
std::string HashBytes(std::string_view bytes);

class MappedComputerRecord final : public DescribedMappedRecord, public Validatable {
 public:
  pipeline::DataRecord Record;
  ComputerEnvelope Envelope;

  std::optional<std::string> GetEventType() const override { return Envelope.EventType; }
  Result<std::string> Hash() const override;
  std::int64_t ItemsCount() const override { return 1; }
  Result<pipeline::MarshaledRecord> Marshal() const override;
  std::unique_ptr<const pipeline::JsonMarshaler> Marshallable() const override;
  std::string ResourceID() const override { return Envelope.Key; }
  std::vector<ValidationError> Validate() const override;

  static const pipeline::RecordDescription& Describe();
  const pipeline::RecordDescription& Description() const override { return Describe(); }
  void* Object() override { return this; }
};

class MappedIERecord final : public DescribedMappedRecord, public Validatable {
 public:
  pipeline::DataRecord Record;
  InstallerEvidenceEnvelope Envelope;

  std::optional<std::string> GetEventType() const override { return Envelope.EventType; }
  // Installer evidence is not digested: the empty text.
  Result<std::string> Hash() const override { return std::string(); }
  // The number of installer evidence items.
  std::int64_t ItemsCount() const override;
  Result<pipeline::MarshaledRecord> Marshal() const override;
  std::unique_ptr<const pipeline::JsonMarshaler> Marshallable() const override;
  std::string ResourceID() const override { return Envelope.Key; }
  std::vector<ValidationError> Validate() const override;

  static const pipeline::RecordDescription& Describe();
  const pipeline::RecordDescription& Description() const override { return Describe(); }
  void* Object() override { return this; }
};

class MappedOSEvidenceRecord final : public DescribedMappedRecord {
 public:
  OperatingSystemEvidenceEnvelope Envelope;

  std::optional<std::string> GetEventType() const override { return Envelope.EventType; }
  Result<std::string> Hash() const override;
  std::int64_t ItemsCount() const override { return 1; }
  Result<pipeline::MarshaledRecord> Marshal() const override;
  std::unique_ptr<const pipeline::JsonMarshaler> Marshallable() const override;
  std::string ResourceID() const override { return Envelope.Key; }

  static const pipeline::RecordDescription& Describe();
  const pipeline::RecordDescription& Description() const override { return Describe(); }
  void* Object() override { return this; }
};

class MappedBusinessServiceRecord final : public DescribedMappedRecord {
 public:
  BusinessServiceEnvelope Envelope;

  std::optional<std::string> GetEventType() const override { return Envelope.EventType; }
  Result<std::string> Hash() const override;
  std::int64_t ItemsCount() const override { return 1; }
  Result<pipeline::MarshaledRecord> Marshal() const override;
  std::unique_ptr<const pipeline::JsonMarshaler> Marshallable() const override;
  std::string ResourceID() const override { return Envelope.Key; }

  static const pipeline::RecordDescription& Describe();
  const pipeline::RecordDescription& Description() const override { return Describe(); }
  void* Object() override { return this; }
};

// The facts of one conversion run, for the manifest.
struct PackageContext {
  std::string SessionUID;  // may be empty
  std::uint32_t OrganizationID = 0;
  std::string DataSourceCaption;
  Timestamp CreatedDate;  // local time with its zone
};

// The package manifest: "metadata", "scope" and "sources" at the top level.
using Manifest = StandardMetadataMockRequestBody;

}  // namespace tally::ingest
