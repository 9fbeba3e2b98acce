#include "upload/package_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tally::upload {

Result<std::unique_ptr<PackageReader>> NewPackageReader(const std::string& file,
                                                        std::int64_t chunkSize) {
  auto handle = File::OpenRead(file);
  if (!handle.ok()) return handle.error();
  auto size = (*handle)->Size();
  if (!size.ok()) {
    // The size failure is what the caller needs to hear about; the descriptor
    // is released either way.
    (void)(*handle)->Close();
    return size.error();
  }
  return std::unique_ptr<PackageReader>(
      new PackageReader(file, chunkSize, *size, std::move(*handle)));
}

Chunk PackageReader::ReadChunk(std::int64_t offset) {
  Chunk chunk;
  if (!fileHandler_) {
    chunk.err = Error::Make("invalid argument");
    return chunk;
  }
  if (chunkSize_ <= 0) {
    chunk.err = EndOfFileError();
    return chunk;
  }
  // Never allocate more than what is left of the file as it was when opened:
  // a large chunk size on a small package then costs no memory. The size at open
  // is also what the upload announces, so reading past it would only send
  // bytes the server was never told about.
  std::int64_t want = chunkSize_;
  if (offset >= 0) want = std::min(chunkSize_, std::max<std::int64_t>(fileSize_ - offset, 0));
  chunk.bytes.resize(static_cast<std::size_t>(want));
  auto got = want == 0 ? Result<std::size_t>(std::size_t{0})
                       : fileHandler_->ReadAt(chunk.bytes.data(), chunk.bytes.size(), offset);
  if (!got.ok()) {
    chunk.bytes.clear();
    chunk.err = got.error();
    return chunk;
  }
  chunk.count = static_cast<std::int64_t>(*got);
  chunk.bytes.resize(*got);
  if (chunk.count < chunkSize_) chunk.err = EndOfFileError();
  return chunk;
}

Error PackageReader::Seek(std::int64_t offset) {
  if (!fileHandler_) return Error::Make("invalid argument");
  if (::lseek(fileHandler_->Fd(), offset, SEEK_SET) < 0) {
    return OsError("seek", file_, errno);
  }
  return Error();
}

Error PackageReader::Close() {
  if (!fileHandler_) return Error::Make("invalid argument");
  Error err = fileHandler_->Close();
  fileHandler_.reset();
  return err;
}

}  // namespace tally::upload
