// Small stream interfaces shared by every subsystem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tally::io {

// Reads up to `n` bytes into `buf`. 0 means the end of the stream (for n > 0);
// a short count is not an error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// Writes all of `data` or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

// Positioned reads: fills `buf` from `offset`; a short count only at the end.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual Result<std::size_t> ReadAt(char* buf, std::size_t n, std::int64_t offset) = 0;
};

class ReadCloser : public Reader, public Closer {};
class WriteCloser : public Writer, public Closer {};

// Reads the rest of `r` into a string.
Result<std::string> ReadAll(Reader& r);

// Buffers writes on their way to an inner stream that it owns. Close flushes,
// then closes the inner stream; the first failure wins and none is lost.
class BufferedWriteCloser final : public WriteCloser {
 public:
  static constexpr std::size_t kDefaultSize = 256 * 1024;
  explicit BufferedWriteCloser(std::unique_ptr<WriteCloser> inner,
                               std::size_t size = kDefaultSize);
  ~BufferedWriteCloser() override;
  Error Write(std::string_view data) override;
  Error Flush();
  Error Close() override;

 private:
  std::unique_ptr<WriteCloser> inner_;
  std::string buf_;
  std::size_t cap_;
  Error sticky_;  // a failed flush fails every later call
  bool closed_ = false;
};

// An in-memory writer, handy for tests and for building small outputs.
class StringWriter final : public WriteCloser {
 public:
  Error Write(std::string_view data) override {
    out.append(data);
    return Error();
  }
  Error Close() override { return Error(); }
  std::string out;
};

// An in-memory reader over a string.
class StringReader final : public ReadCloser {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;
  Error Close() override { return Error(); }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace tally::io
