// A streaming ZIP writer: entries are written one after another as their
// content arrives, each Deflate-compressed with its sizes and CRC-32 in a data
// descriptor after the data (general-purpose flag bit 3), followed at the end
// by the central directory.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"

namespace tally::fs {

struct ZipWriterOptions {
  // A size or offset at or above this is stored in the 64-bit extension
  // records; an entry count at or above `zip64CountLimit` likewise. The
  // defaults are the format's own limits; tests lower them to reach the
  // 64-bit records with small archives.
  std::uint64_t zip64SizeLimit = 0xFFFFFFFFu;
  std::uint64_t zip64CountLimit = 0xFFFFu;
  // Deflate level of every entry.
  int level = 5;
  // Entries are compressed in blocks of this many input bytes, several at a time on `threads`
  // helper threads (0: one per core). Each block is primed with the 32 KiB before it, so the
  // archive barely grows for it.
  std::size_t blockSize = 1024 * 1024;
  unsigned threads = 0;
  // Output buffer on the way to the archive file.
  std::size_t bufferSize = 256 * 1024;
};

class ZipWriter {
 public:
  // Writes to `out`, which it does not own and never closes.
  explicit ZipWriter(io::Writer* out, ZipWriterOptions options = {});
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Completes the open entry (its data descriptor is written then) and starts
  // a new one named `name`, stored as given. The returned stream stays valid
  // until the next CreateEntry or Close; writing to it afterwards fails.
  Result<std::shared_ptr<io::Writer>> CreateEntry(const std::string& name);

  // Completes the open entry, writes the central directory and the end
  // records and flushes the buffer. The first failure of any write is
  // returned here and by every later call.
  Error Close();

 private:
  class Entry;
  struct CentralRecord {
    std::string name;
    std::uint16_t flags;
    std::uint32_t crc;
    std::uint64_t compressedSize;
    std::uint64_t uncompressedSize;
    std::uint64_t offset;
  };

  class DeflatePool;

  Error finishEntry();
  Error put(std::string_view data);
  Error flush();
  Error writeCentralDirectory();

  io::Writer* out;
  ZipWriterOptions options;
  std::string buf;
  std::uint64_t written = 0;  // bytes handed to put so far: the offset of the next one
  std::vector<CentralRecord> records;
  std::shared_ptr<Entry> current;
  std::shared_ptr<DeflatePool> pool;  // started with the first entry
  Error sticky;
  bool closed = false;
};

}  // namespace tally::fs
