// The pipeline builder with the transforming steps. It extends the framework's builder (sources
// and sinks) with Sort, GroupRecords, Join and Actualize, which need the stages of this folder.
// Like every builder step, these raise PipelineAssemblyError instead of returning an error, so
// a wrongly assembled pipeline never runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pipeline/pipeline_builder.h"
#include "transform/actualize.h"
#include "transform/external_sort.h"
#include "transform/group.h"
#include "transform/join.h"

namespace tally::transform {

class BasicPipelineBuilder : public pipeline::BasicPipelineBuilder {
 public:
  BasicPipelineBuilder(std::shared_ptr<pipeline::Pipeline> pipeline, tally::Context ctx,
                       std::shared_ptr<SortPipe> sortConfig)
      : pipeline::BasicPipelineBuilder(std::move(pipeline), std::move(ctx)),
        SortPipeConifg(std::move(sortConfig)) {}

  // The configuration (and worker pool) of every sort this builder sets up.
  std::shared_ptr<SortPipe> SortPipeConifg;

  // Task "Sort:<source>"; registers the sorted stream as produced, then the input as consumed.
  OrderedSource Sort(const TypedSource& input, const std::vector<std::string>& keys);
  // Task "GroupRecords:<source>"; registers the grouped stream, then consumes the input.
  OrderedSource GroupRecords(const OrderedSource& input, const std::string& groupColumn,
                             const std::string& newField);
  // Task "Join:<joined sources>", with no primary source and failed joins dropped; registers
  // the joined stream, then consumes each input in order.
  OrderedSource Join(const std::vector<std::string>& keys,
                     const std::vector<OrderedSource>& inputs);
  // Task "Actualize:<source>" over a queue of 1000 mapped records; consumes the input, then
  // registers the mapped stream.
  MappedSource Actualize(const TypedSource& input, std::shared_ptr<const Mapper> mapper);
};

}  // namespace tally::transform
