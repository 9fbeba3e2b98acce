// BasicPipelineBuilder: assembles a pipeline step by step. Each step asks a source or a stage
// for its output stream and task, adds the task under a name that says what it does and on
// which data, and records which stream it produces and which it consumes. Every configuration
// problem is raised as PipelineAssemblyError, so a wrongly assembled pipeline never runs.
//
// Sources and the sink are built here. The transforming steps (sort, grouping, join, mapping)
// live with their stages and are written in terms of AddStage, which follows the same pattern:
//
//   OrderedSource sorted = ...;                       // the stage's producer, raised on error
//   builder.AddStage(fmt::format("Sort:{}", sorted.Schema->Source), std::move(action),
//                    {{Registration::Produced, &sorted}, {Registration::Consumed, &input}});
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "pipeline/csv_source.h"
#include "pipeline/jsonl_sink.h"
#include "pipeline/pipeline.h"

namespace tally::pipeline {

class BasicPipelineBuilder {
 public:
  enum class Registration { Produced, Consumed };

  BasicPipelineBuilder(std::shared_ptr<Pipeline> pipeline, tally::Context ctx)
      : PipeProc(std::move(pipeline)), Context(std::move(ctx)) {}

  std::shared_ptr<Pipeline> PipeProc;
  // The pipeline's context, handed to every source and stage the builder calls.
  tally::Context Context;

  // Adds the source's task "ReadCSV:<descriptor>" and registers its stream as produced. Gives
  // none when the source is unavailable (its factory failed with a member-missing root cause,
  // or made no stream or no action); any other failure raises "Error reading zip member:
  // '<failure>'" wrapping the failure.
  std::optional<TypedSource> TryAddSource(const ReaderFactoryPtr& reader, SourceFactory& factory);
  // As TryAddSource; an unavailable source raises "source <descriptor> was not available, but
  // was compulsory".
  TypedSource AddSource(const ReaderFactoryPtr& reader, SourceFactory& factory);
  // Adds the sink task "Serialize:<source>" and registers `in` as consumed.
  void Serialize(const MappedSource& in, std::shared_ptr<Serializer> serializer);

  // The common tail of every step: adds the task, then makes the registrations in order.
  void AddStage(std::string taskName, PipeAction action,
                std::initializer_list<std::pair<Registration, const PipeSource*>> registrations);

  // Raises a producer's error unchanged (as PipelineAssemblyError); does nothing without one.
  static void RaiseIfFailed(const tally::Error& err);
};

}  // namespace tally::pipeline
