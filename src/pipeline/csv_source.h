// The CSV source: turns one CSV file into a stream of records of text values.
//
// CreateCSVReader reads the header once, on the building thread, to make the stream's schema
// (`csvrow`, then one field per header cell); the task it returns opens the file again when the
// pipeline runs and sends one record per data row.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "pipeline/pipeline.h"

namespace tally::pipeline {

// Access to one input file.
class ReaderFactory {
 public:
  virtual ~ReaderFactory() = default;
  // A description of the input for messages and the schema's Source (the file name).
  virtual std::string GetDescriptor() const = 0;
  // Opens the input from its beginning; every call delivers the whole file again.
  virtual Result<std::unique_ptr<io::ReadCloser>> OpenReader(const tally::Context& ctx) = 0;
};

using ReaderFactoryPtr = std::shared_ptr<ReaderFactory>;

// What a source factory makes: the stream and the task action that fills it. Either may be
// absent, which the builder takes as "source not available".
struct SourceCreation {
  std::optional<TypedSource> Source;
  PipeAction Action;
};

// A factory of source streams. (The stream interface of the runtime is PipeSource; this one
// makes streams from files.)
class SourceFactory {
 public:
  virtual ~SourceFactory() = default;
  virtual Result<SourceCreation> CreateFromReader(const tally::Context& ctx,
                                                  const ReaderFactoryPtr& factory) = 0;
};

// The failure of a source factory asked to read a member that does not exist; the builder
// then reports the source as unavailable instead of failing.
Error MemberMissingError(std::string message);

// Fails with "failed to open CSV Reader <descriptor>" or "Failed to read header row in CSV
// <descriptor>", each wrapping its cause. The task keeps `ctx` for its own opening.
Result<SourceCreation> CreateCSVReader(const tally::Context& ctx, const ReaderFactoryPtr& factory);

class CSVSource final : public SourceFactory {
 public:
  Result<SourceCreation> CreateFromReader(const tally::Context& ctx,
                                          const ReaderFactoryPtr& factory) override {
    return CreateCSVReader(ctx, factory);
  }
};

// The name of the row-number field that leads every CSV schema.
inline constexpr const char* kCsvRowField = "csvrow";

}  // namespace tally::pipeline
