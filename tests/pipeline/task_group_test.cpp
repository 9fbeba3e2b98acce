/*
 * Tests RecoverableErrorGroup and the tracing helpers. The group runs functions on threads,
 * reports the first failure from Wait, cancels its shared context, and turns exceptions into Panic
 * errors. The tracing helpers attach a Tracer or a back-end TraceSegment to a Context. WithContext
 * returns the group together with the derived context that tasks watch for cancellation.
 * RecordingSegment appends each annotation, metadata, error and flush as a "name=value;" entry, so
 * a test can compare the calls as one string.
 */
#include "pipeline/task_group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "pipeline/tracing.h"

namespace tally::pipeline {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Wait with no tasks returns no error and still cancels the context.
TEST(RecoverableErrorGroup, WaitWithoutTasksReturnsAtOnceAndCancels) {
  auto [group, ctx] = RecoverableErrorGroup::WithContext(Context::Background());
  EXPECT_FALSE(ctx.Cancelled());
  EXPECT_FALSE(group->Wait());
  EXPECT_TRUE(ctx.Cancelled());
}

TEST(RecoverableErrorGroup, FirstFailureWinsAndCancelsTheOthers) {
  auto [group, ctx] = RecoverableErrorGroup::WithContext(Context::Background());
  std::atomic<bool> cancelledWhenFirstFailed{false};
  // This task can finish only after a cancellation, and Wait cannot return before it does. The
  // cancellation must therefore come from the "first" failure, and that earlier error is the one
  // reported.
  group->Go([&, c = ctx]() -> Error {
    // Waits for the cancellation that the first failure causes, then fails too.
    while (!c.Cancelled()) std::this_thread::sleep_for(1ms);
    cancelledWhenFirstFailed = true;
    return MakeError("second");
  });
  group->Go([] { return MakeError("first"); });
  group->Go([] { return Error(); });
  Error err = group->Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "first");
  EXPECT_TRUE(cancelledWhenFirstFailed);
}

TEST(RecoverableErrorGroup, AnExceptionBecomesAPanicErrorWithAStackTrace) {
  auto [group, ctx] = RecoverableErrorGroup::WithContext(Context::Background());
  testing::internal::CaptureStdout();
  group->Go([]() -> Error { throw std::runtime_error("boom"); });
  Error err = group->Wait();
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Kind(), ErrorKind::Panic);
  // The message is kPanicLead, then what(), then " \nStack trace: ", then the trace. The same
  // trace is printed to stdout followed by a newline.
  std::string lead = std::string(kPanicLead) + "boom \nStack trace: ";
  EXPECT_THAT(err.Message(), StartsWith(lead));
  std::string trace = err.Message().substr(lead.size());
  EXPECT_FALSE(trace.empty());
  EXPECT_EQ(printed, trace + "\n");
  // A panic cancels the group's context just as a returned failure does.
  EXPECT_TRUE(ctx.Cancelled());
}

// Wait also waits for a task started by another task. A task added after Wait still runs, because
// the group's destructor waits for it, so ran is 3 once the scope ends.
TEST(RecoverableErrorGroup, TasksMayStartTasksAndDestructionWaits) {
  std::atomic<int> ran{0};
  {
    auto [group, ctx] = RecoverableErrorGroup::WithContext(Context::Background());
    // The nested task captures a raw pointer. This works because the group waits for all its tasks
    // before it is destroyed.
    RecoverableErrorGroup* g = group.get();
    group->Go([&, g]() -> Error {
      ++ran;
      g->Go([&] {
        std::this_thread::sleep_for(5ms);
        ++ran;
        return Error();
      });
      return Error();
    });
    EXPECT_FALSE(group->Wait());
    EXPECT_EQ(ran, 2);
    group->Go([&, c = ctx] {  // the context is cancelled by now; the destructor still waits
      ++ran;
      return c.Err();
    });
  }
  EXPECT_EQ(ran, 3);
}

class RecordingSegment : public TraceSegment {
 public:
  explicit RecordingSegment(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  std::shared_ptr<TraceSegment> BeginSubsegment(std::string_view n) override {
    auto s = std::make_shared<RecordingSegment>(std::string(n));
    children.push_back(s);
    return s;
  }
  void AddAnnotation(std::string_view n, std::string_view v) override {
    log += std::string(n) + "=" + std::string(v) + ";";
  }
  void AddBoolMetadata(std::string_view n, bool v) override {
    log += std::string(n) + (v ? "=true;" : "=false;");
  }
  void AddInt64Annotation(std::string_view n, std::int64_t v) override {
    log += std::string(n) + "=" + std::to_string(v) + ";";
  }
  // Metadata is recorded in the same format as annotations, so both kinds appear identically in
  // the log.
  void AddInt64Metadata(std::string_view n, std::int64_t v) override { AddInt64Annotation(n, v); }
  void AddMetadata(std::string_view n, std::string_view v) override { AddAnnotation(n, v); }
  void AddError(const Error& e) override { log += "error=" + e.Message() + ";"; }
  void Flush() override { log += "flush;"; }
  void Close() override { ++closes; }

  std::string log;
  int closes = 0;
  std::vector<std::shared_ptr<RecordingSegment>> children;

 private:
  std::string name_;
};

// A context without a tracer yields a tracer named "nil" that ignores SetTrace callbacks. Its
// sub-tracers keep the given name, ignore errors and flushes, and accept repeated Close calls.
TEST(Tracing, PlainContextsGiveTheNameOnlyNilTracer) {
  std::shared_ptr<Tracer> t = GetTracer(Context::Background());
  EXPECT_EQ(t->Name(), "nil");
  bool called = false;
  t->SetTrace([&](Trace&) { called = true; });
  EXPECT_FALSE(called);
  std::shared_ptr<TracerCloser> sub = t->SubTrace("Sort-StreamIn");
  EXPECT_EQ(sub->Name(), "Sort-StreamIn");
  sub->SetTrace([&](Trace&) { called = true; });
  EXPECT_FALSE(called);
  sub->RecordError(MakeError("x"));
  sub->FlushNow();
  sub->Close();
  sub->Close();  // harmless
}

TEST(Tracing, ContextsCanCarryATracerOrABackEndSegment) {
  auto mine = NewTracer("mine");
  // GetTracer returns exactly the tracer that WithTracer attached.
  EXPECT_EQ(GetTracer(WithTracer(Context::Background(), mine)), mine);

  auto seg = std::make_shared<RecordingSegment>("root");
  std::shared_ptr<Tracer> t = GetTracer(WithSegment(Context::Background(), seg));
  EXPECT_EQ(t->Name(), "root");
  // SetTrace callbacks write onto the root segment, while SubTrace begins a child segment.
  // RecordError and FlushNow reach the child, and two Close calls close it only once.
  t->SetTrace([](Trace& tr) {
    tr.AddAnnotation("Source", "a.csv");
    tr.AddInt64Metadata("TotalRecords", 3);
    tr.AddBoolMetadata("ok", true);
  });
  auto sub = t->SubTrace("child");
  sub->RecordError(MakeError("bad"));
  sub->FlushNow();
  sub->Close();
  sub->Close();
  EXPECT_EQ(seg->log, "Source=a.csv;TotalRecords=3;ok=true;");
  ASSERT_EQ(seg->children.size(), 1u);
  EXPECT_EQ(seg->children[0]->Name(), "child");
  EXPECT_EQ(seg->children[0]->log, "error=bad;flush;");
  EXPECT_EQ(seg->children[0]->closes, 1);
}

}  // namespace
}  // namespace tally::pipeline
