// The contracts of a flat container of named files (a folder or a .zip archive)
// and of one file in it. Everything above this layer sees only these.
//
// Every Context argument is used for logging only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

namespace tally::fs {

class FileItem {
 public:
  virtual ~FileItem() = default;
  // Whether the file is there.
  virtual bool Exists() = 0;
  // A stream over the file's content; the caller closes it.
  virtual Result<std::unique_ptr<io::ReadCloser>> GetFileReader(const Context& ctx) = 0;
  // A stream that creates or replaces the file's content; the caller closes it.
  virtual Result<std::unique_ptr<io::WriteCloser>> GetFileWriter(const Context& ctx) = 0;
  // The name within the container (no folder part for a directory file).
  virtual std::string Name() = 0;
  // Size in bytes, or -1 when the container cannot tell.
  virtual std::int64_t Size() = 0;
};

using FileItemPtr = std::shared_ptr<FileItem>;

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Ends the writing phase; for an archive, completes and closes it.
  virtual Error FinishWriting(const Context& ctx) = 0;
  // The item for `name`, whether or not it exists yet; the same item each time.
  virtual FileItemPtr GetFile(const Context& ctx, const std::string& name) = 0;
  // The items the container holds now.
  virtual Result<std::vector<FileItemPtr>> ListFiles(const Context& ctx) = 0;
  // Prepares the container for writing; comes before the first writer.
  virtual Error StartWriting(const Context& ctx) = 0;
};

using FileSystemPtr = std::shared_ptr<FileSystem>;

}  // namespace tally::fs
