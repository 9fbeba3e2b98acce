// The pipeline runtime: named streams over bounded queues, output records, and the pipeline
// that collects tasks, keeps a registry of which stream was produced and which consumed, and
// runs every task on its own thread under one RecoverableErrorGroup.
//
// Building happens on one thread; nothing runs until WaitForPipeline. Assembly mistakes
// (a stream registered twice, consumed twice, or consumed without a producer) are programming
// errors and raise PipelineAssemblyError.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"
#include "pipeline/data_record.h"
#include "pipeline/json_writer.h"
#include "pipeline/task_group.h"
#include "pipeline/tracing.h"

namespace tally::pipeline {

// A problem in assembling a pipeline, raised while building and reported at the command's
// recovery point. Carries the error, so wrapped causes stay inspectable.
class PipelineAssemblyError : public std::runtime_error {
 public:
  explicit PipelineAssemblyError(tally::Error err)
      : std::runtime_error(err.Message()), err_(std::move(err)) {}
  const tally::Error& error() const { return err_; }

 private:
  tally::Error err_;
};

// A random (version 4) UUID in its 36-character lower-case form. A failing random source
// raises std::runtime_error carrying its error.
std::string NewUuid();

// Queue capacities of the stages.
inline constexpr std::size_t kCsvSourceCapacity = 1000;

// Stream identity: the kind of stage that made it and a unique id.
struct PipeChannel {
  std::string Pipename;
  std::string Id;
};

// What every stream offers to the registry.
class PipeSource {
 public:
  virtual ~PipeSource() = default;
  virtual std::string GetId() const = 0;
  virtual std::string GetPipename() const = 0;
  virtual std::string GetSourceInfo() const = 0;
};

using RecordChannel = Channel<DataRecord>;
using RecordChannelPtr = std::shared_ptr<RecordChannel>;
// A record queue that delivers its records in ascending order of some keys.
using SortedDataRecordChannel = RecordChannel;

// ---- output records ----

// The name of a serialisation format ("json").
using EncodingFormat = std::string;

struct MarshaledRecord {
  std::string bytes;
  EncodingFormat format;
};

// An output record: what the mapping stage produces and the sink writes.
class MappedRecord {
 public:
  virtual ~MappedRecord() = default;
  virtual std::optional<std::string> GetEventType() const = 0;
  virtual Result<std::string> Hash() const = 0;
  virtual std::int64_t ItemsCount() const = 0;
  virtual Result<MarshaledRecord> Marshal() const = 0;
  // The value the JSON-Lines sink writes for this record.
  virtual std::unique_ptr<const JsonMarshaler> Marshallable() const = 0;
  virtual std::string ResourceID() const = 0;
};

using MappedRecordPtr = std::unique_ptr<MappedRecord>;
using MappedRecordChannel = Channel<MappedRecordPtr>;
using MappedRecordChannelPtr = std::shared_ptr<MappedRecordChannel>;

// Turns records into output records. Called from many workers at once.
class Mapper {
 public:
  virtual ~Mapper() = default;
  virtual MappedRecordPtr Map(const DataRecord& record) const = 0;
};

// ---- streams ----

class TypedSource : public PipeSource, public PipeChannel {
 public:
  RecordChannelPtr Input;
  DefinitionPtr Schema;

  std::string GetId() const override { return Id; }
  std::string GetPipename() const override { return Pipename; }
  std::string GetSourceInfo() const override { return Schema ? Schema->Source : std::string(); }
};

class OrderedSource : public PipeSource, public PipeChannel {
 public:
  RecordChannelPtr Input;  // a SortedDataRecordChannel
  DefinitionPtr Schema;
  std::vector<std::string> Keys;  // the sort order

  std::string GetId() const override { return Id; }
  std::string GetPipename() const override { return Pipename; }
  std::string GetSourceInfo() const override { return Schema ? Schema->Source : std::string(); }
  // The same stream seen as unordered; same identity, so consuming it consumes this one.
  TypedSource IgnoreOrder() const;
};

class MappedSource : public PipeSource, public PipeChannel {
 public:
  MappedRecordChannelPtr Input;
  std::string Source;

  std::string GetId() const override { return Id; }
  std::string GetPipename() const override { return Pipename; }
  std::string GetSourceInfo() const override { return Source; }
};

// Each constructor takes a queue its caller made and draws a fresh id.
TypedSource NewTypedSource(RecordChannelPtr input, DefinitionPtr schema, std::string pipename);
OrderedSource NewOrderedSource(RecordChannelPtr input, DefinitionPtr schema, std::string pipename,
                               std::vector<std::string> keys);
MappedSource NewMappedSource(MappedRecordChannelPtr input, std::string source,
                             std::string pipename);

// ---- the pipeline ----

struct PipeContext {
  tally::Context Ctx;  // carries the logger with "pipe" = the task's name bound
  std::shared_ptr<Tracer> Tracing;  // the task's own sub-trace
};

using PipeAction = std::function<tally::Error(PipeContext&)>;

struct PipelineTask {
  std::string Name;
  PipeAction Action;
};

struct SourceEntry {
  PipeChannel Src;       // identity of the registered stream
  std::string SourceInfo;
  bool Consumed = false;
};

class Pipeline {
 public:
  // A pipeline whose Context is the error group's context over `parent`. Build and run it with
  // that same context.
  static std::shared_ptr<Pipeline> NewPipeline(const tally::Context& parent, std::string name);

  tally::Context Context;
  std::string Name;
  std::shared_ptr<RecoverableErrorGroup> Group;
  std::vector<PipelineTask> Tasks;
  std::unordered_map<std::string, SourceEntry> Sources;

  void AddTask(std::string name, PipeAction action);
  // Registers `src` as produced and not consumed; a known id raises PipelineAssemblyError.
  void ProducedSource(const PipeSource& src);
  // Marks `src` as consumed; an unknown or already consumed id raises PipelineAssemblyError.
  void ConsumedSource(const PipeSource& src);

  // Refuses a pipeline with an unconsumed stream ("The following errors were detected in the
  // pipeline: ..."), else runs every task on its own thread and returns the first failure.
  tally::Error WaitForPipeline(const tally::Context& ctx);

 private:
  explicit Pipeline(tally::Context ctx) : Context(std::move(ctx)) {}
  std::vector<std::string> order_;  // registration order, for stable messages
  bool started_ = false;
};

}  // namespace tally::pipeline
