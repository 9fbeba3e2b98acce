/*
 * Tests Pipeline's stream registry, its run method WaitForPipeline, stream ids, and the unordered
 * view of an ordered stream. Schema and Typed build single-field typed streams over small
 * channels, and Logged attaches a logger that writes to a string so log lines can be matched.
 * Streams are registered with ProducedSource and then ConsumedSource. Misuse raises
 * PipelineAssemblyError, and WaitForPipeline refuses to start while any produced stream is
 * unconsumed. The remaining tests check that the first task failure wins and cancels the rest, and
 * that a thrown exception becomes a Panic error with its trace segment closed.
 */
#include "pipeline/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <string>

#include "log/logger.h"

namespace tally::pipeline {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

DefinitionPtr Schema(std::string source) {
  auto d = std::make_shared<DataDefinition>();
  d->Source = std::move(source);
  d->Fields.push_back(FieldDefinition{"id", FieldTypeString, nullptr});
  return d;
}

TypedSource Typed(std::string source, std::string pipename = "CSVSource") {
  return NewTypedSource(std::make_shared<RecordChannel>(10), Schema(std::move(source)),
                        std::move(pipename));
}

struct Logged {
  std::shared_ptr<io::StringWriter> out = std::make_shared<io::StringWriter>();
  Context ctx = log::New(Context::Background(), out);
};

TEST(Streams, EachGetsAFreshVersion4Id) {
  // This matches the version-4 UUID layout in lower-case hex: the version digit is 4 and the
  // variant digit is 8, 9, a or b.
  std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewUuid();
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    ids.insert(id);
  }
  // 100 draws must give 100 distinct ids.
  EXPECT_EQ(ids.size(), 100u);
  // Two streams from the same source still get different ids.
  TypedSource a = Typed("a.csv"), b = Typed("a.csv");
  EXPECT_NE(a.GetId(), b.GetId());
  EXPECT_EQ(a.GetPipename(), "CSVSource");
  EXPECT_EQ(a.GetSourceInfo(), "a.csv");

  MappedSource m = NewMappedSource(std::make_shared<MappedRecordChannel>(1), "m.csv", "Actualize");
  EXPECT_EQ(m.GetSourceInfo(), "m.csv");
  OrderedSource o = NewOrderedSource(a.Input, a.Schema, "Sort", {"id"});
  // The view shares the id, channel, schema and pipename, so the registry treats it as the same
  // stream.
  TypedSource plain = o.IgnoreOrder();
  EXPECT_EQ(plain.GetId(), o.GetId());
  EXPECT_EQ(plain.Input, o.Input);
  EXPECT_EQ(plain.Schema, o.Schema);
  EXPECT_EQ(plain.GetPipename(), "Sort");
}

TEST(Registry, BrokenRulesRaiseWithTheStreamNamed) {
  auto p = Pipeline::NewPipeline(Context::Background(), "t");
  TypedSource a = Typed("a.csv");
  TypedSource never = Typed("n.csv", "Sort");
  // a is produced once before the cases, and all cases share p. The third case's first consume
  // therefore succeeds and its second raises.
  p->ProducedSource(a);
  struct Case {
    std::function<void()> act;
    const char* message;
  } cases[] = {
      {[&] { p->ProducedSource(a); }, "attempt to register same source detected: CSVSource:a.csv"},
      {[&] { p->ConsumedSource(never); },
       "attempt to consume unproduced source detected: Sort:n.csv"},
      {[&] {
         p->ConsumedSource(a);
         p->ConsumedSource(a);
       },
       "attempt to consume already consumed source detected: CSVSource:a.csv"},
  };
  for (const Case& c : cases) {
    try {
      c.act();
      // This is reached only if the action did not throw.
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const PipelineAssemblyError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Registry, ConsumingTheUnorderedViewConsumesTheOrderedStream) {
  auto p = Pipeline::NewPipeline(Context::Background(), "t");
  TypedSource a = Typed("a.csv");
  OrderedSource o = NewOrderedSource(a.Input, a.Schema, "Sort", {"id"});
  p->ProducedSource(o);
  // Consuming through the view marks the ordered entry as consumed. With no tasks and nothing left
  // unconsumed, the run then succeeds.
  p->ConsumedSource(o.IgnoreOrder());
  EXPECT_TRUE(p->Sources.at(o.GetId()).Consumed);
  EXPECT_FALSE(p->WaitForPipeline(Context::Background()));
}

TEST(WaitForPipeline, RefusesUnconsumedStreamsAndStartsNothing) {
  Logged l;
  auto p = Pipeline::NewPipeline(l.ctx, "t");
  bool ran = false;
  p->AddTask("task", [&](PipeContext&) {
    ran = true;
    return Error();
  });
  TypedSource a = Typed("a.csv");
  TypedSource b = Typed("b.csv", "Sort");
  TypedSource c = Typed("c.csv");
  p->ProducedSource(a);
  p->ProducedSource(b);
  p->ProducedSource(c);
  p->ConsumedSource(c);
  // a and b stay unconsumed. Both appear in the joined error as pipename(source), and each is also
  // logged at error level.
  Error err = p->WaitForPipeline(l.ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "The following errors were detected in the pipeline: CSVSource(a.csv) was not "
            "consumed by anything, Sort(b.csv) was not consumed by anything");
  // The check happens before any task starts, so the task never ran.
  EXPECT_FALSE(ran);
  EXPECT_THAT(l.out->out, HasSubstr("lvl=error msg=\"CSVSource(a.csv) was not consumed by anything\""));
  EXPECT_THAT(l.out->out, HasSubstr("lvl=error msg=\"Sort(b.csv) was not consumed by anything\""));
}

TEST(WaitForPipeline, EmptyPipelineSucceedsAtOnce) {
  auto p = Pipeline::NewPipeline(Context::Background(), "t");
  EXPECT_FALSE(p->WaitForPipeline(Context::Background()));
  EXPECT_TRUE(p->Context.Cancelled());  // finished: the group's context is cancelled
}

// Producer fills its one-slot channel and blocks, Consumer waits on a channel nobody feeds, and
// Failing returns an error. Only that error is returned and logged. The other two end on
// cancellation without a failure log line.
TEST(WaitForPipeline, FirstFailureStopsTasksBlockedOnQueuesWithoutLoggingThem) {
  Logged l;
  auto p = Pipeline::NewPipeline(l.ctx, "CSVConvert");
  auto full = std::make_shared<RecordChannel>(1);
  auto empty = std::make_shared<RecordChannel>(1);
  p->AddTask("Producer", [full](PipeContext& pc) -> Error {
    ChannelCloser<DataRecord> closer(*full);
    for (;;) TALLY_TRY(full->Send(pc.Ctx, DataRecord()));  // blocks once the queue is full
  });
  p->AddTask("Consumer", [empty](PipeContext& pc) -> Error {
    // The task context adds a pipe=<task> field to its log lines.
    log::Info(pc.Ctx, "msg", "waiting");
    auto r = empty->Receive(pc.Ctx);  // never fed
    return r.error();
  });
  p->AddTask("Failing", [](PipeContext& pc) -> Error {
    // Each task's tracer is named after the task.
    EXPECT_EQ(pc.Tracing->Name(), "Failing");
    return MakeError("disk on fire");
  });
  Error err = p->WaitForPipeline(l.ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "disk on fire");
  const std::string& out = l.out->out;
  EXPECT_THAT(out, HasSubstr("lvl=info pipe=Consumer msg=waiting"));
  EXPECT_THAT(out, HasSubstr("lvl=error msg=\"a pipeline task returned a failure\" "
                             "pipeline=Failing err=\"disk on fire\""));
  EXPECT_THAT(out, Not(HasSubstr("pipeline=Producer")));
  EXPECT_THAT(out, Not(HasSubstr("pipeline=Consumer")));
  // Producer's closer ran when cancellation ended its blocked Send.
  EXPECT_TRUE(full->Closed());
}

TEST(WaitForPipeline, ATaskThatThrowsFailsWithAPanicErrorAndClosesItsTrace) {
  // This minimal segment records only its name, its children and whether Close was called.
  struct Seg : TraceSegment {
    std::string Name() const override { return name; }
    std::shared_ptr<TraceSegment> BeginSubsegment(std::string_view n) override {
      auto s = std::make_shared<Seg>();
      s->name = std::string(n);
      kids.push_back(s);
      return s;
    }
    void AddAnnotation(std::string_view, std::string_view) override {}
    void AddBoolMetadata(std::string_view, bool) override {}
    void AddInt64Annotation(std::string_view, std::int64_t) override {}
    void AddInt64Metadata(std::string_view, std::int64_t) override {}
    void AddMetadata(std::string_view, std::string_view) override {}
    void AddError(const Error&) override {}
    void Flush() override {}
    void Close() override { closed = true; }
    std::string name = "root";
    bool closed = false;
    std::vector<std::shared_ptr<Seg>> kids;
  };
  auto seg = std::make_shared<Seg>();
  // The context carries the segment, so the pipeline begins one subsegment per task.
  Context ctx = WithSegment(Context::Background(), seg);
  auto p = Pipeline::NewPipeline(ctx, "t");
  p->AddTask("Thrower", [](PipeContext&) -> Error { throw std::logic_error("contract"); });
  // Stdout is captured because handling the panic prints the stack trace.
  testing::internal::CaptureStdout();
  Error err = p->WaitForPipeline(ctx);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Kind(), ErrorKind::Panic);
  EXPECT_THAT(err.Message(), HasSubstr("contract \nStack trace: "));
  ASSERT_EQ(seg->kids.size(), 1u);
  EXPECT_EQ(seg->kids[0]->name, "Thrower");
  // The task's subsegment is closed even though the task threw.
  EXPECT_TRUE(seg->kids[0]->closed);
}

}  // namespace
}  // namespace tally::pipeline
