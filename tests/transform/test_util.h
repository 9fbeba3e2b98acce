// Shared helpers of the transformer tests: schemas, records, a recording trace back end, a
// logging context with debug entries on, and a private temporary folder for run files.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "log/logger.h"
#include "pipeline/data_definition.h"
#include "pipeline/data_record.h"
#include "pipeline/pipeline.h"
#include "pipeline/tracing.h"

namespace tally::transform::testutil {

using pipeline::DataDefinition;
using pipeline::DataRecord;
using pipeline::DefinitionPtr;
using pipeline::FieldDefinition;
using pipeline::FieldType;
using pipeline::FieldValue;
using pipeline::ValueList;

inline DefinitionPtr MakeSchema(std::string source,
                                std::vector<std::pair<std::string, FieldType>> fields) {
  auto d = std::make_shared<DataDefinition>();
  d->Source = std::move(source);
  for (auto& [name, type] : fields) d->Fields.push_back(FieldDefinition{name, type, nullptr});
  return d;
}

// A record of texts; std::nullopt leaves a slot absent.
inline DataRecord Rec(const DefinitionPtr& schema, std::vector<std::optional<std::string>> values) {
  std::vector<FieldValue> v;
  for (auto& x : values) v.push_back(x ? FieldValue::Text(*x) : FieldValue());
  return DataRecord(schema, ValueList(std::move(v)));
}

inline std::string Text(const DataRecord& r, std::size_t i) {
  auto t = r.Values.TextAt(i);
  return t ? std::string(*t) : "<absent>";
}

// A trace back end that keeps what it is told.
struct RecordingSegment : pipeline::TraceSegment {
  explicit RecordingSegment(std::string n = "root") : name(std::move(n)) {}
  std::string Name() const override { return name; }
  std::shared_ptr<pipeline::TraceSegment> BeginSubsegment(std::string_view n) override {
    auto s = std::make_shared<RecordingSegment>(std::string(n));
    std::lock_guard lock(mu);
    kids.push_back(s);
    return s;
  }
  void AddAnnotation(std::string_view n, std::string_view v) override { put(n, std::string(v)); }
  void AddBoolMetadata(std::string_view n, bool v) override { put(n, v ? "true" : "false"); }
  void AddInt64Annotation(std::string_view n, std::int64_t v) override {
    put(n, std::to_string(v));
  }
  void AddInt64Metadata(std::string_view n, std::int64_t v) override { put(n, std::to_string(v)); }
  void AddMetadata(std::string_view n, std::string_view v) override { put(n, std::string(v)); }
  void AddError(const Error&) override {}
  void Flush() override {}
  void Close() override { closed = true; }

  void put(std::string_view n, std::string v) {
    std::lock_guard lock(mu);
    data[std::string(n)] = std::move(v);
  }
  std::shared_ptr<RecordingSegment> Kid(const std::string& n) {
    std::lock_guard lock(mu);
    for (auto& k : kids) {
      if (k->name == n) return k;
    }
    return nullptr;
  }

  std::string name;
  std::mutex mu;
  std::map<std::string, std::string> data;
  std::vector<std::shared_ptr<RecordingSegment>> kids;
  bool closed = false;
};

// A context whose logger writes every entry, debug ones included, into `out`, and the task
// context of a stage named `task` with a recording trace.
struct Harness {
  explicit Harness(std::string task = "Task") : pc{Context::Background(), nullptr} {
    auto [c, cancel] =
        log::detail::WithDebugSwitch(log::New(Context::Background(), out), true).WithCancel();
    ctx = c;
    Cancel = cancel;
    pc = pipeline::PipeContext{log::With(ctx, "pipe", task), pipeline::NewTracer(task, segment)};
  }
  std::string Log() const { return out->out; }

  std::shared_ptr<io::StringWriter> out = std::make_shared<io::StringWriter>();
  std::shared_ptr<RecordingSegment> segment = std::make_shared<RecordingSegment>("Task");
  Context ctx = Context::Background();
  Context::CancelFunc Cancel;
  pipeline::PipeContext pc;
};

// Drains a record channel.
inline std::vector<DataRecord> Drain(pipeline::RecordChannel& ch) {
  std::vector<DataRecord> out;
  while (auto r = ch.ReceiveBlocking()) out.push_back(std::move(*r));
  return out;
}

// A private folder set as TMPDIR for the life of the object (set before any thread starts).
class TempDirScope {
 public:
  TempDirScope() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tally-sort-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
    const char* old = getenv("TMPDIR");
    if (old) old_ = old;
    setenv("TMPDIR", path_.c_str(), 1);
  }
  ~TempDirScope() {
    if (old_) {
      setenv("TMPDIR", old_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Names of the files in the folder that start with "sortTemp-".
  std::vector<std::string> RunFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      std::string n = e.path().filename().string();
      if (n.rfind("sortTemp-", 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }

 private:
  std::string path_;
  std::optional<std::string> old_;
};

}  // namespace tally::transform::testutil
