/*
 * Creates, sizes and closes the temporary files of the external sort, and streams framed records
 * through them as one gzip stream. The writer appends each record behind an unsigned base-128
 * length into an input buffer, deflates it once 256 KiB have gathered, and on Close finishes the
 * stream; its first failure sticks and is returned by every later call. The reader must be opened
 * first, which parses the gzip header; NextFrame then pulls decompressed bytes a buffer at a time
 * through fill and readByte. Neither side closes its descriptor; closeFd does that.
 */
#include "transform/run_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tally::transform {

namespace {

// The size of each of the four buffers: raw input and compressed output in the writer, compressed
// input and decompressed output in the reader.
constexpr std::size_t kBufferSize = 256 * 1024;

// Prefers the stream's own message, which names the exact fault, over the generic text zError
// gives for the return code.
Error zlibError(const char* op, const z_stream& zs, int code) {
  return Errorf("gzip: {} failed: {}", op, zs.msg ? zs.msg : zError(code));
}

}  // namespace

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir && *dir) return dir;
  return "/tmp";
}

Result<runFile> createRunFile() {
  std::string dir = tempDir();
  // Adds a slash only when the folder lacks one, so "/tmp/" and "/tmp" both give
  // "/tmp/sortTemp-XXXXXX".
  std::string pattern = dir + (dir.back() == '/' ? "" : "/") + "sortTemp-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // mkostemp rewrites the six X's in place, hence the writable NUL-terminated copy; O_CLOEXEC
  // keeps the descriptor out of child processes.
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  // The error names the pattern, since no file name was generated.
  if (fd < 0) return OsError("open", pattern, errno);
  return runFile{fd, std::string(buf.data())};
}

Error closeFd(int& fd) {
  // A descriptor already at -1 is not an error, so repeated calls are harmless.
  if (fd < 0) return Error();
  int rc = ::close(fd);
  fd = -1;
  // Linux releases the descriptor even when close reports EINTR; it must not be retried.
  if (rc != 0 && errno != EINTR) return OsError("close", "", errno);
  return Error();
}

Result<std::int64_t> fileSize(const std::string& name) {
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return OsError("stat", name, errno);
  return static_cast<std::int64_t>(st.st_size);
}

// ---- writer ----

gzipRunWriter::gzipRunWriter(int fd, int level) : fd_(fd) {
  // Window bits 15 + 16 ask zlib for a gzip wrapper rather than a zlib one; memory level 8 is
  // zlib's default.
  int rc = deflateInit2(&zs_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    initErr_ = Errorf("gzip: invalid compression level: {}", level);
    return;
  }
  // live_ gates deflateEnd in the destructor, so a failed init never frees state zlib did not set
  // up.
  live_ = true;
  in_.reserve(kBufferSize);
  out_.resize(kBufferSize);
}

gzipRunWriter::~gzipRunWriter() {
  if (live_) deflateEnd(&zs_);
}

Error gzipRunWriter::writeOut(const char* data, std::size_t n) {
  while (n > 0) {
    // Loops because write may store fewer bytes than asked; EINTR retries the same slice.
    ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return OsError("write", "", errno);
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return Error();
}

Error gzipRunWriter::deflateInput(int flush) {
  zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
  zs_.avail_in = static_cast<uInt>(in_.size());
  for (;;) {
    zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
    zs_.avail_out = static_cast<uInt>(out_.size());
    int rc = deflate(&zs_, flush);
    // Z_BUF_ERROR only means no progress was possible this round and is not fatal.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return zlibError("deflate", zs_, rc);
    }
    TALLY_TRY(writeOut(out_.data(), out_.size() - zs_.avail_out));
    // Finishing stops only at Z_STREAM_END; otherwise the loop ends once all input is taken and
    // the output buffer was not filled, since a full buffer may mean more output is still pending.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0)) {
      break;
    }
  }
  in_.clear();
  return Error();
}

Error gzipRunWriter::WriteFrame(std::string_view record) {
  if (initErr_) return initErr_;
  if (sticky_) return sticky_;
  if (closed_) return MakeError("gzip: write to a closed run");
  std::uint64_t n = record.size();
  // The length goes low seven bits first, the top bit marking that more follow: a 300-byte record
  // gets the prefix 0xAC 0x02.
  while (n >= 0x80) {
    in_.push_back(static_cast<char>(static_cast<std::uint8_t>(n) | 0x80));
    n >>= 7;
  }
  in_.push_back(static_cast<char>(n));
  in_.append(record);
  // The threshold is checked after the whole record is appended, so one large record can push the
  // buffer well past 256 KiB before it is deflated.
  if (in_.size() >= kBufferSize) sticky_ = deflateInput(Z_NO_FLUSH);
  return sticky_;
}

Error gzipRunWriter::Close() {
  if (initErr_) return initErr_;
  if (closed_) return sticky_;
  closed_ = true;
  // After an earlier failure no trailer is attempted; the stream stays unfinished and that failure
  // is returned.
  if (!sticky_) sticky_ = deflateInput(Z_FINISH);
  return sticky_;
}

// ---- reader ----

gzipRunReader::gzipRunReader(int fd) : fd_(fd) {}

gzipRunReader::~gzipRunReader() {
  if (live_) inflateEnd(&zs_);
}

Error gzipRunReader::Open() {
  // 15 + 16 accepts only a gzip wrapper; inflateGetHeader lets zlib set header_.done once the
  // header has been parsed.
  int rc = inflateInit2(&zs_, 15 + 16);
  if (rc != Z_OK) return zlibError("inflateInit", zs_, rc);
  live_ = true;
  rc = inflateGetHeader(&zs_, &header_);
  if (rc != Z_OK) return zlibError("inflateGetHeader", zs_, rc);
  in_.resize(kBufferSize);
  out_.resize(kBufferSize);
  // fill(true) may return as soon as the header is parsed, before any data is decompressed.
  Result<bool> filled = fill(true);
  if (!filled.ok()) return filled.error();
  if (header_.done != 1) return MakeError("gzip: invalid header");
  return Error();
}

Result<bool> gzipRunReader::fill(bool headerOnly) {
  // Resets the output window, so it is only called after every byte of the previous fill has been
  // consumed.
  outPos_ = outEnd_ = 0;
  zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
  zs_.avail_out = static_cast<uInt>(out_.size());
  while (!streamEnd_) {
    // Reads more only when zlib has used up the last read; once read returns 0, inEof_ stops
    // further reads.
    if (zs_.avail_in == 0 && !inEof_) {
      ssize_t r = ::read(fd_, in_.data(), in_.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        return OsError("read", "", errno);
      }
      if (r == 0) inEof_ = true;
      zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
      zs_.avail_in = static_cast<uInt>(r);
    }
    int rc = inflate(&zs_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      streamEnd_ = true;
    } else if (rc == Z_BUF_ERROR) {
      // No progress, no input left and the file exhausted means the stream was cut short.
      if (zs_.avail_in == 0 && inEof_) return MakeError("unexpected EOF");
    } else if (rc != Z_OK) {
      return zlibError("inflate", zs_, rc);
    }
    outEnd_ = out_.size() - zs_.avail_out;
    if (outEnd_ > 0) return true;
    if (headerOnly && header_.done == 1) return true;
    if (zs_.avail_in == 0 && inEof_ && !streamEnd_) return MakeError("unexpected EOF");
  }
  // Reached once the stream has ended: outEnd_ is 0 on every later call, so the end reads as false
  // and bytes after the gzip trailer are never read.
  return outEnd_ > 0;
}

Result<bool> gzipRunReader::readByte(unsigned char& b) {
  if (outPos_ == outEnd_) {
    Result<bool> more = fill(false);
    if (!more.ok()) return more.error();
    if (!*more) return false;
  }
  b = static_cast<unsigned char>(out_[outPos_++]);
  return true;
}

Result<bool> gzipRunReader::NextFrame(std::string& record) {
  record.clear();
  std::uint64_t n = 0;
  for (int shift = 0;; shift += 7) {
    unsigned char b = 0;
    Result<bool> got = readByte(b);
    if (!got.ok()) return got.error();
    if (!*got) {
      if (shift == 0) return false;  // a clean end between records
      return MakeError("unexpected EOF");
    }
    // At shift 63 only one of the 64 bits is left, so a byte above 1 would lose bits.
    if (shift >= 63 && b > 1) return MakeError("run record length overflows");
    n |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  // Copies the body in chunks from the output window, refilling as needed; a record larger than
  // the buffer spans several fills.
  while (record.size() < n) {
    if (outPos_ == outEnd_) {
      Result<bool> more = fill(false);
      if (!more.ok()) return more.error();
      if (!*more) return MakeError("unexpected EOF");
    }
    std::size_t take = std::min<std::uint64_t>(n - record.size(), outEnd_ - outPos_);
    record.append(out_.data() + outPos_, take);
    outPos_ += take;
  }
  return true;
}

}  // namespace tally::transform
