/*
 * Binds the tracing facade to an optional back-end segment. BasicTracer forwards to the segment
 * when there is one. With none, every call but Name and SubTrace does nothing. SegmentTrace
 * exposes a segment through the Trace interface, so SetTrace callbacks write straight onto it. A
 * context holds a tracer or a segment under two keys, and GetTracer checks them in that order.
 */
#include "pipeline/tracing.h"

#include <utility>

namespace tally::pipeline {

namespace {

const ContextKey kTraceKey{"traceKey"};
const ContextKey kSegmentKey{"traceSegment"};

class SegmentTrace final : public Trace {
 public:
  // Holds a reference only; it is built on the stack inside SetTrace and must not escape the
  // callback.
  explicit SegmentTrace(TraceSegment& seg) : seg_(seg) {}
  void AddAnnotation(std::string_view n, std::string_view v) override { seg_.AddAnnotation(n, v); }
  void AddBoolMetadata(std::string_view n, bool v) override { seg_.AddBoolMetadata(n, v); }
  void AddInt64Annotation(std::string_view n, std::int64_t v) override {
    seg_.AddInt64Annotation(n, v);
  }
  void AddInt64Metadata(std::string_view n, std::int64_t v) override {
    seg_.AddInt64Metadata(n, v);
  }
  void AddMetadata(std::string_view n, std::string_view v) override { seg_.AddMetadata(n, v); }

 private:
  TraceSegment& seg_;
};

class BasicTracer final : public TracerCloser {
 public:
  BasicTracer(std::string name, std::shared_ptr<TraceSegment> seg)
      : name_(std::move(name)), seg_(std::move(seg)) {}

  void FlushNow() override {
    if (seg_) seg_->Flush();
  }
  std::string Name() const override { return name_; }
  void RecordError(const Error& err) override {
    if (seg_ && err) seg_->AddError(err);
  }
  void SetTrace(const std::function<void(Trace&)>& f) override {
    if (!seg_) return;
    SegmentTrace t(*seg_);
    f(t);
  }
  std::shared_ptr<TracerCloser> SubTrace(std::string_view name) override {
    // A name-only tracer yields name-only sub-tracers that still carry the given name.
    return NewTracer(std::string(name), seg_ ? seg_->BeginSubsegment(name) : nullptr);
  }
  void Close() override {
    // closed_ makes repeated Close calls reach the segment once per tracer.
    if (seg_ && !closed_) {
      closed_ = true;
      seg_->Close();
    }
  }

 private:
  std::string name_;
  std::shared_ptr<TraceSegment> seg_;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<TracerCloser> NewTracer(std::string name, std::shared_ptr<TraceSegment> segment) {
  return std::make_shared<BasicTracer>(std::move(name), std::move(segment));
}

Context WithTracer(const Context& ctx, std::shared_ptr<Tracer> tracer) {
  return ctx.WithValue(kTraceKey, std::move(tracer));
}

Context WithSegment(const Context& ctx, std::shared_ptr<TraceSegment> segment) {
  return ctx.WithValue(kSegmentKey, std::move(segment));
}

std::shared_ptr<Tracer> GetTracer(const Context& ctx) {
  // Values come back as pointers to const; the cast restores the mutable interface.
  if (auto t = ctx.Value<Tracer>(kTraceKey)) return std::const_pointer_cast<Tracer>(t);
  if (auto s = ctx.Value<TraceSegment>(kSegmentKey)) {
    auto seg = std::const_pointer_cast<TraceSegment>(s);
    // Each call wraps the segment in a fresh tracer, so closed_ is not shared between these
    // wrappers.
    return NewTracer(seg->Name(), seg);
  }
  return NewTracer("nil");
}

}  // namespace tally::pipeline
