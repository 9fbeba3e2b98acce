// The tracing facade: every task gets a Tracer, a named handle through which stages open
// sub-traces and attach figures. Behind a tracer a back end may record segments; a tracer
// without one (name-only) does nothing but carry its name. Nothing in the tool attaches a back
// end, so in a normal run GetTracer gives the name-only tracer "nil".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tally::pipeline {

// Figures attached to a trace.
class Trace {
 public:
  virtual ~Trace() = default;
  virtual void AddAnnotation(std::string_view name, std::string_view value) = 0;
  virtual void AddBoolMetadata(std::string_view name, bool value) = 0;
  virtual void AddInt64Annotation(std::string_view name, std::int64_t value) = 0;
  virtual void AddInt64Metadata(std::string_view name, std::int64_t value) = 0;
  virtual void AddMetadata(std::string_view name, std::string_view value) = 0;
};

class TracerCloser;

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Sends the trace, still open, to the back end.
  virtual void FlushNow() = 0;
  virtual std::string Name() const = 0;
  virtual void RecordError(const Error& err) = 0;
  // Calls `f` with the trace when there is a back end; does nothing otherwise.
  virtual void SetTrace(const std::function<void(Trace&)>& f) = 0;
  virtual std::shared_ptr<TracerCloser> SubTrace(std::string_view name) = 0;
};

class TracerCloser : public Tracer {
 public:
  // Closes the trace; harmless on a name-only tracer and when repeated.
  virtual void Close() = 0;
};

// A segment of a tracing back end. The tool ships none; tests and embedders may supply one.
class TraceSegment : public Trace {
 public:
  virtual std::string Name() const = 0;
  virtual std::shared_ptr<TraceSegment> BeginSubsegment(std::string_view name) = 0;
  virtual void AddError(const Error& err) = 0;
  virtual void Flush() = 0;
  virtual void Close() = 0;
};

// A name-only tracer, or one bound to `segment` when it is given.
std::shared_ptr<TracerCloser> NewTracer(std::string name,
                                        std::shared_ptr<TraceSegment> segment = nullptr);

// A child of `ctx` carrying `tracer`, which GetTracer then returns.
Context WithTracer(const Context& ctx, std::shared_ptr<Tracer> tracer);
// A child of `ctx` carrying a back-end segment.
Context WithSegment(const Context& ctx, std::shared_ptr<TraceSegment> segment);

// The tracer stored in `ctx`; else a tracer over the back-end segment stored in `ctx`, named
// after it; else a name-only tracer named "nil".
std::shared_ptr<Tracer> GetTracer(const Context& ctx);

}  // namespace tally::pipeline
