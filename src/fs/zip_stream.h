// The file system over a .zip archive, opened either for writing (a new
// archive filled entry by entry as a stream) or for reading (an existing
// archive whose entries are listed and decompressed on demand), never both.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "fs/file_system.h"
#include "fs/zip_writer.h"

namespace tally::fs {

class ZipStreamFileSystem final : public FileSystem {
 public:
  struct WriteState;
  struct ReadState;

  // Built by NewZipWriter and NewZipReader.
  ZipStreamFileSystem(std::shared_ptr<WriteState> zout, std::shared_ptr<ReadState> zin,
                      std::vector<FileItemPtr> contents = {});
  ~ZipStreamFileSystem() override;

  // Writing archive: completes any entry still open, writes the central
  // directory and end records and flushes the buffer, then closes the archive
  // file, also when the first step failed. Returns the archive writer's
  // failure when there was one, else the file's close failure.
  Error FinishWriting(const Context& ctx) override;
  // The first item named exactly `fname` (case-sensitive). Otherwise a writing
  // archive adds a new item; a reading archive returns a detached item whose
  // Exists() is false.
  FileItemPtr GetFile(const Context& ctx, const std::string& fname) override;
  // Reading: every entry in central-directory order, folders included.
  // Writing: every item asked for so far, written or not. Never fails.
  Result<std::vector<FileItemPtr>> ListFiles(const Context& ctx) override;
  // Allows entries to be created; fails on a reading archive.
  Error StartWriting(const Context& ctx) override;

  bool IsReading() const { return zin != nullptr; }
  bool IsWriting() const { return zout != nullptr; }

 private:
  std::shared_ptr<WriteState> zout;  // writer, file, fileMux, writeStarted
  std::shared_ptr<ReadState> zin;
  // Items are normally all fetched on one thread before workers start; the
  // lock keeps a late GetFile from racing a ListFiles all the same.
  std::mutex contentsMux;
  std::vector<FileItemPtr> contents;
};

// A writing archive over `fout` (the archive file, closed by FinishWriting).
// Its output is buffered; at most one entry writer is open at a time: a second
// GetFileWriter, from any thread, waits until the first stream is closed.
std::shared_ptr<ZipStreamFileSystem> NewZipWriter(std::unique_ptr<io::WriteCloser> fout);
std::shared_ptr<ZipStreamFileSystem> NewZipWriter(std::unique_ptr<io::WriteCloser> fout,
                                                  const ZipWriterOptions& options);

// A reading archive over `fin`, `size` bytes long. Fails with the archive
// library's error, such as "zip: not a valid zip file". Entries may be read
// from several threads at once; CRC-32 and size of an entry are checked when
// its end is read, a mismatch being a read error.
Result<std::shared_ptr<ZipStreamFileSystem>> NewZipReader(const Context& ctx,
                                                          std::shared_ptr<io::ReaderAt> fin,
                                                          std::int64_t size);

}  // namespace tally::fs
