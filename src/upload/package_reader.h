// Reads a package file one chunk at a time at any absolute offset, so that the
// uploader can continue from wherever the server says the upload stands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/file.h"
#include "base/result.h"

namespace tally::upload {

// One chunk: the bytes read and the end-of-file indication or a read failure.
// `err` is an EndOfFile error when fewer than a whole chunk could be read.
struct Chunk {
  std::int64_t count = 0;
  std::string bytes;
  Error err;
};

// What the uploader depends on.
class PackageReaderCloser {
 public:
  virtual ~PackageReaderCloser() = default;
  virtual std::int64_t ChunkSize() const = 0;
  virtual Error Close() = 0;
  virtual std::int64_t FileSize() const = 0;
  virtual Chunk ReadChunk(std::int64_t offset) = 0;
  virtual Error Seek(std::int64_t offset) = 0;
};

class PackageReader final : public PackageReaderCloser {
 public:
  std::int64_t ChunkSize() const override { return chunkSize_; }
  // Closes the file; a second close fails with "invalid argument".
  Error Close() override;
  // The size when the file was opened.
  std::int64_t FileSize() const override { return fileSize_; }
  // Positioned read of at most one chunk; never moves the file position.
  Chunk ReadChunk(std::int64_t offset) override;
  // Moves the file position; reads are positioned, so this changes nothing they return.
  Error Seek(std::int64_t offset) override;

 private:
  friend Result<std::unique_ptr<PackageReader>> NewPackageReader(const std::string&,
                                                                 std::int64_t);
  PackageReader(std::string file, std::int64_t chunkSize, std::int64_t fileSize,
                std::unique_ptr<File> handle)
      : file_(std::move(file)),
        chunkSize_(chunkSize),
        fileSize_(fileSize),
        fileHandler_(std::move(handle)) {}

  std::string file_;
  std::int64_t chunkSize_;
  std::int64_t fileSize_;
  std::unique_ptr<File> fileHandler_;
};

// Opens `file` read-only and takes its size. The open failure is returned
// unchanged ("open <path>: No such file or directory").
Result<std::unique_ptr<PackageReader>> NewPackageReader(const std::string& file,
                                                        std::int64_t chunkSize);

}  // namespace tally::upload
