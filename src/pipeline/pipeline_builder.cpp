/*
 * Implements the builder's steps. Each step obtains a stage's task and stream, then goes through
 * AddStage, which adds the task to the pipeline and records each stream as produced or consumed.
 * Failures while building are thrown as PipelineAssemblyError rather than returned.
 */
#include "pipeline/pipeline_builder.h"

#include <fmt/format.h>

namespace tally::pipeline {

void BasicPipelineBuilder::RaiseIfFailed(const tally::Error& err) {
  if (err) throw PipelineAssemblyError(err);
}

void BasicPipelineBuilder::AddStage(
    std::string taskName, PipeAction action,
    std::initializer_list<std::pair<Registration, const PipeSource*>> registrations) {
  PipeProc->AddTask(std::move(taskName), std::move(action));
  for (const auto& [kind, src] : registrations) {
    if (kind == Registration::Produced) {
      PipeProc->ProducedSource(*src);
    } else {
      PipeProc->ConsumedSource(*src);
    }
  }
}

std::optional<TypedSource> BasicPipelineBuilder::TryAddSource(const ReaderFactoryPtr& reader,
                                                              SourceFactory& factory) {
  auto created = factory.CreateFromReader(Context, reader);
  if (!created.ok()) {
    tally::Error err = created.error();
    // Only a member-missing root cause marks the source as optional and absent; because the kind
    // is read from the root, wrapped causes still count.
    if (err.Root().Kind() == ErrorKind::MemberMissing) return std::nullopt;
    throw PipelineAssemblyError(Wrapf(err, "Error reading zip member: '{}'", err.Message()));
  }
  if (!created->Source || !created->Action) return std::nullopt;
  TypedSource source = std::move(*created->Source);
  // The stream is registered before it is returned, so the caller's copy is already known to the
  // pipeline.
  AddStage(fmt::format("ReadCSV:{}", reader->GetDescriptor()), std::move(created->Action),
           {{Registration::Produced, &source}});
  return source;
}

TypedSource BasicPipelineBuilder::AddSource(const ReaderFactoryPtr& reader,
                                            SourceFactory& factory) {
  std::optional<TypedSource> source = TryAddSource(reader, factory);
  if (!source) {
    throw PipelineAssemblyError(Errorf("source {} was not available, but was compulsory",
                                       reader->GetDescriptor()));
  }
  return std::move(*source);
}

void BasicPipelineBuilder::Serialize(const MappedSource& in,
                                     std::shared_ptr<Serializer> serializer) {
  // pipeline::Serialize is named in full because this member hides it; it takes its own copy of
  // `in`.
  AddStage(fmt::format("Serialize:{}", in.Source), pipeline::Serialize(in, std::move(serializer)),
           {{Registration::Consumed, &in}});
}

}  // namespace tally::pipeline
