/*
 * Provides ReadAll, the buffering writer and the in-memory reader. BufferedWriteCloser keeps at
 * most cap_ bytes in buf_, sends them to its inner stream on overflow, Flush or Close, and
 * remembers the first failure in sticky_ so each later call returns it.
 */
#include "base/io.h"

#include <algorithm>
#include <cstring>

namespace tally::io {

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  std::size_t chunk = 64 * 1024;
  for (;;) {
    std::size_t old = out.size();
    out.resize(old + chunk);
    auto n = r.Read(out.data() + old, chunk);
    if (!n.ok()) return n.error();
    out.resize(old + *n);
    if (*n == 0) return out;
    // Chunks double from 64 KiB up to 4 MiB, then stay there, so a large stream needs few resizes.
    if (chunk < 4 * 1024 * 1024) chunk *= 2;
  }
}

BufferedWriteCloser::BufferedWriteCloser(std::unique_ptr<WriteCloser> inner, std::size_t size)
    : inner_(std::move(inner)), cap_(size == 0 ? kDefaultSize : size) {
  buf_.reserve(cap_);
}

BufferedWriteCloser::~BufferedWriteCloser() {
  if (!closed_) {
    // An unclosed writer is a caller bug; close so the descriptor is not
    // leaked. Nobody is left to receive the error.
    (void)Close();
  }
}

Error BufferedWriteCloser::Write(std::string_view data) {
  if (sticky_) return sticky_;
  if (closed_) return MakeError("write on a closed stream");
  if (buf_.size() + data.size() <= cap_) {
    buf_.append(data);
    return Error();
  }
  if (Error e = Flush()) return e;
  // Data as large as the buffer bypasses it; smaller data starts a fresh buffer. With cap 8
  // holding 5 bytes, a 4-byte write flushes the 5 and buffers the 4.
  if (data.size() >= cap_) {
    if (Error e = inner_->Write(data)) {
      sticky_ = e;
      return e;
    }
    return Error();
  }
  buf_.append(data);
  return Error();
}

Error BufferedWriteCloser::Flush() {
  if (sticky_) return sticky_;
  if (buf_.empty()) return Error();
  Error e = inner_->Write(buf_);
  buf_.clear();
  if (e) sticky_ = e;
  return e;
}

Error BufferedWriteCloser::Close() {
  if (closed_) return sticky_;
  closed_ = true;
  Error flushErr = Flush();
  Error closeErr = inner_->Close();
  if (flushErr) return flushErr;
  if (closeErr) sticky_ = closeErr;
  return closeErr;
}

Result<std::size_t> StringReader::Read(char* buf, std::size_t n) {
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace tally::io
