/*
 * Wraps a POSIX descriptor as the io stream interfaces, turning each failure into an OsError that
 * names the operation and path. Open, Read, Write and ReadAt retry on EINTR, and Close marks the
 * descriptor gone before closing it so later calls report the file as closed.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tally {

Result<std::unique_ptr<File>> File::Open(const std::string& path, int flags, unsigned mode) {
  int fd;
  do {
    // O_CLOEXEC is always added so the descriptor is not inherited by programs this process
    // executes.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OsError("open", path, errno);
  return std::unique_ptr<File>(new File(fd, path));
}

Result<std::unique_ptr<File>> File::OpenRead(const std::string& path) {
  return Open(path, O_RDONLY, 0);
}

Result<std::unique_ptr<File>> File::Create(const std::string& path) {
  return Open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
}

File::~File() {
  if (fd_ >= 0) {
    // Only reached when the owner never closed the file; the descriptor must
    // not leak, and there is nobody left to tell about a close failure.
    ::close(fd_);
  }
}

Result<std::size_t> File::Read(char* buf, std::size_t n) {
  if (fd_ < 0) return Errorf("read {}: file already closed", path_);
  for (;;) {
    // One read only: a short count, or 0 at the end, passes straight to the caller, as Reader
    // allows.
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return OsError("read", path_, errno);
  }
}

Error File::Write(std::string_view data) {
  if (fd_ < 0) return Errorf("write {}: file already closed", path_);
  while (!data.empty()) {
    ssize_t put = ::write(fd_, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return OsError("write", path_, errno);
    }
    // write may accept fewer bytes than asked; the rest goes out on the next pass.
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return Error();
}

Result<std::size_t> File::ReadAt(char* buf, std::size_t n, std::int64_t offset) {
  if (fd_ < 0) return Errorf("read {}: file already closed", path_);
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd_, buf + done, n - done, offset + static_cast<std::int64_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return OsError("read", path_, errno);
    }
    // 0 means the offset reached the end of the file, so the count so far is returned short.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

Error File::Close() {
  if (fd_ < 0) return Errorf("close {}: file already closed", path_);
  int fd = fd_;
  // Cleared before close so neither a second Close nor the destructor closes this number again.
  fd_ = -1;
  // close(2) must not be retried on EINTR on Linux: the descriptor is gone.
  if (::close(fd) != 0 && errno != EINTR) return OsError("close", path_, errno);
  return Error();
}

Result<std::int64_t> File::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return OsError("stat", path_, errno);
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace tally
