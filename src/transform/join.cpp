/*
 * Implements the k-way join. joinCore validates each source's keys, builds a key generator per
 * source and a mapping of its fields into one joined schema, and stores the readers in a joinState
 * shared with the task. The task reads each source run by run, repeatedly takes the smallest
 * current key through getNextMin, and collects every reader holding that key. mergeStack then
 * emits the cross product of their runs as joined records. With usePrimary, keys the first source
 * lacks are rerouted to the failed stream or dropped.
 */
#include "transform/join.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log/logger.h"
#include "pipeline/tracing.h"

namespace tally::transform {

using pipeline::DefinitionPtr;
using pipeline::PipeContext;
using pipeline::Trace;
using pipeline::TracerCloser;

// BaseType comes from the first schema that has one. As an example, base fields [id, x] with extra
// fields [id, y] give the mapping [-1, 2]: id is already owned, and y is appended at position 2.
indexMapping appendDataDefinition(DataDefinition& base, const DataDefinition& extra) {
  if (base.BaseType.empty()) base.BaseType = extra.BaseType;
  base.Source =
      base.Source.empty() ? extra.Source : fmt::format("{}, {}", base.Source, extra.Source);
  indexMapping mapping(extra.Fields.size(), -1);
  for (std::size_t i = 0; i < extra.Fields.size(); ++i) {
    if (base.GetFieldIndex(extra.Fields[i].Name) >= 0) continue;
    mapping[i] = base.ExtendIx(extra.Fields[i]);
  }
  return mapping;
}

void mergeDataRecord(DataRecord& dest, const DataRecord& src, const indexMapping& mapping) {
  // Only the shorter of the mapping and the record's values is walked, so joined fields past a
  // short record stay as they were.
  std::size_t n = std::min(mapping.size(), src.Values.size());
  for (std::size_t i = 0; i < n; ++i) {
    int p = mapping[i];
    if (p < 0 || src.Values.KindAt(i) == pipeline::ValueKind::Absent) continue;
    dest.Values.Set(static_cast<std::size_t>(p), src.Values.At(i));
  }
}

// A run starts with the record buffered by the previous call, then takes records until a different
// key arrives, which is buffered, or the source ends. Keys A, A, B give the run [A, A] with B
// buffered.
Error channelReader::ReadNext() {
  CurrentRecord.clear();
  CurrentKey.reset();
  if (NextRecord) {
    CurrentRecord.push_back(std::move(*NextRecord));
    CurrentKey = std::move(NextKey);
    NextRecord.reset();
    NextKey.reset();
  }
  while (!Eos) {
    std::optional<DataRecord> record = Input->ReceiveBlocking();
    if (!record) {
      Eos = true;
      break;
    }
    Result<std::string> key = Source.KeyGen->GetSortKey(*record);
    if (!key.ok()) return key.error();
    if (CurrentKey && *key != *CurrentKey) {
      NextRecord = std::move(record);
      NextKey = std::move(*key);
      break;
    }
    if (!CurrentKey) CurrentKey = std::move(*key);
    CurrentRecord.push_back(std::move(*record));
  }
  // Once the source is exhausted and nothing was buffered, CurrentKey stays unset, which callers
  // treat as an empty reader.
  if (CurrentRecord.empty()) CurrentKey.reset();
  return Error();
}

// Readers that already hold a run are kept without reading; a reader still without a key after
// reading has an empty source and is removed.
Error prepareReaderArray(std::vector<channelReader*>& readers) {
  std::vector<channelReader*> kept;
  for (channelReader* r : readers) {
    if (!r->CurrentKey) TALLY_TRY(r->ReadNext());
    if (r->CurrentKey) kept.push_back(r);
  }
  readers = std::move(kept);
  return Error();
}

Result<channelReader*> getNextMin(const std::vector<channelReader*>& readers,
                                  const std::optional<std::string>& after) {
  channelReader* best = nullptr;
  for (channelReader* r : readers) {
    if (!r->Eos && !r->CurrentKey) TALLY_TRY(r->ReadNext());
    if (!r->Eos && after && r->CurrentKey && *r->CurrentKey <= *after) TALLY_TRY(r->ReadNext());
    if (!r->CurrentKey) continue;
    if (after && *r->CurrentKey <= *after) continue;
    if (!best || *r->CurrentKey < *best->CurrentKey) best = r;
  }
  return best;
}

// Single-record runs are folded in place first, so recursion grows only with multi-record runs.
// Runs of sizes 1, 2 and 3 give 2 × 3 = 6 records.
bool mergeStack(const tally::Context& ctx, const std::vector<channelReader*>& readers,
                std::size_t first, DataRecord record, BatchSender<DataRecord>& target) {
  // One record per source merges in place; only a run of several forks the record.
  while (first < readers.size() && readers[first]->CurrentRecord.size() == 1) {
    const channelReader* r = readers[first];
    mergeDataRecord(record, r->CurrentRecord.front(), r->Source.IndexMapping);
    ++first;
  }
  // Send reports cancellation with true, so its negation is the success flag.
  if (first == readers.size()) return !target.Send(ctx, std::move(record));
  const channelReader* r = readers[first];
  for (const DataRecord& src : r->CurrentRecord) {
    // Each record of this run starts its own record from the values merged so far, so the
    // combinations stay separate.
    DataRecord copy(record.Schema, record.Values);
    mergeDataRecord(copy, src, r->Source.IndexMapping);
    if (!mergeStack(ctx, readers, first + 1, std::move(copy), target)) return false;
  }
  return true;
}

namespace {

// Shared between joinCore and the task it returns. readers is filled only in joinCore, so the
// pointers runJoin takes into it stay valid.
struct joinState {
  std::vector<channelReader> readers;
  DefinitionPtr joined;
  std::vector<int> keyPositions;
  bool usePrimary = false;
  bool ignoreFailed = true;
  RecordChannelPtr out;
  RecordChannelPtr failed;
};

Error runJoin(joinState& st, PipeContext& pc) {
  // The closers are declared first, so they are destroyed last, after the senders and hooks, on
  // every return.
  ChannelCloser<DataRecord> closeOut(*st.out);
  std::optional<ChannelCloser<DataRecord>> closeFailed;
  if (st.failed) closeFailed.emplace(*st.failed);
  pc.Tracing->SetTrace([&](Trace& t) { t.AddAnnotation("Sources", st.joined->Source); });

  BatchSender<DataRecord> out(*st.out);
  std::optional<BatchSender<DataRecord>> failed;
  if (st.failed) failed.emplace(*st.failed);
  // Whatever was joined goes out before the join waits for more input.
  auto flush = [&]() -> Error {
    TALLY_TRY(out.Flush(pc.Ctx));
    return failed ? failed->Flush(pc.Ctx) : Error();
  };
  std::vector<channelReader*> readers;
  for (channelReader& r : st.readers) {
    r.Input->OnWait(flush);
    readers.push_back(&r);
  }
  // The hooks refer to this frame: none may outlive it.
  struct DropHooks {
    std::vector<channelReader>& readers;
    ~DropHooks() {
      for (channelReader& r : readers) r.Input->OnWait(nullptr);
    }
  } dropHooks{st.readers};
  TALLY_TRY(prepareReaderArray(readers));
  Result<channelReader*> chosen = getNextMin(readers, std::nullopt);
  if (!chosen.ok()) return chosen.error();
  // No source has any record: the queues are closed on return and no sub-trace is opened.
  if (!*chosen) return Error();

  std::shared_ptr<TracerCloser> sub = pc.Tracing->SubTrace("StreamJoin-Stream");
  log::Debug(pc.Ctx, "msg", "Join process started", "Source", st.joined->Source);
  struct Finally {
    TracerCloser& sub;
    const tally::Context& ctx;
    ~Finally() {
      log::Debug(ctx, "msg", "All source channels have been read and are now finished");
      sub.Close();
    }
  } finally{*sub, pc.Ctx};

  std::vector<channelReader*> collected;
  while (*chosen) {
    if (pc.Ctx.Cancelled()) break;
    channelReader* lead = *chosen;
    std::string key = *lead->CurrentKey;

    // One slot per joined field. The key fields are filled from the lead run, so they are set even
    // when the source that owns those names has no run at this key.
    DataRecord record(st.joined, ValueList(static_cast<std::size_t>(st.joined->NumFields())));
    std::vector<FieldValue> keyValues =
        lead->Source.KeyGen->GetUnderlyingKeyValues(lead->CurrentRecord.front());
    for (std::size_t i = 0; i < keyValues.size() && i < st.keyPositions.size(); ++i) {
      record.Values.Set(static_cast<std::size_t>(st.keyPositions[i]), std::move(keyValues[i]));
    }

    collected.clear();
    bool anyPrimary = false;
    for (channelReader* r : readers) {
      if (r->CurrentKey && *r->CurrentKey == key) {
        collected.push_back(r);
        anyPrimary = anyPrimary || r->Source.IsPrimary;
      }
    }

    BatchSender<DataRecord>* target = &out;
    // A key missing from the primary source goes to the failed stream, if there is one. With
    // sources a, b, c and the key only in b and c, the record's Source reads "b, c".
    if (st.usePrimary && !anyPrimary) {
      target = failed ? &*failed : nullptr;  // none when failed joins are ignored
      if (target) {
        // Each failed record gets its own schema copy, so the shared joined schema keeps its
        // Source.
        auto schema = std::make_shared<DataDefinition>(*st.joined);
        std::vector<std::string> names;
        for (channelReader* r : collected) names.push_back(r->Source.Definition->Source);
        schema->Source = fmt::format("{}", fmt::join(names, ", "));
        record.Schema = std::move(schema);
      }
    }
    // mergeStack returns false only when a send was cancelled; the loop then stops without error.
    if (target && !mergeStack(pc.Ctx, collected, 0, std::move(record), *target)) break;

    chosen = getNextMin(readers, key);
    if (!chosen.ok()) return chosen.error();
  }
  (void)flush();  // cancelled: the cause is reported by whoever cancelled
  return Error();
}

}  // namespace

// Each source must pass the key check and resolve every key; the first failure aborts the whole
// join. Field ownership follows source order.
Result<JoinOutput> joinCore(const tally::Context& ctx, const std::vector<std::string>& keys,
                            bool usePrimary, bool ignoreFailed,
                            const std::vector<OrderedSource>& sources) {
  auto st = std::make_shared<joinState>();
  st->usePrimary = usePrimary;
  st->ignoreFailed = ignoreFailed;
  // The failed stream exists only when failed joins are kept.
  if (!ignoreFailed) st->failed = std::make_shared<RecordChannel>(kFailedJoinCapacity);

  auto joined = std::make_shared<DataDefinition>();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const OrderedSource& src = sources[i];
    if (Error err = isKeySequenceValid(src.Keys, keys)) {
      return Wrapf(err, "invalid Join configuration for source '{}'", src.Schema->Source);
    }
    Result<std::vector<const FieldDefinition*>> fields = src.Schema->SelectFields(keys);
    // failure holds the selection error or, failing that, the key generator's error, so both get
    // the same message.
    Error failure = fields.error();
    std::optional<Result<sortKeyGen>> gen;
    if (!failure) {
      gen.emplace(createSortKeyGen(src.Schema, *fields));
      failure = gen->error();
    }
    if (failure) {
      return Errorf("failed to resolve SharedJoinKeys in channel from {}: {}", src.Schema->Source,
                    failure);
    }
    joinerSourceInfo info;
    info.Definition = src.Schema;
    info.Channel = src.Input;
    // Reached only when both the selection and the generator succeeded.
    info.KeyGen = std::make_shared<const sortKeyGen>(std::move(gen->value()));
    info.IndexMapping = appendDataDefinition(*joined, *src.Schema);
    info.IsPrimary = usePrimary && i == 0;
    st->readers.emplace_back(std::move(info));
  }
  log::Debug(ctx, "msg",
             fmt::format("Join configured with SharedJoinKeys '[{}]' with {} source channels",
                         fmt::join(keys, " "), sources.size()));

  st->out = std::make_shared<RecordChannel>(kJoinOutputCapacity);
  // Key positions are looked up after all sources are appended, in the joined schema.
  Result<DataDefinition::Selection> keyFields = joined->SelectFieldWithIndex(keys);
  if (!keyFields.ok()) return keyFields.error();
  st->keyPositions = keyFields->positions;
  st->joined = joined;

  JoinOutput result{pipeline::NewOrderedSource(st->out, joined, "Join", keys), std::nullopt,
                    nullptr};
  if (st->failed) result.Failed = pipeline::NewTypedSource(st->failed, joined, "FailedJoin");
  result.Task = [st](PipeContext& pc) -> Error { return runJoin(*st, pc); };
  return result;
}

}  // namespace tally::transform
