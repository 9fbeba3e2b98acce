// CSV parsing speed on a large in-memory table of realistic inventory rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "pipeline/csv_reader.h"

namespace {

using tally::pipeline::AppendCleanCell;
using tally::pipeline::CsvReader;

// Reads a string it does not own, so each run starts without copying the table.
class ViewReader final : public tally::io::Reader {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  tally::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// About `bytes` of rows shaped like a filled computer table: ids, names, dates, numbers, a
// few quoted cells with commas or line breaks, some non-ASCII text.
const std::string& table(std::size_t bytes) {
  static std::string data;
  if (!data.empty()) return data;
  std::mt19937_64 rng(42);
  auto hex = [&](int n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) s += digits[rng() % 16];
    return s;
  };
  static const char* kOs[] = {"Windows Server 2019", "Ubuntu 22.04 LTS", "Red Hat Enterprise Linux 8",
                              "macOS 14.2"};
  static const char* kMakers[] = {"\"Dell, Inc.\"", "Lenovo", "HP", "Fujitsu Technology Solutions",
                                  "\"Caf\xC3\xA9 Systems \"\"Nord\"\"\""};
  data.reserve(bytes + 1024);
  data += "MachineID,Name,Domain,OperatingSystem,Manufacturer,Model,InventoryDate,"
          "TotalMemory,HddCount,IpAddress,Notes\r\n";
  while (data.size() < bytes) {
    data += hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12);
    data += ",host-" + std::to_string(rng() % 100000) + ",corp.example.com,";
    data += kOs[rng() % 4];
    data += ',';
    data += kMakers[rng() % 5];
    data += ",Model " + std::to_string(rng() % 900 + 100) + ",2024-0" +
            std::to_string(rng() % 9 + 1) + "-1" + std::to_string(rng() % 10) + "T08:30:00Z,";
    data += std::to_string((rng() % 64 + 1) * 1024) + "," + std::to_string(rng() % 4 + 1) + ",";
    data += "10." + std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "." +
            std::to_string(rng() % 256) + ",";
    if (rng() % 10 == 0) {
      data += "\"rack 4, row 2\nmoved in March\"";
    } else {
      data += "ok";
    }
    data += "\r\n";
  }
  return data;
}

constexpr std::size_t kTableBytes = 100u << 20;

void BM_CsvParse(benchmark::State& state) {
  const std::string& data = table(kTableBytes);
  std::int64_t records = 0;
  for (auto _ : state) {
    ViewReader in(data);
    CsvReader reader(in);
    std::vector<std::string_view> cells;
    while (!reader.Read(cells)) benchmark::DoNotOptimize(cells.data());
    records = reader.Records();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["records"] = static_cast<double>(records);
  state.counters["MB"] = static_cast<double>(data.size()) / 1e6;
}
BENCHMARK(BM_CsvParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Parsing plus what a source does with each cell: clean it and pack the row into one block.
void BM_CsvParseCleanPack(benchmark::State& state) {
  const std::string& data = table(kTableBytes);
  for (auto _ : state) {
    ViewReader in(data);
    CsvReader reader(in);
    std::vector<std::string_view> cells;
    std::string block;
    while (!reader.Read(cells)) {
      block.clear();
      for (std::string_view c : cells) AppendCleanCell(block, c);
      benchmark::DoNotOptimize(block.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_CsvParseCleanPack)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
