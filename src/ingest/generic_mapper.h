// The generic mapper: turns one joined record of a root table into one output record by
// matching source fields to record fields by name and converting each text to the field's type.
//
// All name matching, kind decisions and converter choices happen once, when the mapper is built
// for a root table from the joined schema and the record types' field descriptions; applying it
// only runs the prepared steps, each of which remembers the position of its source slot.
//
// Mapping is lenient: a value that does not convert leaves its field unset and the record is
// still produced. Rejecting bad data is the validation stage's job.
//
// Built mappers are immutable and shared by all mapping workers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ingest/mapped_records.h"
#include "ingest/table_model.h"
#include "pipeline/data_record.h"
#include "pipeline/pipeline.h"
#include "pipeline/record_description.h"

namespace tally::ingest {

// One prepared action: sets one field of a destination object from one slot of a source record.
class fieldStep {
 public:
  virtual ~fieldStep() = default;
  // `dest` is an object of the destination type the step was built for. The result says why
  // nothing was set; every caller ignores it, because mapping is lenient by design.
  virtual Error Apply(void* dest, const pipeline::DataRecord& src) const = 0;
};

using fieldStepPtr = std::shared_ptr<const fieldStep>;

class GenericMapper {
 public:
  // One step per source field that has a destination field of the same name, in the order of
  // the source schema's fields.
  std::vector<fieldStepPtr> Mappings;

  // Runs every step on `dest` (an object of the destination type) and returns it.
  void* MapInto(const pipeline::DataRecord& src, void* dest) const;

  template <pipeline::DescribedRecord T>
  T& MapInto(const pipeline::DataRecord& src, T& dest) const {
    MapInto(src, static_cast<void*>(&dest));
    return dest;
  }
};

// Builds the steps for destinations of `destination`'s type (a record type, possibly behind
// levels of optional reference, or a plain value such as a text) from the schema `def`.
Result<GenericMapper> BuildGenericMapper(const pipeline::TypeDescription* destination,
                                         const pipeline::DataDefinition& def);

template <typename T>
Result<GenericMapper> BuildGenericMapper(const pipeline::DataDefinition& def) {
  return BuildGenericMapper(pipeline::TypeOf<T>(), def);
}

// The accessors of one mapped record type.
struct envelopeHandler {
  // Sets the envelope's Key.
  std::function<void(DescribedMappedRecord&, std::string_view)> keySetter;
  // The envelope's record, made present when it is optional: the object the steps fill.
  std::function<void*(DescribedMappedRecord&)> mappedValue;
  // Stores the source record in the mapped record's `Record` member; only for types that have
  // one.
  std::function<void(DescribedMappedRecord&, const pipeline::DataRecord&)> recordSetter;
  // The type of the envelope's record (after looking through optional references).
  const pipeline::TypeDescription* valueType = nullptr;
};

// Fails with "some needed fields were missing in envelope template" when `m` lacks an envelope
// with a member named exactly `recordFieldName` and a member `Key`.
Result<envelopeHandler> buildEnvelopeHandler(pipeline::MappedRecord& m,
                                             const std::string& recordFieldName);

class EnvelopedGenericMapper final : public pipeline::Mapper {
 public:
  GenericMapper Generic;
  EnvelopeFactoryFn EnvelopeFactory;
  envelopeHandler EnvHandler;
  pipeline::RecordGetter KeyGetter;

  // A new mapped record from the factory, its record filled from `record`, its key set from the
  // key column, and (for the kinds that keep it) `record` itself stored. Never fails.
  pipeline::MappedRecordPtr Map(const pipeline::DataRecord& record) const override;
  // Runs the steps on `dest`, the envelope's record.
  void* MapInto(const pipeline::DataRecord& src, void* dest) const {
    return Generic.MapInto(src, dest);
  }
};

// Builds the mapper of one root table: `recordFieldName` is the envelope member that holds the
// record (the root table's name), `keyColumn` the table's key column, `joined` the schema of the
// records it will map.
Result<std::shared_ptr<EnvelopedGenericMapper>> BuildEnvelopedGenericMapper(
    EnvelopeFactoryFn factory, const std::string& recordFieldName, const std::string& keyColumn,
    const pipeline::DataDefinition& joined);

// Strict base-10 integers: an optional sign, then one or more ASCII digits and nothing else,
// within the range of the type.
std::optional<std::int32_t> ParseInt32(std::string_view text);
std::optional<std::int64_t> ParseInt64(std::string_view text);

}  // namespace tally::ingest
