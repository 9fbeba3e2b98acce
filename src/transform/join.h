// The join: a k-way merge of record streams ordered on the same shared keys. For every key that
// occurs in any source it emits the cross product of the runs of records with that key, each
// combination merged field by field into one record of the joined schema.
//
// The joined schema takes every source's fields in source order, each name once (the first
// source that has a name owns it); its Source names the sources joined by ", ".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "pipeline/pipeline.h"
#include "transform/sort_key.h"

namespace tally::transform {

using pipeline::DataDefinition;
using pipeline::OrderedSource;
using pipeline::PipeAction;
using pipeline::RecordChannel;
using pipeline::RecordChannelPtr;
using pipeline::TypedSource;

inline constexpr std::size_t kJoinOutputCapacity = 1000;
inline constexpr std::size_t kFailedJoinCapacity = 10;

struct JoinOutput {
  OrderedSource Joined;
  std::optional<TypedSource> Failed;  // only when failed joins are collected
  PipeAction Task;
};

// With `usePrimary`, keys the first source lacks are failed joins: sent to the "FailedJoin"
// stream, or dropped when `ignoreFailed`.
Result<JoinOutput> joinCore(const tally::Context& ctx, const std::vector<std::string>& keys,
                            bool usePrimary, bool ignoreFailed,
                            const std::vector<OrderedSource>& sources);

// For each field of a source's schema: its position in the joined schema, or -1 when another
// source already owns the name.
using indexMapping = std::vector<int>;

// Extends `base` with `extra`'s fields whose names it lacks; never fails.
indexMapping appendDataDefinition(DataDefinition& base, const DataDefinition& extra);

// Copies `src`'s present values into `dest` at the mapped positions; absent never overwrites.
void mergeDataRecord(DataRecord& dest, const DataRecord& src, const indexMapping& mapping);

struct joinerSourceInfo {
  pipeline::DefinitionPtr Definition;
  RecordChannelPtr Channel;
  std::shared_ptr<const sortKeyGen> KeyGen;
  indexMapping IndexMapping;
  bool IsPrimary = false;
};

// Reads one source run by run (a run: consecutive records with equal keys).
class channelReader {
 public:
  explicit channelReader(joinerSourceInfo source)
      : Source(std::move(source)),
        Input(std::make_unique<BatchReceiver<DataRecord>>(*Source.Channel)) {}

  // Moves to the next run. The take from the source does not watch cancellation: every
  // producer closes its queue on every way out.
  Error ReadNext();

  joinerSourceInfo Source;
  std::unique_ptr<BatchReceiver<DataRecord>> Input;  // takes records from Source.Channel
  std::optional<DataRecord> NextRecord;
  std::optional<std::string> NextKey;
  std::vector<DataRecord> CurrentRecord;
  std::optional<std::string> CurrentKey;
  bool Eos = false;
};

// Reads every reader's first run and drops the readers of empty sources.
Error prepareReaderArray(std::vector<channelReader*>& readers);

// Advances the readers at or before `after` and returns the one with the smallest key beyond it
// (the earliest reader wins a tie), or nullptr.
Result<channelReader*> getNextMin(const std::vector<channelReader*>& readers,
                                  const std::optional<std::string>& after);

// Emits the cross product of the current runs of readers[first..] merged into `record`. Gives
// up, without error, when `ctx` is cancelled first; then returns false.
bool mergeStack(const tally::Context& ctx, const std::vector<channelReader*>& readers,
                std::size_t first, DataRecord record, BatchSender<DataRecord>& target);

}  // namespace tally::transform
