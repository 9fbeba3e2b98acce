/*
 * Builds the grouping stage. GroupRecords checks that the source is ordered on the group column
 * and derives a two-field schema: the column, then a nested list holding the source's records. It
 * passes groupCore a key generator for that column and a builder that turns one run of records
 * into one output record. groupCore returns a queue and a task that reads records in batches,
 * starts a new run whenever the sort key changes, and sends the record built for each finished run
 * downstream.
 */
#include "transform/group.h"

#include <fmt/format.h>

#include "pipeline/tracing.h"

namespace tally::transform {

using pipeline::DataDefinition;
using pipeline::DefinitionPtr;
using pipeline::PipeContext;
using pipeline::RecordChannel;
using pipeline::Trace;
using pipeline::TracerCloser;

// Both failure paths use the same message prefix, so the cause after the colon is the only way to
// tell an unknown field from a key generator failure.
Result<sortKeyGen> getKeyGen(const tally::Context& ctx, const DefinitionPtr& schema,
                             const std::vector<std::string>& keys) {
  (void)ctx;  // kept for symmetry with the stages that call it; nothing is logged here
  Result<std::vector<const FieldDefinition*>> fields = schema->SelectFields(keys);
  if (!fields.ok()) {
    return Errorf("failed to resolve SharedJoinKeys in channel from {}: {}", schema->Source,
                  fields.error());
  }
  Result<sortKeyGen> gen = createSortKeyGen(schema, *fields);
  if (!gen.ok()) {
    return Errorf("failed to resolve SharedJoinKeys in channel from {}: {}", schema->Source,
                  gen.error());
  }
  return gen;
}

groupCoreOutput groupCore(const tally::Context& ctx, RecordChannelPtr input,
                          std::shared_ptr<const sortKeyGen> keyGen, runBuilder builder) {
  (void)ctx;
  auto out = std::make_shared<RecordChannel>(kGroupOutputCapacity);
  PipeAction task = [input, out, keyGen, builder](PipeContext& pc) -> Error {
    ChannelCloser<DataRecord> closer(*out);
    BatchSender<DataRecord> sender(*out);
    BatchReceiver<DataRecord> receiver(*input);
    // Before the receiver blocks for more input, it flushes the partial output batch, so groups
    // already built are not held back behind a slow upstream.
    receiver.OnWait([&] { return sender.Flush(pc.Ctx); });
    Result<std::optional<DataRecord>> next = receiver.Receive(pc.Ctx);
    if (!next.ok()) return next.error();
    // An empty input ends the task without error and without opening the sub-trace.
    if (!next->has_value()) return Error();

    std::shared_ptr<TracerCloser> sub = pc.Tracing->SubTrace(pc.Tracing->Name() + "-Stream");
    // Closes the sub-trace on every return below, including key generator and builder errors.
    struct CloseSub {
      TracerCloser& t;
      ~CloseSub() { t.Close(); }
    } closeSub{*sub};

    std::vector<DataRecord> run;
    std::string runKey, key;
    // read starts at 1 because the first record was already taken above; emitted counts the runs
    // that were sent.
    std::int64_t read = 1, emitted = 0;
    // Sends the current run; true when the pipeline was cancelled first.
    auto emit = [&](Error& err) -> bool {
      Result<DataRecord> grouped = builder(run);
      if (!grouped.ok()) {
        err = grouped.error();
        return true;
      }
      if (sender.Send(pc.Ctx, std::move(*grouped))) return true;
      ++emitted;
      run.clear();
      return false;
    };

    std::optional<DataRecord> record = std::move(*next);
    while (record) {
      TALLY_TRY(keyGen->appendSortKey(*record, key));
      // A key change closes the current run. With keys A, A, B, the two A records are emitted as
      // one grouped record before B starts a new run.
      if (!run.empty() && key != runKey) {
        Error err;
        if (emit(err)) return err;
      }
      run.push_back(std::move(*record));
      // The swap leaves the current key in runKey for the next comparison.
      std::swap(runKey, key);

      next = receiver.Receive(pc.Ctx);
      if (!next.ok()) return next.error();
      record = std::move(*next);
      if (record) ++read;
    }
    // The last run has no following key to close it, so it is emitted here.
    if (!run.empty()) {
      Error err;
      if (emit(err)) return err;
    }
    // When the final flush is cancelled, the task returns before recording the trace metadata.
    if (sender.Flush(pc.Ctx)) return Error();
    sub->SetTrace([&](Trace& t) {
      t.AddInt64Metadata("RecordsProcessed", read);
      t.AddInt64Metadata("GroupedOutput", emitted);
    });
    return Error();
  };
  return groupCoreOutput{out, std::move(task)};
}

Result<GroupOutput> GroupRecords(const tally::Context& ctx, const OrderedSource& source,
                                 const std::string& groupColumn, const std::string& newField) {
  const DefinitionPtr& schema = source.Schema;
  // Runs form only from consecutive equal keys, so the source's ordering must suit the group
  // column.
  if (Error err = isKeySequenceValid(source.Keys, {groupColumn})) {
    return Wrap(err, "invalid GroupRecords configuration");
  }
  std::optional<FieldDefinition> column = schema->GetField(groupColumn);
  if (!column) {
    return Errorf("field {} was not found in definition '{}' for GroupRecords", groupColumn,
                  schema->Source);
  }

  // The grouped schema keeps the source name, copies the column's type, and nests a clone of the
  // whole source schema under newField.
  auto grouped = std::make_shared<DataDefinition>();
  grouped->Source = schema->Source;
  grouped->Fields.push_back(FieldDefinition{groupColumn, column->Type, nullptr});
  grouped->Fields.push_back(FieldDefinition{newField, pipeline::FieldTypeNested,
                                            std::make_shared<DataDefinition>(schema->Clone())});
  DefinitionPtr groupedSchema = grouped;

  Result<int> position = schema->FindIndex(groupColumn);
  if (!position.ok()) return position.error();
  const std::size_t pos = static_cast<std::size_t>(*position);

  Result<sortKeyGen> gen = getKeyGen(ctx, schema, {groupColumn});
  if (!gen.ok()) return gen.error();

  // emit is called only with a non-empty run, so front() has a record; a first record with fewer
  // than pos+1 values yields a default FieldValue as the key.
  runBuilder builder = [groupedSchema, pos](std::vector<DataRecord>& run) -> Result<DataRecord> {
    const DataRecord& first = run.front();
    FieldValue key = pos < first.Values.size() ? first.Values.At(pos) : FieldValue();
    return DataRecord(groupedSchema, ValueList{std::move(key), FieldValue::List(std::move(run))});
  };
  groupCoreOutput core =
      groupCore(ctx, source.Input, std::make_shared<const sortKeyGen>(std::move(*gen)), builder);

  GroupOutput result{pipeline::NewOrderedSource(core.Output, groupedSchema, "Group", {groupColumn}),
                     nullptr};
  // Annotates the stage trace with the source name, then runs the grouping loop.
  result.Task = [task = std::move(core.Task),
                 sourceName = schema->Source](PipeContext& pc) -> Error {
    pc.Tracing->SetTrace([&](Trace& t) { t.AddAnnotation("Source", sourceName); });
    return task(pc);
  };
  return result;
}

}  // namespace tally::transform
