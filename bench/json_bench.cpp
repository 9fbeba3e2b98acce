// JSON-Lines writing speed: realistic computer records encoded one line at a time and handed
// to an output stream, as the sink does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/io.h"
#include "pipeline/json_writer.h"

namespace {

using tally::pipeline::JsonMarshaler;
using tally::pipeline::JsonOptions;
using tally::pipeline::JsonWriter;

// One entry in a Computer's processors array; clockSpeedMax and coreCount are written with Int, so
// they appear as JSON numbers, not strings.
struct Processor {
  std::string name, manufacturer;
  std::int64_t clockSpeedMax = 0, coreCount = 0;
};

// A record that encodes itself through the JsonMarshaler override. The benchmark calls MarshalJSON
// once per line with a fresh writer.
struct Computer : JsonMarshaler {
  std::string machineId, name, domain, os, manufacturer, model, inventoryDate, notes;
  std::int64_t totalMemory = 0, hddCount = 0;
  std::vector<Processor> processors;

  // Builds an outer object holding resource_type, the nested computer object, then key and
  // event_type; key repeats machineId. Each Key is followed by exactly one value or Begin call,
  // and every Begin is closed by its matching End in reverse order. Moving a Key/value pair
  // changes the field order of the output line.
  void MarshalJSON(JsonWriter& w) const override {
    w.BeginObject();
    w.Key("resource_type");
    w.String("Computer");
    w.Key("computer");
    w.BeginObject();
    w.Key("machine_id");
    w.String(machineId);
    w.Key("name");
    w.String(name);
    w.Key("domain");
    w.String(domain);
    w.Key("operating_system_name");
    w.String(os);
    w.Key("manufacturer");
    w.String(manufacturer);
    w.Key("model");
    w.String(model);
    w.Key("inventory_date");
    w.String(inventoryDate);
    w.Key("total_memory");
    w.Int(totalMemory);
    w.Key("hdd_count");
    w.Int(hddCount);
    w.Key("processors");
    // Always holds one to three processor objects, because records() adds at least one to every
    // Computer.
    w.BeginArray();
    for (const Processor& p : processors) {
      w.BeginObject();
      w.Key("name");
      w.String(p.name);
      w.Key("manufacturer");
      w.String(p.manufacturer);
      w.Key("clock_speed_max");
      w.Int(p.clockSpeedMax);
      w.Key("core_count");
      w.Int(p.coreCount);
      w.EndObject();
    }
    w.EndArray();
    w.Key("notes");
    w.String(notes);
    w.EndObject();
    w.Key("key");
    w.String(machineId);
    w.Key("event_type");
    w.String("update");
    w.EndObject();
  }
};

// Seeded with 7, so every run encodes the same bytes. When rng() % 3 is 0 (about one record in
// three), the manufacturer has non-ASCII bytes and the characters &, < and >. When rng() % 10 is 0
// (about one in ten), the note has a line feed and double quotes. These records exercise the
// escaping paths.
std::vector<Computer> records(std::size_t n) {
  std::mt19937_64 rng(7);
  std::vector<Computer> out(n);
  for (Computer& c : out) {
    c.machineId = "4f1c2a9e-" + std::to_string(rng() % 10000) + "-4b1e-9c3d-5a6b7c8d9e0f";
    c.name = "host-" + std::to_string(rng() % 100000);
    c.domain = "corp.example.com";
    c.os = rng() % 2 ? "Windows Server 2019" : "Ubuntu 22.04 LTS";
    c.manufacturer = rng() % 3 ? "Dell Inc." : "Caf\xC3\xA9 Systems & Co <Nord>";
    c.model = "PowerEdge R" + std::to_string(rng() % 900 + 100);
    c.inventoryDate = "2024-03-04T05:06:07Z";
    c.notes = rng() % 10 ? "ok" : "rack 4, row 2\nmoved in \"March\"";
    c.totalMemory = static_cast<std::int64_t>((rng() % 64 + 1) * 1024);
    c.hddCount = static_cast<std::int64_t>(rng() % 4 + 1);
    // rng() % 3 + 1 gives a processor count of 1, 2 or 3.
    for (int p = static_cast<int>(rng() % 3) + 1; p > 0; --p) {
      c.processors.push_back({"Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz", "GenuineIntel",
                              2100, static_cast<std::int64_t>(rng() % 32 + 1)});
    }
  }
  return out;
}

// Discards what it gets, like a fast disk.
class NullWriter final : public tally::io::Writer {
 public:
  // Only counts bytes and returns a default Error, which callers here treat as success.
  tally::Error Write(std::string_view data) override {
    bytes += data.size();
    return tally::Error();
  }
  std::size_t bytes = 0;
};

// Each iteration encodes all 10000 records. The vector is static, so it is built once and shared
// by all three benchmarks. The line buffer is reused, which keeps allocation out of the steady
// state.
void writeLines(benchmark::State& state, JsonOptions options) {
  static const std::vector<Computer> recs = records(10000);
  std::string line;
  NullWriter out;
  for (auto _ : state) {
    for (const Computer& c : recs) {
      line.clear();
      // line is cleared before the writer is built on it, so each Write call receives exactly one
      // record plus its newline.
      JsonWriter w(line, options);
      c.MarshalJSON(w);
      line.push_back('\n');
      // DoNotOptimize on the returned Error keeps the compiler from dropping the Write call.
      benchmark::DoNotOptimize(out.Write(line));
    }
  }
  // out.bytes accumulates across every iteration, so it is already the total. Dividing by
  // iterations × 10000 lines (20000 for two iterations) gives the average line length.
  state.SetBytesProcessed(static_cast<std::int64_t>(out.bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * recs.size()));
  state.counters["bytes_per_line"] =
      static_cast<double>(out.bytes) / static_cast<double>(state.iterations() * recs.size());
}

// Package lines: compact, HTML escaping off.
void BM_JsonLinesCompact(benchmark::State& state) { writeLines(state, {}); }
BENCHMARK(BM_JsonLinesCompact)->Unit(benchmark::kMillisecond);

// Hash input: compact, HTML escaping on.
void BM_JsonLinesCompactHtml(benchmark::State& state) { writeLines(state, {.escapeHtml = true}); }
BENCHMARK(BM_JsonLinesCompactHtml)->Unit(benchmark::kMillisecond);

// The manifest's indented form, for comparison.
void BM_JsonIndented(benchmark::State& state) {
  // Indentation of 4 together with HTML escaping; the other two benchmarks use the compact form.
  writeLines(state, {.escapeHtml = true, .indent = 4});
}
BENCHMARK(BM_JsonIndented)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
