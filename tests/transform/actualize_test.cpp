/*
 * Tests the Actualize stage, which maps typed records from a source channel onto an output stream
 * whose queue size the caller gives. The number of worker threads comes from that queue size and
 * the core count. ActualizeRun wires a fresh harness, schema, source channel and counting IdMapper
 * into Actualize. A test feeds and closes the source, calls Start to run the returned task on its
 * own thread, and Drains the output until it closes. Only then does it call Finish to join the
 * thread and read the task's error.
 */
#include "transform/actualize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "test_util.h"

namespace tally::transform {
namespace {

using namespace testutil;  // NOLINT
using pipeline::FieldTypeString;
using pipeline::MappedRecord;
using pipeline::MappedRecordPtr;
using pipeline::RecordChannel;
using ::testing::HasSubstr;

// A mapped record whose hash, resource id and marshaled text are all its id, with a fixed items
// count and no event type or JSON marshaler.
class IdRecord : public MappedRecord {
 public:
  IdRecord(std::string id, std::int64_t items) : id_(std::move(id)), items_(items) {}
  std::optional<std::string> GetEventType() const override { return std::nullopt; }
  Result<std::string> Hash() const override { return id_; }
  std::int64_t ItemsCount() const override { return items_; }
  Result<pipeline::MarshaledRecord> Marshal() const override {
    return pipeline::MarshaledRecord{id_, "json"};
  }
  std::unique_ptr<const pipeline::JsonMarshaler> Marshallable() const override { return nullptr; }
  std::string ResourceID() const override { return id_; }

 private:
  std::string id_;
  std::int64_t items_;
};

// Maps a record to its id; counts calls; throws on the id "boom".
class IdMapper : public Mapper {
 public:
  // Reads the first value as text, so records need one string field. The counter rises before the
  // throw, so a failing record is still counted.
  MappedRecordPtr Map(const DataRecord& r) const override {
    calls.fetch_add(1);
    std::string id(*r.Values.TextAt(0));
    if (id == "boom") throw std::runtime_error("mapper exploded");
    return std::make_unique<IdRecord>(id, 2);
  }
  // Mutable and atomic because Map is const and the workers may call it at the same time.
  mutable std::atomic<int> calls{0};
};

// Owns everything one Actualize call needs. The source channel holds 100 records, so larger inputs
// must be fed from another thread while the task runs.
struct ActualizeRun {
  explicit ActualizeRun(std::int64_t queueSize = 1000) {
    src = pipeline::NewTypedSource(std::make_shared<RecordChannel>(100), schema, "Join");
    // The callback sums the counts it is given; the single-record case expects 2, matching
    // IdRecord's count.
    auto a = Actualize(h.ctx, src, mapper, queueSize, [this](std::int64_t n) { items += n; });
    EXPECT_TRUE(a.ok());
    out = std::move(*a);
  }
  void Start() {
    // The task's error is written here and read only after Finish joins the thread.
    th = std::thread([this] { result = out.Task(h.pc); });
  }
  Error Finish() {
    th.join();
    return result;
  }
  // Blocks until the output closes, so the task must close it on end of input, error or
  // cancellation.
  std::vector<std::string> Drain() {
    std::vector<std::string> ids;
    while (auto r = out.Source.Input->ReceiveBlocking()) ids.push_back((*r)->ResourceID());
    return ids;
  }

  Harness h{"Actualize:x.csv"};
  DefinitionPtr schema = MakeSchema("x.csv", {{"id", FieldTypeString}});
  TypedSource src;
  std::shared_ptr<IdMapper> mapper = std::make_shared<IdMapper>();
  std::atomic<std::int64_t> items{0};
  ActualizeOutput out;
  std::thread th;
  Error result;
};

// Each case is queue size, cores and expected workers. Queue 3 on 8 cores gives 2, queue 1000 on 8
// cores gives 8, and non-positive queues or zero cores still give 1.
TEST(Actualize, WorkersAreBoundedByTheCores) {
  struct Case {
    std::int64_t queue;
    unsigned cores;
    int want;
  } cases[] = {{1, 8, 1},         {2, 8, 1}, {3, 8, 2},  {1000, 8, 8},
               {1000, 1000, 500}, {0, 4, 1}, {-5, 4, 1}, {1000, 0, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(actualizeWorkers(c.queue, c.cores), c.want) << c.queue << "/" << c.cores;
  }
}

TEST(Actualize, StreamCarriesTheSourceAndTheQueueSize) {
  ActualizeRun run(7);
  EXPECT_EQ(run.out.Source.GetPipename(), "Actualize");
  EXPECT_EQ(run.out.Source.Source, "x.csv");
  // The output queue is sized by the constructor's queueSize, here 7.
  EXPECT_EQ(run.out.Source.Input->Capacity(), 7u);
}

TEST(Actualize, EmptyAndSingleRecordInputs) {
  {
    ActualizeRun run;
    // Closing before Start makes the task see end of input at once.
    run.src.Input->Close();
    run.Start();
    EXPECT_TRUE(run.Drain().empty());
    EXPECT_FALSE(run.Finish());
    // No record was read, so no trace child segment exists.
    EXPECT_TRUE(run.h.segment->kids.empty());
  }
  {
    ActualizeRun run(1);
    ASSERT_FALSE(run.src.Input->Send(Context::Background(), Rec(run.schema, {"only"})));
    run.src.Input->Close();
    run.Start();
    EXPECT_EQ(run.Drain(), std::vector<std::string>{"only"});
    EXPECT_FALSE(run.Finish());
    EXPECT_EQ(run.items.load(), 2);
    // The stream's trace segment appears once a record has passed and is closed when the task
    // ends.
    ASSERT_TRUE(run.h.segment->Kid("Actualize-Stream"));
    EXPECT_TRUE(run.h.segment->Kid("Actualize-Stream")->closed);
  }
}

TEST(Actualize, EveryRecordIsMappedOnceAndTheFirstLeavesFirst) {
  ActualizeRun run;
  run.Start();
  // The feeder needs its own thread because the 100-record source must keep moving while Drain
  // runs here.
  std::thread feeder([&] {
    for (int i = 0; i < 10000; ++i) {
      ASSERT_FALSE(
          run.src.Input->Send(Context::Background(), Rec(run.schema, {std::to_string(i)})));
    }
    run.src.Input->Close();
  });
  std::vector<std::string> ids = run.Drain();
  feeder.join();
  ASSERT_FALSE(run.Finish());
  ASSERT_EQ(ids.size(), 10000u);
  // Only the first id and the set of ids are checked, not the full order.
  EXPECT_EQ(ids.front(), "0");
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 10000u);
  EXPECT_EQ(run.mapper->calls.load(), 10000);
  // 10000 records at 2 items each.
  EXPECT_EQ(run.items.load(), 20000);
}

TEST(Actualize, AMapperThatThrowsFailsTheTaskWithAPanic) {
  ActualizeRun run;
  for (const char* id : {"a", "b", "boom", "c"}) {
    ASSERT_FALSE(run.src.Input->Send(Context::Background(), Rec(run.schema, {id})));
  }
  run.src.Input->Close();
  ::testing::internal::CaptureStdout();  // the panic prints its stack
  run.Start();
  (void)run.Drain();
  // Drain returned because the task closed the output after the mapper threw on "boom". How many
  // earlier records got through is not checked.
  Error err = run.Finish();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Kind(), ErrorKind::Panic);
  EXPECT_THAT(err.Message(), HasSubstr("mapper exploded"));
  // The output is closed even on failure, so readers never block on it.
  EXPECT_TRUE(run.out.Source.Input->Closed());
}

TEST(Actualize, Cancellation) {
  {
    // Before the first record: no error, no trace.
    ActualizeRun run;
    run.Start();
    // Cancelled with an open, empty source: the task returns no error.
    run.h.Cancel();
    EXPECT_FALSE(run.Finish());
    EXPECT_TRUE(run.out.Source.Input->Closed());
  }
  {
    // While the workers wait for input: the cancellation is the result.
    ActualizeRun run;
    ASSERT_FALSE(run.src.Input->Send(Context::Background(), Rec(run.schema, {"a"})));
    ASSERT_FALSE(run.src.Input->Send(Context::Background(), Rec(run.schema, {"b"})));
    run.Start();
    // Both records are taken first, so the workers are waiting for more input when the
    // cancellation comes.
    ASSERT_TRUE(run.out.Source.Input->ReceiveBlocking());
    ASSERT_TRUE(run.out.Source.Input->ReceiveBlocking());
    run.h.Cancel();
    Error err = run.Finish();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(ErrorKind::Cancelled));
    EXPECT_TRUE(run.out.Source.Input->Closed());
  }
  {
    // While the workers wait to send: they end without error.
    ActualizeRun run(1);
    // With an output queue of 1, workers soon block on send. Waiting for two mapper calls ensures
    // they have started.
    for (int i = 0; i < 20; ++i) {
      ASSERT_FALSE(run.src.Input->Send(Context::Background(), Rec(run.schema, {"x"})));
    }
    run.src.Input->Close();
    run.Start();
    while (run.mapper->calls.load() < 2) std::this_thread::yield();
    run.h.Cancel();
    // Cancellation while blocked on send returns no error, unlike cancellation while waiting for
    // input.
    EXPECT_FALSE(run.Finish());
  }
}

}  // namespace
}  // namespace tally::transform
