// The mapping stage: turns schema-described records into output records on a pool of worker
// threads. The first record is mapped alone and leaves first; after it, records leave in the
// order the workers finish them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "pipeline/pipeline.h"

namespace tally::transform {

using pipeline::MappedSource;
using pipeline::Mapper;
using pipeline::PipeAction;
using pipeline::TypedSource;

struct ActualizeOutput {
  MappedSource Source;
  PipeAction Task;
};

// Called with the ItemsCount() of every mapped record, from many workers at once.
using countCallback = std::function<void(std::int64_t)>;

// Worker threads for a queue size: (queue size + 1) / 2, but never more than the machine's
// cores and never fewer than one. Every worker is an OS thread, and hundreds of them per table
// would only exhaust thread limits and contend for the same cores.
int actualizeWorkers(std::int64_t queueSize, unsigned cores);

// The "Actualize" stream (Source: the input schema's Source) over a queue of `queueSize` mapped
// records, and the task that fills it. Never fails. A queue size below 1 counts as 1.
Result<ActualizeOutput> Actualize(const tally::Context& ctx, const TypedSource& source,
                                  std::shared_ptr<const Mapper> mapper, std::int64_t queueSize,
                                  countCallback count);

}  // namespace tally::transform
