// Pipeline runtime figures: record hand-offs between two threads through a queue, and the CSV
// source end to end (parse, clean, pack, queue) into a draining consumer.
//
// Besides the benchmarks, two modes serve `make bench-pipeline-rss`:
//   pipeline_bench --generate <file> <megabytes>   writes a CSV file of about that size
//   pipeline_bench --rss <file>                    reads it through a CSV source into a draining
//                                                  consumer and prints the peak resident size
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "pipeline/csv_reader.h"
#include "pipeline/csv_source.h"

namespace tally::pipeline {
namespace {

// One data row of about 100 bytes: a key and nine cells, like an inventory table.
void appendRow(std::string& out, long i) {
  // Formats row i straight onto the end of out, and every cell is derived from i. For example, i =
  // 5 gives MACHINE-00000005, host-5.example.org, Model 5, cores 6, memory 6144 and "Rack 5, row
  // 5". The location cell contains a comma, so it is written quoted.
  fmt::format_to(std::back_inserter(out),
                 "MACHINE-{:08},host-{}.example.org,Vendor Inc,Model {},{},{},x86_64,\"Rack {}, "
                 "row {}\",2021-03-04T05:06:07Z,ok\n",
                 i, i % 9973, i % 97, i % 64 + 1, (i % 32 + 1) * 1024, i % 40, i % 12);
}

const char* kHeader =
    "MachineID,Name,Manufacturer,Model,Cores,Memory,Arch,Location,InventoryDate,State\n";

// Appends rows while the size is still below bytes, so the result overshoots by less than one row
// (about 100 bytes). The extra 256 bytes of reserve covers that, so growth normally needs no
// reallocation.
std::string generateCsv(std::size_t bytes) {
  std::string out = kHeader;
  out.reserve(bytes + 256);
  for (long i = 0; out.size() < bytes; ++i) appendRow(out, i);
  return out;
}

// Each OpenReader returns a new StringReader over the same string, so every iteration parses from
// the start. Only a reference is held, so the string must outlive the factory; the caller uses a
// static string.
class MemoryFactory : public ReaderFactory {
 public:
  explicit MemoryFactory(const std::string& data) : data_(data) {}
  std::string GetDescriptor() const override { return "bench.csv"; }
  Result<std::unique_ptr<io::ReadCloser>> OpenReader(const Context&) override {
    std::unique_ptr<io::ReadCloser> r = std::make_unique<io::StringReader>(data_);
    return r;
  }

 private:
  const std::string& data_;
};

// Opens the path again on every call and passes an open failure back as the Result's error.
class FileFactory : public ReaderFactory {
 public:
  explicit FileFactory(std::string path) : path_(std::move(path)) {}
  std::string GetDescriptor() const override { return path_; }
  Result<std::unique_ptr<io::ReadCloser>> OpenReader(const Context&) override {
    auto f = File::OpenRead(path_);
    if (!f.ok()) return f.error();
    std::unique_ptr<io::ReadCloser> r = std::move(*f);
    return r;
  }

 private:
  std::string path_;
};

// Runs a CSV source into a consumer that drops every record; returns the records seen.
Result<long> drainSource(const ReaderFactoryPtr& factory) {
  auto created = CreateCSVReader(Context::Background(), factory);
  // Returns before any thread is started, so there is nothing to join on this path.
  if (!created.ok()) return created.error();
  PipeContext pc{Context::Background(), NewTracer("ReadCSV")};
  Error taskErr;
  // Action runs on its own thread while this thread drains the output. The receive loop ends on a
  // failed Receive or an empty optional. taskErr is read only after join, so the write made by the
  // task thread is visible.
  std::thread task([&] { taskErr = created->Action(pc); });
  long n = 0;
  for (;;) {
    auto r = created->Source->Input->Receive(Context::Background());
    if (!r.ok() || !r->has_value()) break;
    ++n;
  }
  task.join();
  if (taskErr) return taskErr;
  return n;
}

// Moves 2^20 small records from a producer thread to this one, over a queue of the
// benchmark's capacity: `send(ch, ctx, record)` on the producer side, `receive(ch, ctx)` (a
// callable giving the next optional record) here.
template <typename Send, typename Receive>
void handOff(benchmark::State& state, Send send, Receive receive) {
  // Queue capacity comes from the benchmark argument: 10, 100 or 1000.
  const std::size_t capacity = static_cast<std::size_t>(state.range(0));
  auto schema = std::make_shared<DataDefinition>();
  PackedRowBuilder b;
  b.Add("2");
  b.Add("value");
  // One two-cell record is built once; every send passes this same prototype.
  DataRecord proto(schema, b.Build());
  constexpr long kItems = 1 << 20;
  for (auto _ : state) {
    RecordChannel ch(capacity);
    Context ctx = Context::Background();
    std::thread producer([&] {
      // The closer stays alive for the whole producer body. The consumer's loop only stops when
      // Receive fails or gives an empty optional, so the producer must close the channel even
      // after an early return.
      ChannelCloser<DataRecord> closer(ch);
      send(ch, ctx, proto, kItems);
    });
    long got = receive(ch, ctx);
    producer.join();
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
  // Rate combined with invert turns the item count into time per item. For example, 2^20 hand-offs
  // in 0.5 s show as about 477 ns.
  state.counters["ns_per_handoff"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kItems),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ChannelHandOff(benchmark::State& state) {
  handOff(
      state,
      [](RecordChannel& ch, const Context& ctx, const DataRecord& proto, long items) {
        for (long i = 0; i < items; ++i) {
          // A truthy result from Send means the send failed, and the producer stops sending.
          if (ch.Send(ctx, proto)) return;
        }
      },
      [](RecordChannel& ch, const Context& ctx) {
        long got = 0;
        for (;;) {
          auto r = ch.Receive(ctx);
          if (!r.ok() || !r->has_value()) return got;
          ++got;
        }
      });
}
BENCHMARK(BM_ChannelHandOff)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same hand-off through the batching ends the busy stages use.
void BM_BatchedHandOff(benchmark::State& state) {
  handOff(
      state,
      [](RecordChannel& ch, const Context& ctx, const DataRecord& proto, long items) {
        // out is destroyed when this lambda returns, before the closer in handOff runs. Flush
        // therefore happens before the channel is closed.
        BatchSender<DataRecord> out(ch);
        for (long i = 0; i < items; ++i) {
          if (out.Send(ctx, proto)) return;
        }
        (void)out.Flush(ctx);
      },
      [](RecordChannel& ch, const Context& ctx) {
        BatchReceiver<DataRecord> in(ch);
        long got = 0;
        for (;;) {
          auto r = in.Receive(ctx);
          if (!r.ok() || !r->has_value()) return got;
          ++got;
        }
      });
}
BENCHMARK(BM_BatchedHandOff)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CsvSourceToConsumer(benchmark::State& state) {
  // 64 MiB of CSV, generated once and shared by every iteration through the factory.
  static const std::string data = generateCsv(64 << 20);
  auto factory = std::make_shared<MemoryFactory>(data);
  long rows = 0;
  for (auto _ : state) {
    auto n = drainSource(factory);
    if (!n.ok()) {
      // Any source error stops the benchmark and shows the error message.
      state.SkipWithError(n.error().Message().c_str());
      return;
    }
    rows = *n;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long>(data.size()));
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_CsvSourceToConsumer)->UseRealTime()->Unit(benchmark::kMillisecond);

// The source's own work on one thread, without the queue: parse, clean and pack every row.
void BM_CsvParseAndPack(benchmark::State& state) {
  // This uses the same 64 MiB table as BM_CsvSourceToConsumer, but it is a separate static string,
  // generated separately.
  static const std::string data = generateCsv(64 << 20);
  auto schema = std::make_shared<DataDefinition>();
  long rows = 0;
  for (auto _ : state) {
    io::StringReader in(data);
    CsvReader reader(in);
    std::vector<std::string_view> cells;
    PackedRowBuilder row;
    // Reset on each pass, so after the loop rows holds the count from one pass and not a running
    // total.
    rows = 0;
    while (!reader.Read(cells)) {
      // The row number is packed first, counting from 1, and the cleaned cells follow it.
      row.AddDecimal(++rows);
      for (std::string_view c : cells) row.AddCleaned(c);
      DataRecord r(schema, row.Build());
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long>(data.size()));
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_CsvParseAndPack)->Unit(benchmark::kMillisecond);

// The header and rows are built up in a chunk and written once the chunk reaches 1 MiB. written
// changes only after a flush, so the loop stops right after a flush that reaches the target. The
// file therefore ends up at least megabytes MiB, and less than about 1 MiB over. With megabytes =
// 0 the loop never runs, and only the header is written, by the final Write. Each failure prints
// to stderr and returns 1.
int generateFile(const char* path, long megabytes) {
  auto f = File::Create(path);
  if (!f.ok()) {
    fmt::print(stderr, "{}\n", f.error().Message());
    return 1;
  }
  const std::size_t target = static_cast<std::size_t>(megabytes) << 20;
  std::size_t written = 0;
  std::string chunk = kHeader;
  for (long i = 0; written < target; ++i) {
    appendRow(chunk, i);
    if (chunk.size() >= (1 << 20)) {
      if (Error err = (*f)->Write(chunk)) {
        fmt::print(stderr, "{}\n", err.Message());
        return 1;
      }
      written += chunk.size();
      chunk.clear();
    }
  }
  if (Error err = (*f)->Write(chunk)) {
    fmt::print(stderr, "{}\n", err.Message());
    return 1;
  }
  if (Error err = (*f)->Close()) {
    fmt::print(stderr, "{}\n", err.Message());
    return 1;
  }
  // Shifting right by 20 rounds the size down to whole MiB.
  fmt::print("wrote {} ({} MiB)\n", path, (written + chunk.size()) >> 20);
  return 0;
}

// The file is opened here only to learn its size. Timing covers just the drain, and peak RSS comes
// from getrusage. On Linux ru_maxrss is in KiB, so 51200 prints as 50.0 MiB.
int measureRss(const char* path) {
  auto size = File::OpenRead(path);
  if (!size.ok()) {
    fmt::print(stderr, "{}\n", size.error().Message());
    return 1;
  }
  std::int64_t bytes = *(*size)->Size();
  auto start = std::chrono::steady_clock::now();
  auto n = drainSource(std::make_shared<FileFactory>(path));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!n.ok()) {
    fmt::print(stderr, "{}\n", n.error().Message());
    return 1;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  fmt::print("csv source rss: file {:.1f} MiB, {} records, {:.1f} MB/s, peak RSS {:.1f} MiB\n",
             static_cast<double>(bytes) / (1 << 20), *n, static_cast<double>(bytes) / 1e6 / secs,
             static_cast<double>(ru.ru_maxrss) / 1024.0);
  return 0;
}

}  // namespace
}  // namespace tally::pipeline

// The two modes match only with the exact argument count. Anything else goes to the benchmark
// library, which exits with 1 on unrecognized flags. std::atol yields 0 for a non-numeric size.
int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--generate") == 0) {
    return tally::pipeline::generateFile(argv[2], std::atol(argv[3]));
  }
  if (argc == 3 && std::strcmp(argv[1], "--rss") == 0) {
    return tally::pipeline::measureRss(argv[2]);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
