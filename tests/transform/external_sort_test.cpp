/*
 * Tests SortPipe and the run-file helpers beneath it. SortPipe sorts records by keys that ignore
 * letter case. With FileSortRecordLimit 0 it sorts wholly in memory; otherwise it spills sorted
 * batches to gzip run files and merges them. SortRun sets up one sort over a 1000-record input
 * channel and runs the task on its own thread. It feeds records with rising csvrow numbers, drains
 * the sorted ids, and Finish joins the thread and returns the task's error. Run files are created
 * under TempDirScope's path, and RunFiles lists those still present at each step.
 */
#include "transform/external_sort.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "test_util.h"

namespace tally::transform {
namespace {

using namespace testutil;  // NOLINT
using pipeline::FieldTypeInteger;
using pipeline::FieldTypeString;
using pipeline::RecordChannel;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Column 0 is the integer csvrow that Feed numbers; column 1 is the string id most tests sort by.
DefinitionPtr RowSchema() {
  return MakeSchema("x.csv", {{"csvrow", FieldTypeInteger}, {"id", FieldTypeString}});
}

// Runs one sort task on its own thread over a fed input.
struct SortRun {
  explicit SortRun(std::int64_t limit, std::int64_t poolSize = 2, std::int64_t level = 1,
                   std::vector<std::string> keys = {"id"}) {
    SortPipe cfg;
    cfg.FileSortRecordLimit = limit;
    cfg.CompressionLevel = level;
    // Only a spilling sort gets a pool; Sort refuses a positive limit without one.
    if (limit > 0) cfg.pool = NewConcurrencyPool(poolSize);
    TypedSource src = pipeline::NewTypedSource(in, schema, "CSVSource");
    auto sorted = cfg.Sort(h.ctx, src, keys);
    EXPECT_TRUE(sorted.ok()) << sorted.error().Message();
    out = std::move(*sorted);
  }
  // Joins here as well so a test that stops before Finish does not destroy a joinable std::thread,
  // which would terminate the process.
  ~SortRun() {
    if (th.joinable()) th.join();
  }
  void Start() {
    th = std::thread([this] { result = out.Task(h.pc); });
  }
  // csvrow is the running count of fed records, so values stay distinct across calls. close=false
  // keeps the input open for cancellation tests.
  void Feed(const std::vector<std::string>& ids, bool close = true) {
    for (const std::string& id : ids) {
      ASSERT_FALSE(in->Send(Context::Background(), Rec(schema, {std::to_string(fed++), id})));
    }
    if (close) in->Close();
  }
  Error Finish() {
    th.join();
    return result;
  }
  std::vector<std::string> DrainIds() {
    std::vector<std::string> ids;
    for (const DataRecord& r : Drain(*out.Source.Input)) ids.push_back(Text(r, 1));
    return ids;
  }

  Harness h{"Sort:x.csv"};
  DefinitionPtr schema = RowSchema();
  // Holds 1000 records; larger feeds rely on the started task reading while they are sent.
  std::shared_ptr<RecordChannel> in = std::make_shared<RecordChannel>(1000);
  SortOutput out;
  std::thread th;
  Error result;
  int fed = 0;
};

// Zero-padded ids such as k0000042 make string order match numeric order, and the fixed seed makes
// each shuffle repeatable.
std::vector<std::string> ShuffledIds(int n, unsigned seed) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(fmt::format("k{:07d}", i));
  std::shuffle(ids.begin(), ids.end(), std::mt19937(seed));
  return ids;
}

// The records' ids in key order (the key lowercases, so compare lowercased).
void ExpectSortedPermutation(std::vector<std::string> got, std::vector<std::string> fed) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  EXPECT_TRUE(std::is_sorted(
      got.begin(), got.end(),
      [&](const std::string& a, const std::string& b) { return lower(a) < lower(b); }));
  // Sorting both copies compares them as multisets, so a lost or duplicated record fails the
  // check.
  std::sort(got.begin(), got.end());
  std::sort(fed.begin(), fed.end());
  EXPECT_EQ(got, fed);
}

// Sort is refused for an unknown key, an unsortable key type, a limit without a pool and
// compression level 12. Key names match the schema without regard to case, and level -1 is
// accepted.
TEST(SortPipe, RefusesKeysItCannotBuild) {
  auto schema = MakeSchema("x.csv", {{"id", FieldTypeString}, {"at", pipeline::FieldTypeDateTime}});
  TypedSource src =
      pipeline::NewTypedSource(std::make_shared<RecordChannel>(1), schema, "CSVSource");
  SortPipe cfg;
  struct Case {
    std::vector<std::string> keys;
    const char* message;
  } cases[] = {
      {{"id", "nope"}, "the field 'nope' was not found in the source 'x.csv'"},
      {{"AT"}, "field 'at' is invalid for sorting: Type '2' is not supported"},
  };
  for (const Case& c : cases) {
    auto r = cfg.Sort(Context::Background(), src, c.keys);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.message);
  }
  cfg.FileSortRecordLimit = 5;  // a limit without a pool could never claim a token
  EXPECT_FALSE(cfg.Sort(Context::Background(), src, {"id"}).ok());
  cfg.pool = NewConcurrencyPool(1);
  // With a pool present, only the out-of-range level is left to refuse.
  cfg.CompressionLevel = 12;
  EXPECT_FALSE(cfg.Sort(Context::Background(), src, {"id"}).ok());

  cfg.CompressionLevel = -1;
  auto ok = cfg.Sort(Context::Background(), src, {"ID"});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Source.GetPipename(), "Sort");
  EXPECT_EQ(ok->Source.Schema, schema);
  // The output keeps the keys as the caller spelled them.
  EXPECT_THAT(ok->Source.Keys, ElementsAre("ID"));
  EXPECT_EQ(ok->Source.Input->Capacity(), kSortOutputCapacity);
}

TEST(SortPipe, InMemorySortSharesValuesAndWritesNoFile) {
  TempDirScope tmp;
  SortRun run(0);
  // Every seventh id is given an uppercase K, so those ids must interleave with the lowercase ones
  // in the output.
  std::vector<std::string> ids = ShuffledIds(100000, 1);
  // Letter case does not separate keys: "K..." sorts with "k...".
  for (std::size_t i = 0; i < ids.size(); i += 7) ids[i][0] = 'K';
  std::vector<DataRecord> fed;
  run.Start();
  std::thread feeder([&] {
    for (const std::string& id : ids) {
      DataRecord r = Rec(run.schema, {"1", id});
      // Keeps a copy of each sent record so the output's values can be matched against it.
      fed.push_back(r);
      ASSERT_FALSE(run.in->Send(Context::Background(), r));
    }
    run.in->Close();
  });
  std::vector<DataRecord> got = Drain(*run.out.Source.Input);
  feeder.join();
  ASSERT_FALSE(run.Finish());
  // Limit 0 sorts in memory, so no run file is ever created.
  EXPECT_TRUE(tmp.RunFiles().empty());

  std::vector<std::string> gotIds;
  for (const DataRecord& r : got) gotIds.push_back(Text(r, 1));
  ExpectSortedPermutation(gotIds, ids);
  // Each output record is an input record: same schema object, same values list.
  std::map<std::string, const DataRecord*> byId;
  for (const DataRecord& r : fed) byId[Text(r, 1)] = &r;
  // Samples every 997th output record and checks that it has the same schema pointer and the same
  // values storage as its input.
  for (std::size_t i = 0; i < got.size(); i += 997) {
    EXPECT_EQ(got[i].Schema, run.schema);
    EXPECT_TRUE(got[i].Values.SharesWith(byId.at(Text(got[i], 1))->Values));
  }
  std::string log = run.h.Log();
  EXPECT_THAT(log, HasSubstr("msg=\"Data received. Starting sort\" InputCount=100000"));
  EXPECT_THAT(log, HasSubstr("msg=\"Completed Sort\" OutputCount=100000"));
  EXPECT_THAT(log, Not(HasSubstr("temp")));
  auto in = run.h.segment->Kid("Sort-StreamIn");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->data["TotalRecords"], "100000");
  EXPECT_TRUE(in->closed);
  EXPECT_TRUE(run.h.segment->data.count("Source"));
}

// Each case is limit, record count and expected run count. A full batch spills only when a further
// record arrives. So 3 records at limit 3 stay in memory, 4 give two runs, and 7 give runs of 3, 3
// and 1.
TEST(SortPipe, BatchesSpillOnlyWhenAFurtherRecordArrives) {
  struct Case {
    std::int64_t limit;
    int records;
    int runs;
  } cases[] = {{3, 7, 3}, {3, 3, 0}, {3, 4, 2}, {1, 3, 3}, {7, 7, 0}};
  for (const Case& c : cases) {
    TempDirScope tmp;
    SortRun run(c.limit);
    std::vector<std::string> ids = ShuffledIds(c.records, 7);
    run.Start();
    run.Feed(ids);
    std::vector<std::string> got = run.DrainIds();
    ASSERT_FALSE(run.Finish()) << c.limit << "/" << c.records;
    ExpectSortedPermutation(got, ids);
    EXPECT_TRUE(tmp.RunFiles().empty());
    auto out = run.h.segment->Kid("Sort-StreamOut");
    ASSERT_TRUE(out);
    // Without a spill, StreamOut has no file count and the in-memory message is logged.
    if (c.runs == 0) {
      EXPECT_EQ(out->data.count("SortTempFileCount"), 0u);
      EXPECT_THAT(run.h.Log(), HasSubstr("Data received. Starting sort"));
    } else {
      EXPECT_EQ(out->data["SortTempFileCount"], std::to_string(c.runs));
      EXPECT_THAT(run.h.Log(),
                  HasSubstr(fmt::format("msg=\"Removing Sort temp files\" FileCount={}", c.runs)));
    }
  }
}

TEST(SortPipe, RunFilesArePrivateAndGoneBeforeTheStreamEnds) {
  TempDirScope tmp;
  // Four runs of a queue's worth each do not fit the output queue: the merge waits on it with
  // its four runs open.
  const int limit = static_cast<int>(kSortOutputCapacity);
  SortRun run(limit);
  std::vector<std::string> ids = ShuffledIds(4 * limit, 5);
  run.Start();
  run.Feed(ids);
  // Once the first record arrives, all four run files exist, so their modes can be checked.
  ASSERT_TRUE(run.out.Source.Input->ReceiveBlocking());
  std::vector<std::string> files = tmp.RunFiles();
  EXPECT_EQ(files.size(), 4u);
  for (const std::string& f : files) {
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;  // private to the owner
  }
  // The one record received above is not counted again.
  EXPECT_EQ(run.DrainIds().size(), ids.size() - 1);
  EXPECT_TRUE(tmp.RunFiles().empty());  // deleted before the end of the stream was seen
  ASSERT_FALSE(run.Finish());
}

// Seven mixed-case ids at limit 3 give three runs. The listed messages must appear in this order,
// each searched from the previous match.
TEST(SortPipe, ExternalPathLogsEveryStep) {
  TempDirScope tmp;
  SortRun run(3);
  run.Start();
  run.Feed({"g", "B", "e", "a", "F", "c", "d"});
  EXPECT_THAT(run.DrainIds(), ElementsAre("a", "B", "c", "d", "e", "F", "g"));
  ASSERT_FALSE(run.Finish());
  EXPECT_TRUE(tmp.RunFiles().empty());

  std::string log = run.h.Log();
  const char* inOrder[] = {
      "msg=\"Started Sorting\"",
      "msg=\"Claiming sort pool channel\" used=0 max=2",
      "msg=\"Sort has finished receiving data. Waiting for sort tasks to finish\" InputCount=7",
      "msg=\"Sort will now start to feed results\" FileCount=3 TotalDiskUsedBytes=",
      "msg=\"Completed Sort\" OutputCount=7",
      "msg=\"Removing Sort temp files\" FileCount=3",
  };
  std::size_t at = 0;
  for (const char* entry : inOrder) {
    std::size_t found = log.find(entry, at);
    ASSERT_NE(found, std::string::npos) << entry << "\n" << log;
    at = found;
  }
  for (const char* entry :
       {"msg=\"Started sorting before writing to temp file ", "started encoding to temp file ",
        "msg=\"Finished encoding (", "files size = ", "msg=\"Returning sort pool channel\""}) {
    // These are only checked to appear, not where.
    EXPECT_THAT(log, HasSubstr(entry));
  }
  EXPECT_THAT(log, HasSubstr("pipe=Sort:x.csv"));
  EXPECT_THAT(log, Not(HasSubstr("lvl=error")));
  auto out = run.h.segment->Kid("Sort-StreamOut");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->closed);
  for (const char* k : {"TotalTimeStreamingOutNS", "TotalTimeWaitingNS", "SortTempFileCount"}) {
    EXPECT_TRUE(out->data.count(k)) << k;
  }
}

TEST(SortPipe, AHundredThousandRecordsThroughAHundredRuns) {
  // At each level, 100000 records in batches of 1000 give exactly 100 run files.
  for (std::int64_t level : {0, -1, 9}) {
    TempDirScope tmp;
    SortRun run(1000, 3, level);
    std::vector<std::string> ids = ShuffledIds(100000, 3);
    run.Start();
    // Feeding on its own thread is needed because 100000 records exceed the 1000-record input
    // channel.
    std::thread feeder([&] { run.Feed(ids); });
    std::vector<std::string> got = run.DrainIds();
    feeder.join();
    ASSERT_FALSE(run.Finish()) << level;
    ExpectSortedPermutation(got, ids);
    EXPECT_TRUE(tmp.RunFiles().empty());
    EXPECT_EQ(run.h.segment->Kid("Sort-StreamOut")->data["SortTempFileCount"], "100");
  }
}

TEST(SortPipe, EmptyInputGivesAnEmptyClosedStream) {
  TempDirScope tmp;
  SortRun run(3);
  run.Start();
  run.Feed({});
  EXPECT_TRUE(run.DrainIds().empty());
  ASSERT_FALSE(run.Finish());
  std::string log = run.h.Log();
  EXPECT_THAT(log, HasSubstr("msg=\"Data received. Starting sort\" InputCount=0"));
  EXPECT_THAT(log, HasSubstr("msg=\"Completed Sort\" OutputCount=0"));
  EXPECT_TRUE(tmp.RunFiles().empty());
}

// Cancellation at every wait ends the task with no error, a closed output and no run files. Only a
// sort cancelled before any record has no trace child segment and no completion log.
TEST(SortPipe, CancellationAtEveryWaitEndsWithoutErrorOrFiles) {
  enum class When { BeforeFirst, WhileReading, WhileMerging, WhileStreamingInMemory };
  for (When when :
       {When::BeforeFirst, When::WhileReading, When::WhileMerging, When::WhileStreamingInMemory}) {
    TempDirScope tmp;
    // Limit 10 spills runs; the in-memory case uses 0.
    SortRun run(when == When::WhileStreamingInMemory ? 0 : 10);
    run.Start();
    switch (when) {
      case When::BeforeFirst:
        break;
      case When::WhileReading:
        // The loop below waits for the fifth file, so the cancellation lands while the sort waits
        // for more input.
        run.Feed(ShuffledIds(55, 2), false);  // five runs spilled, the input stays open
        while (tmp.RunFiles().size() < 5) std::this_thread::yield();
        break;
      case When::WhileMerging:
      case When::WhileStreamingInMemory:
        run.Feed(ShuffledIds(500, 2));
        ASSERT_TRUE(run.out.Source.Input->ReceiveBlocking());
        // The output queue fills up and the sort waits to send.
        break;
    }
    run.h.Cancel();
    ASSERT_FALSE(run.Finish()) << static_cast<int>(when);
    EXPECT_TRUE(run.out.Source.Input->Closed());
    EXPECT_TRUE(tmp.RunFiles().empty()) << static_cast<int>(when);
    if (when == When::BeforeFirst) {
      EXPECT_TRUE(run.h.segment->kids.empty());
      EXPECT_THAT(run.h.Log(), Not(HasSubstr("Completed Sort")));
    } else {
      EXPECT_THAT(run.h.Log(), HasSubstr("Completed Sort"));
    }
  }
}

// Batches of 4 keyed on csvrow: 20 valid integers fill five runs before "7.0" fails to parse. The
// parse error is returned, and all five runs are removed.
TEST(SortPipe, AKeyErrorEndsTheSortAfterItsWritersAndRemovesTheirRuns) {
  TempDirScope tmp;
  SortRun run(4, 2, 1, {"csvrow"});
  run.Start();
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(run.in->Send(Context::Background(), Rec(run.schema, {std::to_string(i), "x"})));
  }
  ASSERT_FALSE(run.in->Send(Context::Background(), Rec(run.schema, {"7.0", "x"})));
  run.in->Close();
  (void)run.DrainIds();
  Error err = run.Finish();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(strconv.ParseInt: parsing "7.0": invalid syntax)");
  EXPECT_TRUE(tmp.RunFiles().empty());
  EXPECT_THAT(run.h.Log(), HasSubstr("msg=\"Removing Sort temp files\" FileCount=5"));
}

TEST(SortPipe, ARunThatCannotBeWrittenFailsTheSort) {
  TempDirScope tmp;
  // Regular files of this process may not grow beyond 64 bytes while the sort runs; a write
  // beyond that fails with EFBIG instead of raising SIGXFSZ.
  struct sigaction ignore {
  }, old{};
  // SIGXFSZ is ignored, and the old action is restored after Finish, so the oversized write
  // returns an error instead of ending the process.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 64;
  setrlimit(RLIMIT_FSIZE, &small);

  // One pool slot and batches of 50 records, so the first run file passes the 64-byte limit.
  SortRun run(50, 1, 0);
  run.Start();
  std::thread feeder([&] { run.Feed(ShuffledIds(200, 4)); });
  (void)run.DrainIds();
  feeder.join();
  Error err = run.Finish();
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);

  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("error occured during encoding: write: File too large"));
  // The failure is logged at error level as well as returned.
  EXPECT_THAT(run.h.Log(), HasSubstr("lvl=error pipe=Sort:x.csv msg=\"One of sort tasks failed\""));
  EXPECT_TRUE(tmp.RunFiles().empty());
}

// Unlinking one run file while the merge holds it open makes its later removal fail. That failure
// is logged once, and the other runs are still removed.
TEST(SortPipe, ARunThatCannotBeDeletedIsReportedAndTheOthersStillGo) {
  TempDirScope tmp;
  const int limit = static_cast<int>(kSortOutputCapacity);
  SortRun run(limit);
  run.Start();
  run.Feed(ShuffledIds(4 * limit, 6));
  ASSERT_TRUE(run.out.Source.Input->ReceiveBlocking());
  std::vector<std::string> files = tmp.RunFiles();
  ASSERT_EQ(files.size(), 4u);
  ASSERT_EQ(unlink(files[1].c_str()), 0);  // gone before the sort gets to it
  // The open run is still read to its end.
  EXPECT_EQ(run.DrainIds().size(), static_cast<std::size_t>(4 * limit - 1));
  // A failed delete is logged, not returned.
  ASSERT_FALSE(run.Finish());
  EXPECT_TRUE(tmp.RunFiles().empty());
  std::string log = run.h.Log();
  EXPECT_THAT(log, HasSubstr(fmt::format(
                       "lvl=error pipe=Sort:x.csv msg=\"Failed to delete file\" File={} Reason=",
                       files[1])));
  // Equal first and last match positions mean the message appears exactly once.
  EXPECT_EQ(log.find("Failed to delete file"), log.rfind("Failed to delete file"));
}

// ---- the run file pieces ----

std::vector<sortContainer> Containers(int n) {
  // Sort keys count down from n as five-digit strings, so the batch starts in reverse order.
  // Values hold text, an absent value and a negative int.
  std::vector<sortContainer> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(sortContainer{
        fmt::format("{:05d}", n - i),
        ValueList{FieldValue::Text(fmt::format("v{}", i)), FieldValue(), FieldValue::Int(-i)}});
  }
  return out;
}

// Writes a fresh run file and returns its name. The batch is built in reverse yet reads back
// sorted, and writeRun is expected to close the descriptor and set fd to -1.
std::string WriteRunFile(int n, int level) {
  Result<runFile> f = createRunFile();
  EXPECT_TRUE(f.ok());
  sortContainerArray batch{Containers(n)};
  EXPECT_FALSE(writeRun(Context::Background(), level, f->fd, f->name, batch));
  EXPECT_EQ(f->fd, -1);
  return f->name;
}

TEST(RunFiles, AreGzipStreamsThatReadBackSorted) {
  TempDirScope tmp;
  std::string name = WriteRunFile(250, 6);
  // Run files are named with a sortTemp- prefix under the temp directory.
  EXPECT_EQ(name.rfind(tmp.path() + "/sortTemp-", 0), 0u) << name;
  // The system's gzip accepts the file as a whole, valid stream.
  if (std::system("command -v gzip >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("gzip -t " + name).c_str()), 0);
  }
  // The reader's read-ahead task runs in this group, so Wait reports any read failure.
  auto [group, gctx] = pipeline::RecoverableErrorGroup::WithContext(Context::Background());
  auto reader = createSortedFileReader(gctx, *group, name);
  ASSERT_TRUE(reader.ok()) << reader.error().Message();
  std::vector<std::string> keys;
  // EOF_ turns true once no container is left; top is the current one.
  for (sortedFileReader& r = **reader; !r.EOF_; r.Next()) {
    keys.push_back(r.top->SortValues);
    // Absent and int kinds survive the write and read.
    EXPECT_EQ(r.top->RecordValues.KindAt(1), pipeline::ValueKind::Absent);
    EXPECT_EQ(r.top->RecordValues.KindAt(2), pipeline::ValueKind::Int);
  }
  EXPECT_EQ(keys.size(), 250u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_FALSE(group->Wait());
  EXPECT_FALSE((*reader)->Close());
}

TEST(RunFiles, BadFilesFailAtOpeningOrWhileReadingAhead) {
  TempDirScope tmp;
  // Large enough that the reader's first buffer does not reach the damage.
  std::string good = WriteRunFile(100000, 1);
  std::ifstream in(good, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto write = [&](const std::string& name, const std::string& data) {
    std::ofstream(tmp.path() + "/" + name, std::ios::binary) << data;
    return tmp.path() + "/" + name;
  };
  // Refused before any task starts.
  for (const std::string& name :
       {write("empty", ""), write("plain", "not gzip at all"), tmp.path() + "/missing"}) {
    auto [group, gctx] = pipeline::RecoverableErrorGroup::WithContext(Context::Background());
    auto reader = createSortedFileReader(gctx, *group, name);
    EXPECT_FALSE(reader.ok()) << name;
  }
  // Opened, then the read-ahead task fails and ends the stream of containers.
  std::string flipped = bytes;
  // XOR-ing a middle byte damages the compressed data beyond the reader's first buffer.
  flipped[bytes.size() / 2] = static_cast<char>(flipped[bytes.size() / 2] ^ 0x55);
  for (const std::string& name :
       {write("truncated", bytes.substr(0, bytes.size() / 2)), write("flipped", flipped)}) {
    auto [group, gctx] = pipeline::RecoverableErrorGroup::WithContext(Context::Background());
    auto reader = createSortedFileReader(gctx, *group, name);
    ASSERT_TRUE(reader.ok()) << name << ": " << reader.error().Message();
    while (!(*reader)->EOF_) (*reader)->Next();
    // Reading to EOF lets the failed read-ahead end the stream; the failure surfaces from Wait.
    EXPECT_TRUE(group->Wait()) << name;
  }
}

// Builds three readers over filled, closed buffers instead of files. The heap must always put the
// reader with the smallest current key at index 0.
TEST(RunFiles, HeapMergesReadersInKeyOrder) {
  std::vector<std::unique_ptr<sortedFileReader>> readers;
  fileReaderPriorityQueue heap;
  std::vector<std::vector<std::string>> runs = {{"b", "e", "h"}, {"a", "f"}, {"c", "d", "g", "i"}};
  for (auto& run : runs) {
    auto r = std::make_unique<sortedFileReader>();
    r->buffer = std::make_shared<Channel<sortContainer>>(10);
    for (auto& k : run) ASSERT_FALSE(r->buffer->Send(Context::Background(), sortContainer{k, {}}));
    r->buffer->Close();
    // Next loads the first container into top before the reader joins the heap.
    r->Next();
    heap.Push(r.get());
    readers.push_back(std::move(r));
  }
  heap.Init();
  std::string merged;
  while (heap.Len() > 0) {
    sortedFileReader* head = heap.readers[0];
    merged += head->top->SortValues;
    // A reader with more data is re-sifted from the root; an exhausted one is popped.
    if (head->Next()) {
      heap.Fix(0);
    } else {
      heap.PopMin();
    }
  }
  EXPECT_EQ(merged, "abcdefghi");
}

}  // namespace
}  // namespace tally::transform
