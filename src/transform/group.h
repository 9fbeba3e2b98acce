// Grouping: folds a stream ordered on a column into one record per run of equal keys, holding
// the column's value and the run's records as a nested list. Child tables are grouped on their
// parent's key this way before they are joined to the parent.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "pipeline/pipeline.h"
#include "transform/sort_key.h"

namespace tally::transform {

using pipeline::OrderedSource;
using pipeline::PipeAction;
using pipeline::RecordChannelPtr;

inline constexpr std::size_t kGroupOutputCapacity = 1000;

struct GroupOutput {
  OrderedSource Source;
  PipeAction Task;
};

// The "Group" stream (schema: the column as the caller named it, then `newField`, a nested list
// of records of the source's schema), ordered on the column, and its task.
Result<GroupOutput> GroupRecords(const tally::Context& ctx, const OrderedSource& source,
                                 const std::string& groupColumn, const std::string& newField);

// A key generator over `keys` of `schema`; fails with "failed to resolve SharedJoinKeys in
// channel from <source>: <cause>".
Result<sortKeyGen> getKeyGen(const tally::Context& ctx, const pipeline::DefinitionPtr& schema,
                             const std::vector<std::string>& keys);

// Builds the output record of one run (the run's records, in arrival order).
using runBuilder = std::function<Result<DataRecord>(std::vector<DataRecord>& run)>;

struct groupCoreOutput {
  RecordChannelPtr Output;
  PipeAction Task;
};

// The run-folding loop over `input`: runs are decided by the key of `keyGen`.
groupCoreOutput groupCore(const tally::Context& ctx, RecordChannelPtr input,
                          std::shared_ptr<const sortKeyGen> keyGen, runBuilder builder);

}  // namespace tally::transform
