/*
 * Tests the JSONL serializer stage. Each test feeds a prefilled record channel through Serialize,
 * using a JSONLSerializer whose writer factory returns an in-memory TestWriter. Output keeps the
 * bytes written, the write and open counts, and whether Close ran, so each test can check exactly
 * what reached the writer. RunSink builds the action and runs it on a traced PipeContext. SourceOf
 * leaves the channel open on request, so the sink keeps waiting for records until its context is
 * cancelled.
 */
#include "pipeline/jsonl_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tally::pipeline {
namespace {

// An output record whose JSON form is {"key":<text>,"n":<number>,"none":null}.
class TestRecord : public MappedRecord {
 public:
  TestRecord(std::string key, std::int64_t n) : key_(std::move(key)), n_(n) {}
  std::optional<std::string> GetEventType() const override { return "update"; }
  Result<std::string> Hash() const override { return std::string(); }
  std::int64_t ItemsCount() const override { return 1; }
  Result<MarshaledRecord> Marshal() const override {
    // The marshaled form is built from the same body that Marshallable returns, so both views of
    // the record agree.
    return MarshaledRecord{MarshalJson(*Marshallable(), {true, 0}), "json"};
  }
  std::unique_ptr<const JsonMarshaler> Marshallable() const override {
    struct Body : JsonMarshaler {
      std::string key;
      std::int64_t n;
      // Fields are written in the fixed order key, n, none, with none always null. Every expected
      // string in these tests depends on this order.
      void MarshalJSON(JsonWriter& w) const override {
        w.BeginObject();
        w.Key("key");
        w.String(key);
        w.Key("n");
        w.Int(n);
        w.Key("none");
        w.Null();
        w.EndObject();
      }
    };
    // The body gets its own copies of the fields, so the returned marshaler does not refer back to
    // this record.
    auto b = std::make_unique<Body>();
    b->key = key_;
    b->n = n_;
    return b;
  }
  std::string ResourceID() const override { return key_; }

 private:
  std::string key_;
  std::int64_t n_;
};

// An output that can fail its n-th write or its close, and remembers what it got.
struct Output {
  std::string data;
  // This is atomic because the cancellation test reads it on the test thread while the sink thread
  // increments it.
  std::atomic<int> writes{0};
  // This is a 1-based index of the write that fails. The default 0 never matches, because the
  // counter is at least 1 after its first increment.
  int failWrite = 0;
  bool failClose = false;
  bool closed = false;
  int opens = 0;
};

class TestWriter : public io::WriteCloser {
 public:
  explicit TestWriter(Output& o) : o_(o) {}
  Error Write(std::string_view d) override {
    // The pre-increment counts writes from 1. With failWrite = 2, the first write appends and the
    // second returns "disk full" without appending, though the count still rises.
    if (++o_.writes == o_.failWrite) return MakeError("disk full");
    o_.data.append(d);
    return Error();
  }
  Error Close() override {
    // Close is marked as done even when it then fails, so tests can tell that it was attempted.
    o_.closed = true;
    return o_.failClose ? MakeError("close failed") : Error();
  }

 private:
  Output& o_;
};

// The Output is captured by reference, so it must outlive every use of the returned factory.
WriterFactory FactoryFor(Output& o, bool fail = false) {
  return [&o, fail]() -> Result<std::unique_ptr<io::WriteCloser>> {
    // An open is counted before the failure check, so a failing factory still records one attempt.
    ++o.opens;
    if (fail) return MakeError("cannot create");
    std::unique_ptr<io::WriteCloser> w = std::make_unique<TestWriter>(o);
    return w;
  };
}

MappedSource SourceOf(std::vector<MappedRecordPtr> records, bool close = true) {
  // The capacity is records.size() + 1, so every Send completes with no reader running.
  // EXPECT_FALSE checks that Send returned no error.
  auto ch = std::make_shared<MappedRecordChannel>(records.size() + 1);
  for (auto& r : records) EXPECT_FALSE(ch->Send(Context::Background(), std::move(r)));
  // An unclosed channel makes the receiver block once the queued records are drained. The
  // cancellation tests rely on this.
  if (close) ch->Close();
  return NewMappedSource(ch, "Computer.csv", "Actualize");
}

std::vector<MappedRecordPtr> Records(std::vector<std::string> keys) {
  std::vector<MappedRecordPtr> out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // n is the negated index, so keys a, b and c get 0, -1 and -2, matching the expected lines.
    out.push_back(std::make_unique<TestRecord>(keys[i], -static_cast<std::int64_t>(i)));
  }
  return out;
}

Error RunSink(MappedSource in, Output& o, bool failFactory = false,
              Context ctx = Context::Background()) {
  PipeAction action = Serialize(std::move(in), std::make_shared<JSONLSerializer>(FactoryFor(o, failFactory)));
  PipeContext pc{ctx, NewTracer("Serialize:Computer.csv")};
  return action(pc);
}

TEST(JSONLSink, WritesOneCompactLinePerRecord) {
  struct Case {
    std::vector<std::string> keys;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"a", "b", "c"},
       "{\"key\":\"a\",\"n\":0,\"none\":null}\n{\"key\":\"b\",\"n\":-1,\"none\":null}\n"
       "{\"key\":\"c\",\"n\":-2,\"none\":null}\n"},
      {{"<b>&amp;</b>\t\u2028\u2029\"\\\n\r\x01" "bad\xff"},
       "{\"key\":\"<b>&amp;</b>\\t\\u2028\\u2029\\\"\\\\\\n\\r\\u0001bad\\ufffd\",\"n\":0,"
       "\"none\":null}\n"},
  };
  for (const Case& c : cases) {
    Output o;
    // Even the empty case opens the writer once and closes it, writing no bytes.
    Error err = RunSink(SourceOf(Records(c.keys)), o);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(o.data, c.want);
    EXPECT_EQ(o.opens, 1);
    EXPECT_TRUE(o.closed);
    EXPECT_EQ(o.writes, static_cast<int>(c.keys.size()));  // one write per line
  }
}

TEST(JSONLSink, FailuresKeepWhatWasWrittenAndCloseTheOutput) {
  {
    // When the factory fails, its error is returned unchanged, and Close cannot run because no
    // writer exists.
    SCOPED_TRACE("writer factory fails: nothing to end");
    Output o;
    Error err = RunSink(SourceOf(Records({"a"})), o, /*failFactory=*/true);
    EXPECT_EQ(err.Message(), "cannot create");
    EXPECT_FALSE(o.closed);
  }
  {
    SCOPED_TRACE("second write fails; a failing close does not replace it");
    Output o;
    // The failing write keeps the first line already written. The write error is returned even
    // though the close attempted afterwards also fails.
    o.failWrite = 2;
    o.failClose = true;
    Error err = RunSink(SourceOf(Records({"a", "b", "c"})), o);
    EXPECT_EQ(err.Message(), "disk full");
    EXPECT_EQ(o.data, "{\"key\":\"a\",\"n\":0,\"none\":null}\n");
    EXPECT_TRUE(o.closed);
  }
  {
    SCOPED_TRACE("closing fails after a good run");
    Output o;
    // After a run in which every write succeeded, the close error is what the sink returns.
    o.failClose = true;
    Error err = RunSink(SourceOf(Records({"a"})), o);
    EXPECT_EQ(err.Message(), "close failed");
  }
}

TEST(JSONLSink, CancellationBeforeTheFirstRecordOpensNothing) {
  Output o;
  auto [ctx, cancel] = Context::Background().WithCancel();
  // An empty, open channel means the sink receives nothing before cancel fires, and it returns
  // Cancelled without calling the factory.
  MappedSource in = SourceOf({}, /*close=*/false);
  Error err;
  std::thread t([&, c = ctx] { err = RunSink(in, o, false, c); });
  cancel();
  t.join();
  EXPECT_TRUE(err.Is(ErrorKind::Cancelled));
  EXPECT_EQ(o.opens, 0);
}

TEST(JSONLSink, CancellationWhileWritingStillClosesTheOutput) {
  Output o;
  auto [ctx, cancel] = Context::Background().WithCancel();
  MappedSource in = SourceOf(Records({"a"}), /*close=*/false);
  Error err;
  std::thread t([&, c = ctx] { err = RunSink(in, o, false, c); });
  while (o.writes == 0) std::this_thread::yield();
  // The loop above waits for the first line to be written, so cancellation arrives while the sink
  // is waiting for a second record that never comes.
  cancel();
  t.join();
  EXPECT_TRUE(err.Is(ErrorKind::Cancelled));
  EXPECT_EQ(o.data, "{\"key\":\"a\",\"n\":0,\"none\":null}\n");
  EXPECT_TRUE(o.closed);
}

}  // namespace
}  // namespace tally::pipeline
