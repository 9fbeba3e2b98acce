// The JSON-Lines sink: drains a stream of output records and writes each as one line of
// compact JSON (HTML characters left as they are) followed by a line feed.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/io.h"
#include "base/result.h"
#include "pipeline/pipeline.h"

namespace tally::pipeline {

class Serializer {
 public:
  virtual ~Serializer() = default;
  // Finishes the output.
  virtual Error End() = 0;
  // Prepares the output.
  virtual Error Start(const MappedSource& source) = 0;
  virtual Error Write(const MappedRecord& record) = 0;
};

using WriterFactory = std::function<Result<std::unique_ptr<io::WriteCloser>>()>;

class JSONLSerializer final : public Serializer {
 public:
  explicit JSONLSerializer(WriterFactory writerFactory)
      : writerFactory_(std::move(writerFactory)) {}

  Error End() override;
  // Opens the output through the writer factory; the source is not used.
  Error Start(const MappedSource& source) override;
  // The record's Marshallable() value as one line, handed to the output in a single write.
  Error Write(const MappedRecord& record) override;

 private:
  std::unique_ptr<io::WriteCloser> w_;
  std::string enc_;  // the line being encoded, reused between records
  WriterFactory writerFactory_;
};

// The task action that drives `serializer` over `in`: the output is opened at the first record
// or at the end of an empty stream (never when cancelled before), and closed whenever it was
// opened; the first failure is the result.
PipeAction Serialize(MappedSource in, std::shared_ptr<Serializer> serializer);

}  // namespace tally::pipeline
