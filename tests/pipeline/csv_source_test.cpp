/*
 * Tests the CSV source that CreateCSVReader builds from a ReaderFactory. Creation opens the stream
 * once to read the header into a schema; the returned action opens it again, sends each data row
 * as a DataRecord on the source's input queue and leaves the queue closed. TestFactory hands out
 * TestStreams that can fail after a set number of bytes, counts opens and closes, and notes
 * whether each open saw the creation context's marker. CreateAndRun consumes on the main thread
 * while the action runs on another, collecting rows, field names and the action's error.
 */
#include "pipeline/csv_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tally::pipeline {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// An input stream over a string that can fail after some bytes and counts its closes.
class TestStream : public io::ReadCloser {
 public:
  // closes refers to the factory's counter, which must therefore outlive the stream.
  TestStream(std::string data, std::size_t failAfter, std::atomic<int>& closes)
      : data_(std::move(data)), failAfter_(failAfter), closes_(closes) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Fails on every call once failAfter bytes have been handed out; npos never fails.
    if (pos_ >= failAfter_) return MakeError("read broke");
    // Reads stop at failAfter even inside a buffer, so the failure falls on an exact byte.
    n = std::min({n, data_.size() - pos_, failAfter_ - pos_});
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }
  Error Close() override {
    ++closes_;
    return Error();
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t failAfter_;
  std::atomic<int>& closes_;
};

// Key for the value that only MarkedContext holds, letting OpenReader tell which context it
// received.
const ContextKey kMarker{"marker"};

class TestFactory : public ReaderFactory {
 public:
  explicit TestFactory(std::string data, std::string name = "x.csv")
      : data_(std::move(data)), name_(std::move(name)) {}
  std::string GetDescriptor() const override { return name_; }
  // opens numbers the calls from 1. The first open, at creation, gets a stream that never fails,
  // later opens fail after failAfter bytes, and the call numbered failOpen fails outright.
  Result<std::unique_ptr<io::ReadCloser>> OpenReader(const Context& ctx) override {
    ++opens;
    if (ctx.Value<int>(kMarker)) ++opensWithCreationContext;
    if (opens == failOpen) return MakeError("boom");
    std::unique_ptr<io::ReadCloser> s =
        std::make_unique<TestStream>(data_, opens == 1 ? std::string::npos : failAfter, closes);
    return s;
  }
  int failOpen = 0;                           // which opening fails (1 = creation, 2 = task)
  std::size_t failAfter = std::string::npos;  // the task's stream fails after this many bytes
  std::atomic<int> opens{0}, opensWithCreationContext{0}, closes{0};

 private:
  std::string data_;
  std::string name_;
};

Context MarkedContext() {
  return Context::Background().WithValue(kMarker, std::make_shared<int>(1));
}

struct SourceRun {
  Rows rows;
  Error err;
  std::vector<std::string> fields;
};

// Creation gets the marked context and the action a separate cancellable one, so
// opensWithCreationContext shows which context the action's open used. Rows are taken until a
// receive fails or returns nothing, and the task is joined before the queue is checked.
SourceRun CreateAndRun(const std::shared_ptr<TestFactory>& f) {
  SourceRun run;
  auto created = CreateCSVReader(MarkedContext(), f);
  if (!created.ok()) {
    run.err = created.error();
    return run;
  }
  TypedSource src = *created->Source;
  EXPECT_EQ(src.GetPipename(), "CSVSource");
  EXPECT_EQ(src.Input->Capacity(), 1000u);
  for (const auto& fd : src.Schema->Fields) run.fields.push_back(fd.Name);
  auto [ctx, cancel] = Context::Background().WithCancel();
  PipeContext pc{ctx, NewTracer("ReadCSV:x.csv")};
  std::thread task([&] { run.err = created->Action(pc); });
  for (;;) {
    auto r = src.Input->Receive(Context::Background());
    if (!r.ok() || !r->has_value()) break;
    const DataRecord& rec = **r;
    EXPECT_EQ(rec.Schema, src.Schema);
    EXPECT_EQ(rec.Values.size(), src.Schema->Fields.size());
    std::vector<std::string> row;
    // Every value, the leading csvrow number included, is read back as text.
    for (std::size_t i = 0; i < rec.Values.size(); ++i) row.emplace_back(*rec.GetStringValue(i));
    run.rows.push_back(std::move(row));
  }
  task.join();
  EXPECT_TRUE(src.Input->Closed());
  return run;
}

// The header is cleaned: the mark is dropped, surrounding blanks and quotes are trimmed, and
// invalid bytes and U+FFFD are removed. Empty and repeated names are kept, and an integer csvrow
// field comes first, with all the others as strings. Trace: the last cell reads as "q" with its
// quotes, and header cleaning strips them to q.
TEST(CSVSource, BuildsTheSchemaFromTheCleanedHeader) {
  auto f = std::make_shared<TestFactory>("\xEF\xBB\xBFMachineID, \"Name\" ,,Name,a\xff\xef\xbf\xbd" "b,\"\"\"q\"\"\"\n");
  auto created = CreateCSVReader(Context::Background(), f);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  const DataDefinition& s = *created->Source->Schema;
  EXPECT_EQ(s.Source, "x.csv");
  EXPECT_EQ(s.BaseType, "");
  std::vector<std::string> names;
  for (const auto& fd : s.Fields) {
    names.push_back(fd.Name);
    EXPECT_EQ(fd.Type, names.size() == 1 ? FieldTypeInteger : FieldTypeString);
    EXPECT_EQ(fd.SubDefinition, nullptr);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"csvrow", "MachineID", "Name", "", "Name", "ab", "q"}));
  EXPECT_EQ(f->opens, 1);
  EXPECT_EQ(f->closes, 1);  // the header reading closed its stream
}

// csvrow numbers data records from 2, as if the header were row 1. Skipped empty lines and the
// extra lines of a quoted cell do not advance it.
TEST(CSVSource, DeliversEveryDataRowAsTextWithItsRowNumber) {
  struct Case {
    const char* name;
    std::string input;
    Rows want;
  } cases[] = {
      {"header only", "a,b\n", {}},
      {"header only without line end", "a,b", {}},
      {"blanks and empty cells kept", "a,b,c\n x , ,\n", {{"2", " x ", " ", ""}}},
      {"quoted cell across lines counts one row",
       "a,b\n\"line1\nline2\",x\n3,y\n",
       {{"2", "line1\nline2", "x"}, {"3", "3", "y"}}},
      {"empty lines skipped without counting", "a\n1\n\n\n2\n", {{"2", "1"}, {"3", "2"}}},
      {"CRLF lines and CRLF inside quotes", "a,b\r\n\"x\r\ny\",z\r\n",
       {{"2", "x\ny", "z"}}},
      {"invalid UTF-8 and U+FFFD dropped", "a\nx\xff\xef\xbf\xbdy\n", {{"2", "xy"}}},
      {"quotes read leniently", "a,b\nx\"y,\"p\"q\"\n", {{"2", "x\"y", "p\"q"}}},
      {"quote left open at the end", "a,b\n1,\"open\nstill", {{"2", "1", "open\nstill"}}},
      {"BOM before the header", "\xEF\xBB\xBF" "a\n1\n", {{"2", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = std::make_shared<TestFactory>(c.input);
    SourceRun run = CreateAndRun(f);
    EXPECT_FALSE(run.err) << run.err.Message();
    EXPECT_EQ(run.rows, c.want);
    EXPECT_EQ(f->opens, 2);
    EXPECT_EQ(f->opensWithCreationContext, 2);  // the task opens with the creation's context
    EXPECT_EQ(f->closes, 2);
  }
}

// Each failure comes back as one message with its prefix, and the rows before it still arrive.
// Example: with failAfter 9 the stream gives "a,b\n1,2\n3", so one row is delivered before "read
// broke".
TEST(CSVSource, FailuresCarryTheirTexts) {
  struct Case {
    const char* name;
    std::string input;
    int failOpen;
    std::size_t failAfter;
    std::string want;
    std::size_t rowsBefore;
  } cases[] = {
      {"empty file", "", 0, std::string::npos, "Failed to read header row in CSV x.csv: EOF", 0},
      {"BOM only", "\xEF\xBB\xBF", 0, std::string::npos,
       "Failed to read header row in CSV x.csv: EOF", 0},
      {"cannot open at creation", "a\n", 1, std::string::npos,
       "failed to open CSV Reader x.csv: boom", 0},
      {"cannot open in the task", "a\n", 2, std::string::npos,
       "failed to open CSV Reader x.csv: boom", 0},
      {"ragged row", "a,b,c\n1,2,3\n4,5,6\n\n7,8\n", 0, std::string::npos,
       "failure reading CSV x.csv: record on line 5: wrong number of fields", 2},
      {"ragged row after a multi-line cell", "a,b\n\"1\n2\",3\n4\n", 0, std::string::npos,
       "failure reading CSV x.csv: record on line 4: wrong number of fields", 1},
      {"stream fails mid-file", "a,b\n1,2\n3,4\n", 0, 9,
       "failure reading CSV x.csv: read broke", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = std::make_shared<TestFactory>(c.input);
    f->failOpen = c.failOpen;
    f->failAfter = c.failAfter;
    SourceRun run = CreateAndRun(f);
    ASSERT_TRUE(run.err);
    EXPECT_EQ(run.err.Message(), c.want);
    EXPECT_EQ(run.rows.size(), c.rowsBefore);
    EXPECT_EQ(f->closes, f->opens - (c.failOpen ? 1 : 0));  // every opened stream was closed
  }
}

// 5000 rows exceed the queue's 1000 slots, so the action blocks on a send. Cancelling must unblock
// it, close the queue, return a Cancelled error and still close the stream.
TEST(CSVSource, CancellationWhileTheQueueIsFullEndsTheTask) {
  std::string data = "a,b\n";
  for (int i = 0; i < 5000; ++i) data += std::to_string(i) + ",v\n";
  auto f = std::make_shared<TestFactory>(data);
  auto created = CreateCSVReader(Context::Background(), f);
  ASSERT_TRUE(created.ok());
  auto [ctx, cancel] = Context::Background().WithCancel();
  PipeContext pc{ctx, NewTracer("t")};
  Error err;
  std::thread task([&, &pc = pc] { err = created->Action(pc); });
  // Give the task time to fill the queue, then cancel: the blocked send must give up.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  cancel();
  task.join();
  EXPECT_TRUE(created->Source->Input->Closed());
  EXPECT_TRUE(err.Is(ErrorKind::Cancelled));
  EXPECT_EQ(f->closes, 2);
}

// A 50 MiB quoted cell passes through the queue intact, and the row after it is numbered 3.
TEST(CSVSource, CarriesAFiftyMegabyteCell) {
  std::string big(50 << 20, 'z');
  auto f = std::make_shared<TestFactory>("id,blob\n1,\"" + big + "\"\n2,x\n");
  SourceRun run = CreateAndRun(f);
  ASSERT_FALSE(run.err);
  ASSERT_EQ(run.rows.size(), 2u);
  EXPECT_EQ(run.rows[0][2].size(), big.size());
  EXPECT_EQ(run.rows[1], (std::vector<std::string>{"3", "2", "x"}));
}

}  // namespace
}  // namespace tally::pipeline
