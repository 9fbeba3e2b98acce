// Record figures: the heap bytes a CSV row costs while it waits (in a sort, say), and the speed
// of packing rows and of reading and cloning records.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "pipeline/data_record.h"

namespace tally::pipeline {
namespace {

// Ten cells making a 100-byte CSV line (commas and line feed included).
std::vector<std::string> hundredByteRow(long i) {
  std::vector<std::string> cells = {
      fmt::format("MACHINE-{:08}", i), "host-17.example.org", "Vendor Inc", "Model 5", "8",
      "16384", "x86_64", "rack 4", "2021-03-04", "ok"};
  return cells;
}

std::size_t lineBytes(const std::vector<std::string>& cells) {
  std::size_t n = cells.size();  // commas and the line feed
  for (const auto& c : cells) n += c.size();
  return n;
}

std::size_t heapInUse() { return mallinfo2().uordblks; }

void BM_BytesPerRecord(benchmark::State& state) {
  const long n = state.range(0);
  auto schema = std::make_shared<DataDefinition>();
  std::vector<std::vector<std::string>> rows;
  rows.reserve(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) rows.push_back(hundredByteRow(i));
  double perRecord = 0;
  for (auto _ : state) {
    std::vector<DataRecord> held;
    held.reserve(static_cast<std::size_t>(n));
    PackedRowBuilder b;
    std::size_t before = heapInUse();
    for (long i = 0; i < n; ++i) {
      b.AddDecimal(i + 2);  // csvrow
      for (const auto& c : rows[static_cast<std::size_t>(i)]) b.Add(c);
      held.emplace_back(schema, b.Build());
    }
    std::size_t after = heapInUse();
    perRecord = static_cast<double>(after - before) / static_cast<double>(n);
    benchmark::DoNotOptimize(held.data());
  }
  state.counters["csv_line_bytes"] = static_cast<double>(lineBytes(rows[0]));
  // The records' own slots (the vector holding them) are included in the heap figure.
  state.counters["bytes_per_record"] = perRecord;
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BytesPerRecord)->Arg(1 << 18)->Unit(benchmark::kMillisecond);

void BM_ReadAllCells(benchmark::State& state) {
  auto schema = std::make_shared<DataDefinition>();
  PackedRowBuilder b;
  b.AddDecimal(2);
  for (const auto& c : hundredByteRow(1)) b.Add(c);
  DataRecord r(schema, b.Build());
  for (auto _ : state) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < r.Values.size(); ++i) total += r.GetStringValue(i)->size();
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_ReadAllCells);

void BM_CloneAndChangeOneSlot(benchmark::State& state) {
  auto schema = std::make_shared<DataDefinition>();
  PackedRowBuilder b;
  b.AddDecimal(2);
  for (const auto& c : hundredByteRow(1)) b.Add(c);
  DataRecord r(schema, b.Build());
  for (auto _ : state) {
    DataRecord c = r.Clone();
    c.Values.Set(1, FieldValue::Text("changed"));
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CloneAndChangeOneSlot);

}  // namespace
}  // namespace tally::pipeline

BENCHMARK_MAIN();
