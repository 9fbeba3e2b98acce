/*
 * Measures the cost of a log call, with all output going into a writer that only counts bytes. The
 * cases are: an Info with a typical set of key-value pairs on a context extended by With; one 10
 * KiB value containing a space; a context with no logger attached; and a Debug call on a logger
 * created without the debug switch.
 */
#include <benchmark/benchmark.h>
#include "log/logger.h"
using namespace tally;
namespace {
class NullWriter : public io::Writer {
 public:
  tally::Error Write(std::string_view d) override { bytes += d.size(); return tally::Error(); }
  std::size_t bytes = 0;
};
void BM_InfoTypical(benchmark::State& st) {
  auto w = std::make_shared<NullWriter>();
  Context ctx = log::With(log::New(Context::Background(), w), "pipe", "Sort", "file", "Computer-Processors.csv");
  std::string path = "out/some folder/Computer.jsonl";
  for (auto _ : st) log::Info(ctx, "msg", "created directory", "path", path, "rows", 12345);
  st.SetBytesProcessed(w->bytes);
}
BENCHMARK(BM_InfoTypical);
void BM_InfoLongQuoted(benchmark::State& st) {
  auto w = std::make_shared<NullWriter>();
  Context ctx = log::New(Context::Background(), w);
  // One space in the middle of 10 KiB of 'x', so the value is not a single unbroken token.
  std::string payload(10 * 1024, 'x'); payload[5000] = ' ';
  for (auto _ : st) log::Info(ctx, "msg", "x", "payload", payload);
  st.SetBytesProcessed(w->bytes);
}
BENCHMARK(BM_InfoLongQuoted);
void BM_NoLogger(benchmark::State& st) {
  // Background with no logger attached, so this times a call that has nowhere to write.
  Context ctx = Context::Background();
  for (auto _ : st) log::Info(ctx, "msg", "created directory", "rows", 1);
}
BENCHMARK(BM_NoLogger);
void BM_DebugOff(benchmark::State& st) {
  auto w = std::make_shared<NullWriter>();
  Context ctx = log::New(Context::Background(), w);
  // log::New is called here without the debug switch that transform_bench turns on, so this times
  // a Debug call on that logger.
  for (auto _ : st) log::Debug(ctx, "msg", "created directory", "rows", 1);
}
BENCHMARK(BM_DebugOff);
}
BENCHMARK_MAIN();
