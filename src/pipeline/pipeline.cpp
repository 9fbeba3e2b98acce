/*
 * Implements the pipeline runtime. The stream constructors give each stream a fresh random id, and
 * a registry tracks each stream from production to consumption. Building calls AddTask,
 * ProducedSource and ConsumedSource on one thread. WaitForPipeline then checks that every
 * registered stream was consumed; only if so does it start every task in the RecoverableErrorGroup
 * and wait for them.
 */
#include "pipeline/pipeline.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <uuid/uuid.h>

#include <pthread.h>

#include <cerrno>
#include <cstring>

#include "log/logger.h"

namespace tally::pipeline {

std::string NewUuid() {
  uuid_t id;
  // uuid_generate_random reads the kernel's random source; it cannot report a failure itself,
  // so check that a version 4 id actually came out.
  uuid_generate_random(id);
  // Checks that the version nibble (high half of byte 6) is 4 and that the variant bits (top two
  // of byte 8) are 10.
  if ((id[6] >> 4) != 4 || (id[8] & 0xC0) != 0x80) {
    throw std::runtime_error("failed to generate a random UUID");
  }
  // uuid_unparse_lower writes 36 characters plus a terminating null, so 37 bytes are needed; the
  // null is dropped.
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

TypedSource OrderedSource::IgnoreOrder() const {
  TypedSource t;
  t.Pipename = Pipename;
  t.Id = Id;
  // Input and Schema are shared pointers, so the returned stream uses the same queue; Keys are
  // dropped.
  t.Input = Input;
  t.Schema = Schema;
  return t;
}

TypedSource NewTypedSource(RecordChannelPtr input, DefinitionPtr schema, std::string pipename) {
  TypedSource s;
  s.Pipename = std::move(pipename);
  s.Id = NewUuid();
  s.Input = std::move(input);
  s.Schema = std::move(schema);
  return s;
}

OrderedSource NewOrderedSource(RecordChannelPtr input, DefinitionPtr schema, std::string pipename,
                               std::vector<std::string> keys) {
  OrderedSource s;
  s.Pipename = std::move(pipename);
  s.Id = NewUuid();
  s.Input = std::move(input);
  s.Schema = std::move(schema);
  s.Keys = std::move(keys);
  return s;
}

MappedSource NewMappedSource(MappedRecordChannelPtr input, std::string source,
                             std::string pipename) {
  MappedSource s;
  s.Pipename = std::move(pipename);
  s.Id = NewUuid();
  s.Input = std::move(input);
  s.Source = std::move(source);
  return s;
}

std::shared_ptr<Pipeline> Pipeline::NewPipeline(const tally::Context& parent, std::string name) {
  auto [group, ctx] = RecoverableErrorGroup::WithContext(parent);
  std::shared_ptr<Pipeline> p(new Pipeline(std::move(ctx)));
  p->Name = std::move(name);
  p->Group = std::move(group);
  return p;
}

void Pipeline::AddTask(std::string name, PipeAction action) {
  Tasks.push_back(PipelineTask{std::move(name), std::move(action)});
}

void Pipeline::ProducedSource(const PipeSource& src) {
  std::string id = src.GetId();
  if (Sources.count(id)) {
    throw PipelineAssemblyError(Errorf("attempt to register same source detected: {}:{}",
                                       src.GetPipename(), src.GetSourceInfo()));
  }
  Sources.emplace(id, SourceEntry{PipeChannel{src.GetPipename(), id}, src.GetSourceInfo(), false});
  // The id is appended only after the duplicate check, so order_ holds each id once.
  order_.push_back(std::move(id));
}

void Pipeline::ConsumedSource(const PipeSource& src) {
  auto it = Sources.find(src.GetId());
  if (it == Sources.end()) {
    throw PipelineAssemblyError(Errorf("attempt to consume unproduced source detected: {}:{}",
                                       src.GetPipename(), src.GetSourceInfo()));
  }
  if (it->second.Consumed) {
    throw PipelineAssemblyError(
        Errorf("attempt to consume already consumed source detected: {}:{}", src.GetPipename(),
               src.GetSourceInfo()));
  }
  it->second.Consumed = true;
}

tally::Error Pipeline::WaitForPipeline(const tally::Context& ctx) {
  // A refused pipeline returns before started_ is set, so a later call checks again; a started
  // pipeline cannot run twice.
  if (started_) throw std::logic_error("a pipeline runs once");
  std::vector<std::string> unconsumed;
  // Walks order_ rather than the unordered map so the message lists streams in registration order,
  // e.g. "a(x) was not consumed by anything, b(y) was not consumed by anything".
  for (const std::string& id : order_) {
    const SourceEntry& e = Sources.at(id);
    if (e.Consumed) continue;
    std::string text =
        fmt::format("{}({}) was not consumed by anything", e.Src.Pipename, e.SourceInfo);
    log::Error(ctx, "msg", text);
    unconsumed.push_back(std::move(text));
  }
  if (!unconsumed.empty()) {
    return Errorf("The following errors were detected in the pipeline: {}",
                  fmt::join(unconsumed, ", "));
  }
  started_ = true;
  log::Debug(Context, "name", Name, "msg", "Pipeline started. Waiting for pipeline to complete.");
  std::shared_ptr<Tracer> tracer = GetTracer(ctx);

  for (const PipelineTask& task : Tasks) {
    // The task is captured by reference into Tasks, so Tasks must not change while the group runs;
    // the tracer and ctx are copied.
    Group->Go([this, &task, tracer, ctx]() -> tally::Error {
      // Shown by top -H, perf and gdb; the kernel keeps 15 bytes of it.
      (void)pthread_setname_np(pthread_self(), task.Name.substr(0, 15).c_str());
      std::shared_ptr<TracerCloser> sub = tracer->SubTrace(task.Name);
      // Closed on every way out, an exception included.
      struct CloseSub {
        TracerCloser& t;
        ~CloseSub() { t.Close(); }
      } closeSub{*sub};
      PipeContext pc{log::With(Context, "pipe", task.Name), sub};
      tally::Error err = task.Action(pc);
      if (!err) return err;
      // A task that stops because another one failed is not worth an entry of its own.
      if (err.Is(ErrorKind::Cancelled)) return err;
      log::Error(ctx, "msg", "a pipeline task returned a failure", "pipeline", task.Name, "err",
                 err);
      return err;
    });
  }
  // Blocks until every task has returned; its result is the pipeline's outcome for the caller.
  return Group->Wait();
}

}  // namespace tally::pipeline
