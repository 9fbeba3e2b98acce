// Transformer figures: sort-key generation, the in-memory sort of a million ten-field records
// (with the heap it holds per record), the external sort of the same through runs of 100 000,
// grouping and joining.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "log/logger.h"
#include "pipeline/data_record.h"
#include "pipeline/pipeline.h"
#include "pipeline/tracing.h"
#include "transform/external_sort.h"
#include "transform/group.h"
#include "transform/join.h"
#include "transform/sort_key.h"

namespace tally::transform {
namespace {

using pipeline::DataDefinition;
using pipeline::DataRecord;
using pipeline::DefinitionPtr;
using pipeline::FieldDefinition;
using pipeline::PackedRowBuilder;
using pipeline::RecordChannel;

// One million records, shared by the sort-key, sort-stage, group and join benchmarks.
constexpr long kRecords = 1000000;

DefinitionPtr tenFieldSchema() {
  auto d = std::make_shared<DataDefinition>();
  d->Source = "bench.csv";
  for (const char* name : {"MachineID", "Name", "Manufacturer", "Model", "Cores", "Memory", "Arch",
                           "Location", "InventoryDate", "State"}) {
    // Every field starts as a string; the next line then makes one field an integer.
    d->Fields.push_back(FieldDefinition{name, pipeline::FieldTypeString, nullptr});
  }
  // Index 4 is Cores, so a sort key on Cores takes the integer path, while MachineID takes the
  // string path.
  d->Fields[4].Type = pipeline::FieldTypeInteger;
  return d;
}

// One record of about 100 bytes of text, like a row of an inventory table. Keys are shuffled so
// that the sort has real work to do.
DataRecord makeRecord(const DefinitionPtr& schema, PackedRowBuilder& b, long key, long i) {
  // Only MachineID comes from key; the other cells come from i, in schema order. For example, key
  // 42 and i = 100 give MACHINE-00000042, host-100.example.org, Model 3, 37 cores, 5120 memory and
  // "Rack 20, row 4". Cores and Memory are packed as decimals to match the integer type.
  b.Add(fmt::format("MACHINE-{:08}", key));
  b.Add(fmt::format("host-{}.example.org", i % 9973));
  b.Add("Vendor Inc");
  b.Add(fmt::format("Model {}", i % 97));
  b.AddDecimal(i % 64 + 1);
  b.AddDecimal((i % 32 + 1) * 1024);
  b.Add("x86_64");
  b.Add(fmt::format("Rack {}, row {}", i % 40, i % 12));
  b.Add("2021-03-04T05:06:07Z");
  b.Add("ok");
  return DataRecord(schema, b.Build());
}

// Each of the distinct values appears n / distinct times, then the list is shuffled with the fixed
// seed 42 so the order repeats across runs. For example, n = 8 and distinct = 4 give 0 to 3 twice
// each, in mixed order.
std::vector<long> shuffledKeys(long n, long distinct) {
  std::vector<long> keys(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) keys[static_cast<std::size_t>(i)] = i % distinct;
  std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
  return keys;
}

const std::vector<DataRecord>& records() {
  // Built on the first call only; later calls return the same vector.
  static const std::vector<DataRecord> all = [] {
    DefinitionPtr schema = tenFieldSchema();
    std::vector<long> keys = shuffledKeys(kRecords, kRecords);
    std::vector<DataRecord> out;
    out.reserve(kRecords);
    PackedRowBuilder b;
    for (long i = 0; i < kRecords; ++i) {
      out.push_back(makeRecord(schema, b, keys[static_cast<std::size_t>(i)], i));
    }
    return out;
  }();
  return all;
}

sortKeyGen keyGen(const DefinitionPtr& schema, std::vector<std::string> names) {
  auto fields = schema->SelectFields(names);
  return std::move(createSortKeyGen(schema, *fields).value());
}

void BM_SortKeyGen(benchmark::State& state) {
  const auto& recs = records();
  // Arg 1 (named integer) keys on Cores, and Arg 0 keys on the string field MachineID.
  sortKeyGen gen = keyGen(recs[0].Schema, {state.range(0) ? "Cores" : "MachineID"});
  std::string key;
  for (auto _ : state) {
    for (const DataRecord& r : recs) {
      if (gen.appendSortKey(r, key)) state.SkipWithError("key failed");
      benchmark::DoNotOptimize(key.data());
    }
  }
  // Iteration-invariant rate multiplies the per-iteration count by the number of iterations before
  // dividing by the time.
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(recs.size()),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SortKeyGen)->Arg(0)->ArgName("integer")->Arg(1)->Unit(benchmark::kMillisecond);

// Containers for a million records, then the sort; the heap held while the batch waits is
// measured with the records themselves held only by their containers, as in the sort stage.
void BM_InMemorySort(benchmark::State& state) {
  DefinitionPtr schema = tenFieldSchema();
  sortKeyGen gen = keyGen(schema, {"MachineID"});
  std::vector<long> keys = shuffledKeys(kRecords, kRecords);
  double bytesPerRecord = 0;
  for (auto _ : state) {
    // Building the containers is excluded from the timing, so only batch.Sort is timed.
    state.PauseTiming();
    std::size_t before = mallinfo2().uordblks;
    sortContainerArray batch;
    batch.items.reserve(kRecords);
    {
      PackedRowBuilder b;
      for (long i = 0; i < kRecords; ++i) {
        DataRecord r = makeRecord(schema, b, keys[static_cast<std::size_t>(i)], i);
        batch.items.push_back(std::move(gen.NewContainer(r).value()));
      }
    }
    // For example, a heap growth of 150000000 bytes reads as 150 bytes per record.
    bytesPerRecord = static_cast<double>(mallinfo2().uordblks - before) / kRecords;
    state.ResumeTiming();
    batch.Sort();
    benchmark::DoNotOptimize(batch.items.data());
  }
  state.counters["records/s"] =
      benchmark::Counter(kRecords, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["heap_bytes_per_record"] = bytesPerRecord;
}
// Fixed at three iterations, because each one builds a million records.
BENCHMARK(BM_InMemorySort)->Unit(benchmark::kMillisecond)->Iterations(3);

// The sort stage end to end: a feeder thread, the sort task, a draining consumer. Arguments:
// record limit (0: in memory) and compression level.
void BM_SortStage(benchmark::State& state) {
  const auto& recs = records();
  std::int64_t written = 0;
  for (auto _ : state) {
    auto out = std::make_shared<io::StringWriter>();
    // Logs go to a StringWriter with the debug switch on, so the regex below can find
    // TotalDiskUsedBytes in out.
    Context ctx = log::detail::WithDebugSwitch(log::New(Context::Background(), out), true);
    SortPipe cfg;
    // Limit 0 keeps every record in memory; 100000 uses runs of that size. The compression level
    // is passed through unchanged.
    cfg.FileSortRecordLimit = state.range(0);
    cfg.CompressionLevel = state.range(1);
    cfg.pool = NewConcurrencyPool(2);
    auto in = std::make_shared<RecordChannel>(1000);
    auto sorted =
        cfg.Sort(ctx, pipeline::NewTypedSource(in, recs[0].Schema, "CSVSource"), {"MachineID"});
    pipeline::PipeContext pc{ctx, pipeline::NewTracer("Sort:bench.csv")};
    Error err;
    // Three threads run at once: the sort task, a feeder and this consumer. The feeder closes the
    // input only after sending all records, which lets the sort finish reading.
    std::thread task([&] { err = sorted->Task(pc); });
    std::thread feeder([&] {
      for (const DataRecord& r : recs) (void)in->Send(Context::Background(), r);
      in->Close();
    });
    long n = 0;
    while (sorted->Source.Input->ReceiveBlocking()) ++n;
    feeder.join();
    task.join();
    // Every record must come out of the sort; a short count marks the run as failed.
    if (err || n != kRecords) state.SkipWithError("sort failed");
    std::smatch m;
    // If no line matches, written keeps its earlier value, starting at 0.
    if (std::regex_search(out->out, m, std::regex("TotalDiskUsedBytes=(\\d+)"))) {
      written = std::stoll(m[1]);
    }
  }
  state.counters["records/s"] =
      benchmark::Counter(kRecords, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes_written"] = static_cast<double>(written);
}
BENCHMARK(BM_SortStage)
    ->ArgNames({"limit", "level"})
    ->Args({0, 0})
    ->Args({100000, 1})
    ->Args({100000, -1})
    ->Args({100000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// Grouping a million records ordered on a key with runs of four.
void BM_Group(benchmark::State& state) {
  DefinitionPtr schema = tenFieldSchema();
  std::vector<DataRecord> recs;
  recs.reserve(kRecords);
  PackedRowBuilder b;
  // i / 4 gives keys 0,0,0,0,1,1,1,1,…, so the input is already in key order with 250000 runs of
  // four.
  for (long i = 0; i < kRecords; ++i) recs.push_back(makeRecord(schema, b, i / 4, i));
  long groups = 0;
  for (auto _ : state) {
    auto in = std::make_shared<RecordChannel>(1000);
    auto src = pipeline::NewOrderedSource(in, schema, "Sort", {"MachineID"});
    auto g = GroupRecords(Context::Background(), src, "MachineID", "Kids");
    pipeline::PipeContext pc{Context::Background(), pipeline::NewTracer("GroupRecords:bench")};
    Error err;
    std::thread task([&] { err = g->Task(pc); });
    std::thread feeder([&] {
      for (const DataRecord& r : recs) (void)in->Send(Context::Background(), r);
      in->Close();
    });
    groups = 0;
    while (g->Source.Input->ReceiveBlocking()) ++groups;
    feeder.join();
    task.join();
    if (err) state.SkipWithError("group failed");
  }
  state.counters["records/s"] =
      benchmark::Counter(kRecords, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["groups"] = static_cast<double>(groups);
}
BENCHMARK(BM_Group)->Unit(benchmark::kMillisecond)->UseRealTime();

// Joining 500 000 parents with a grouped child stream that has a run for every other parent.
void BM_Join(benchmark::State& state) {
  constexpr long kParents = 500000;
  DefinitionPtr parent = tenFieldSchema();
  // A copy of the parent schema that differs only in Source.
  auto kid = std::make_shared<DataDefinition>(*parent);
  kid->Source = "kids.csv";
  auto grouped = std::make_shared<DataDefinition>();
  grouped->Source = "kids.csv";
  // Each child row pairs a MachineID with a nested Kids list of records in the kid schema.
  grouped->Fields = {{"MachineID", pipeline::FieldTypeString, nullptr},
                     {"Kids", pipeline::FieldTypeNested, kid}};
  std::vector<DataRecord> parents, kids;
  PackedRowBuilder b;
  for (long i = 0; i < kParents; ++i) {
    parents.push_back(makeRecord(parent, b, i, i));
    if (i % 2 == 0) {
      DataRecord k = makeRecord(kid, b, i, i);
      // The child row for an even parent takes that kid's slot 0 (its MachineID) and a list
      // holding the one kid.
      kids.push_back(DataRecord(
          grouped, pipeline::ValueList{k.Values.At(0), pipeline::FieldValue::List({k})}));
    }
  }
  for (auto _ : state) {
    auto pin = std::make_shared<RecordChannel>(1000);
    auto kin = std::make_shared<RecordChannel>(100);
    auto j = joinCore(Context::Background(), {"MachineID"}, false, true,
                      {pipeline::NewOrderedSource(pin, parent, "Sort", {"MachineID"}),
                       pipeline::NewOrderedSource(kin, grouped, "Group", {"MachineID"})});
    pipeline::PipeContext pc{Context::Background(), pipeline::NewTracer("Join:bench")};
    Error err;
    std::thread task([&] { err = j->Task(pc); });
    // Each input gets its own feeder thread, so a full channel on one side never holds up sends on
    // the other.
    std::thread fp([&] {
      for (const DataRecord& r : parents) (void)pin->Send(Context::Background(), r);
      pin->Close();
    });
    std::thread fk([&] {
      for (const DataRecord& r : kids) (void)kin->Send(Context::Background(), r);
      kin->Close();
    });
    long n = 0;
    while (j->Joined.Input->ReceiveBlocking()) ++n;
    fp.join();
    fk.join();
    task.join();
    // Every parent must come out, including the half that has no children.
    if (err || n != kParents) state.SkipWithError("join failed");
  }
  // The rate counts both inputs: 500000 parents plus 250000 child rows, 750000 per iteration.
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(parents.size() + kids.size()),
                         benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Join)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tally::transform

BENCHMARK_MAIN();
