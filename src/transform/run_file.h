// Run files of the external sort: a temporary file holding one gzip stream of length-prefixed
// container records (an unsigned base-128 varint byte count, then the container's binary form).
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tally::transform {

// The folder for temporary files: $TMPDIR when set and not empty, else /tmp.
std::string tempDir();

struct runFile {
  int fd = -1;
  std::string name;  // full path
};

// Creates a new file "sortTemp-<unique>" in tempDir(), exclusively, readable and writable by
// the owner only.
Result<runFile> createRunFile();

// Closes `fd` (when open) and sets it to -1.
Error closeFd(int& fd);

// The size of the named file.
Result<std::int64_t> fileSize(const std::string& name);

// Compresses into an open file descriptor (not owned) as one gzip stream.
class gzipRunWriter {
 public:
  // `level`: -1 the compressor's default, 0 stored, 1 fastest to 9 smallest.
  gzipRunWriter(int fd, int level);
  ~gzipRunWriter();
  gzipRunWriter(const gzipRunWriter&) = delete;
  gzipRunWriter& operator=(const gzipRunWriter&) = delete;

  // Fails when the level is not one the compressor knows.
  Error Init() const { return initErr_; }
  // Appends one framed record.
  Error WriteFrame(std::string_view record);
  // Finishes the stream and writes what is buffered; harmless when repeated.
  Error Close();

 private:
  Error deflateInput(int flush);
  Error writeOut(const char* data, std::size_t n);

  int fd_;
  z_stream zs_{};
  bool live_ = false;
  bool closed_ = false;
  Error initErr_;
  Error sticky_;
  std::string in_;
  std::string out_;
};

// Decompresses one gzip stream from an open file descriptor (not owned).
class gzipRunReader {
 public:
  explicit gzipRunReader(int fd);
  ~gzipRunReader();
  gzipRunReader(const gzipRunReader&) = delete;
  gzipRunReader& operator=(const gzipRunReader&) = delete;

  // Reads and checks the gzip header; a file that is not gzip, or ends early, fails.
  Error Open();
  // The next framed record into `record`: true, or false at the clean end of the stream. A
  // stream that ends inside a record, or corrupt data, fails.
  Result<bool> NextFrame(std::string& record);

 private:
  // Makes decompressed bytes available; false at the end of the stream.
  Result<bool> fill(bool headerOnly);
  Result<bool> readByte(unsigned char& b);

  int fd_;
  z_stream zs_{};
  gz_header header_{};
  bool live_ = false;
  bool inEof_ = false;
  bool streamEnd_ = false;
  std::string in_;
  std::string out_;
  std::size_t outPos_ = 0;
  std::size_t outEnd_ = 0;
};

}  // namespace tally::transform
