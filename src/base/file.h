// An operating-system file behind the stream interfaces (unbuffered; wrap it in
// io::BufferedWriteCloser for many small writes).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/io.h"

namespace tally {

class File final : public io::ReadCloser, public io::WriteCloser, public io::ReaderAt {
 public:
  // Read only.
  static Result<std::unique_ptr<File>> OpenRead(const std::string& path);
  // Read and write, created when missing, truncated when present, mode 0666
  // before the process mask.
  static Result<std::unique_ptr<File>> Create(const std::string& path);
  // Any open(2) flags and mode.
  static Result<std::unique_ptr<File>> Open(const std::string& path, int flags, unsigned mode);

  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  Result<std::size_t> Read(char* buf, std::size_t n) override;
  Error Write(std::string_view data) override;
  Result<std::size_t> ReadAt(char* buf, std::size_t n, std::int64_t offset) override;
  Error Close() override;

  Result<std::int64_t> Size() const;
  const std::string& Path() const { return path_; }
  int Fd() const { return fd_; }

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace tally
