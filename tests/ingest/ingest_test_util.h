// Helpers shared by the ingest tests: an in-memory file system with failures on demand, records
// made from text cells, and running Python for independent figures.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/io.h"
#include "fs/file_system.h"
#include "pipeline/data_definition.h"
#include "pipeline/data_record.h"

namespace tally::ingest::testing {

// A flat container in memory. Names listed in `failOpen` refuse a writer, names in
// `failWrite` refuse their bytes, names in `failClose` fail their close (and keep nothing);
// StartWriting and FinishWriting fail when told to. Writers of several pipeline branches may
// close at once, so the stored files are guarded.
class MemoryFileSystem final : public fs::FileSystem {
 public:
  std::map<std::string, std::string> files;
  std::vector<std::string> order;  // names in the order their writers were closed
  std::set<std::string> failOpen, failWrite, failClose;
  Error startError, finishError;
  int starts = 0, finishes = 0;

  Error FinishWriting(const Context&) override {
    ++finishes;
    return finishError;
  }
  Error StartWriting(const Context&) override {
    ++starts;
    return startError;
  }
  Result<std::vector<fs::FileItemPtr>> ListFiles(const Context&) override {
    return std::vector<fs::FileItemPtr>{};
  }
  fs::FileItemPtr GetFile(const Context&, const std::string& name) override {
    return std::make_shared<Item>(this, name);
  }

 private:
  std::mutex mu_;
  class Writer final : public io::WriteCloser {
   public:
    Writer(MemoryFileSystem* fs, std::string name) : fs_(fs), name_(std::move(name)) {}
    Error Write(std::string_view data) override {
      if (fs_->failWrite.count(name_))
        return MakeError("write " + name_ + ": no space left on device");
      buf_ += data;
      return Error();
    }
    Error Close() override {
      if (fs_->failClose.count(name_))
        return MakeError("close " + name_ + ": no space left on device");
      std::lock_guard lock(fs_->mu_);
      fs_->files[name_] = buf_;
      fs_->order.push_back(name_);
      return Error();
    }

   private:
    MemoryFileSystem* fs_;
    std::string name_, buf_;
  };
  class Item final : public fs::FileItem {
   public:
    Item(MemoryFileSystem* fs, std::string name) : fs_(fs), name_(std::move(name)) {}
    bool Exists() override {
      std::lock_guard lock(fs_->mu_);
      return fs_->files.count(name_) > 0;
    }
    Result<std::unique_ptr<io::ReadCloser>> GetFileReader(const Context&) override {
      std::lock_guard lock(fs_->mu_);
      auto it = fs_->files.find(name_);
      std::string content = it == fs_->files.end() ? std::string() : it->second;
      return std::unique_ptr<io::ReadCloser>(std::make_unique<io::StringReader>(content));
    }
    Result<std::unique_ptr<io::WriteCloser>> GetFileWriter(const Context&) override {
      if (fs_->failOpen.count(name_)) return MakeError("open " + name_ + ": permission denied");
      return std::unique_ptr<io::WriteCloser>(std::make_unique<Writer>(fs_, name_));
    }
    std::string Name() override { return name_; }
    std::int64_t Size() override { return -1; }

   private:
    MemoryFileSystem* fs_;
    std::string name_;
  };
};

// A record of text cells (an empty optional is an absent slot) under a schema of string fields.
inline pipeline::DataRecord TextRecord(const std::string& source,
                                       const std::vector<std::string>& names,
                                       const std::vector<std::optional<std::string>>& cells) {
  auto def = std::make_shared<pipeline::DataDefinition>();
  def->Source = source;
  for (const std::string& n : names) {
    def->Fields.push_back(pipeline::FieldDefinition{n, pipeline::FieldTypeString, nullptr});
  }
  pipeline::ValueList values(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (cells[i]) values.Set(i, pipeline::FieldValue::Text(*cells[i]));
  }
  return pipeline::DataRecord(def, values);
}

// Standard output of `command`, or "<failed>" when it exits with an error.
inline std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "<failed>";
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  return ::pclose(p) == 0 ? out : "<failed>";
}

}  // namespace tally::ingest::testing
