/*
 * Implements the transforming builder steps. Each step calls the matching stage constructor with
 * the builder's context and raises on a returned error through RaiseIfFailed. It then registers
 * the stage's task along with its produced and consumed streams, and returns the new stream for
 * the next step.
 */
#include "transform/pipeline_builder.h"

#include <fmt/format.h>

namespace tally::transform {

namespace {
constexpr std::int64_t kActualizeQueueSize = 1000;
}  // namespace

OrderedSource BasicPipelineBuilder::Sort(const TypedSource& input,
                                         const std::vector<std::string>& keys) {
  // Without a sort configuration there is no record limit or pool to sort with, so assembly stops
  // here.
  if (!SortPipeConifg) throw std::logic_error("the builder has no sort configuration");
  Result<SortOutput> sorted = SortPipeConifg->Sort(Context, input, keys);
  RaiseIfFailed(sorted.error());
  AddStage(fmt::format("Sort:{}", sorted->Source.Schema->Source), std::move(sorted->Task),
           {{Registration::Produced, &sorted->Source}, {Registration::Consumed, &input}});
  return sorted->Source;
}

OrderedSource BasicPipelineBuilder::GroupRecords(const OrderedSource& input,
                                                 const std::string& groupColumn,
                                                 const std::string& newField) {
  Result<GroupOutput> grouped = transform::GroupRecords(Context, input, groupColumn, newField);
  RaiseIfFailed(grouped.error());
  AddStage(fmt::format("GroupRecords:{}", grouped->Source.Schema->Source), std::move(grouped->Task),
           {{Registration::Produced, &grouped->Source}, {Registration::Consumed, &input}});
  return grouped->Source;
}

OrderedSource BasicPipelineBuilder::Join(const std::vector<std::string>& keys,
                                         const std::vector<OrderedSource>& inputs) {
  // false and true mean no primary source and failed joins dropped, so joined->Failed is always
  // empty and no failed stream is registered.
  Result<JoinOutput> joined = joinCore(Context, keys, false, true, inputs);
  RaiseIfFailed(joined.error());
  // Registers through PipeProc directly: the joined stream is produced first, then each input is
  // consumed in order.
  PipeProc->AddTask(fmt::format("Join:{}", joined->Joined.Schema->Source), std::move(joined->Task));
  PipeProc->ProducedSource(joined->Joined);
  for (const OrderedSource& in : inputs) PipeProc->ConsumedSource(in);
  return joined->Joined;
}

MappedSource BasicPipelineBuilder::Actualize(const TypedSource& input,
                                             std::shared_ptr<const Mapper> mapper) {
  // The empty callback discards the number Actualize passes to it.
  Result<ActualizeOutput> mapped = transform::Actualize(Context, input, std::move(mapper),
                                                        kActualizeQueueSize, [](std::int64_t) {});
  RaiseIfFailed(mapped.error());
  AddStage(fmt::format("Actualize:{}", input.Schema->Source), std::move(mapped->Task),
           {{Registration::Consumed, &input}, {Registration::Produced, &mapped->Source}});
  return mapped->Source;
}

}  // namespace tally::transform
