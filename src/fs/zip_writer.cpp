#include "fs/zip_writer.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/text.h"

namespace tally::fs {

namespace {

constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kDataDescriptorSig = 0x08074b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr std::uint16_t kZip64ExtraId = 0x0001;

constexpr std::uint16_t kVersion20 = 20;  // Deflate, data descriptors
constexpr std::uint16_t kVersion45 = 45;  // 64-bit extensions
constexpr std::uint16_t kMethodDeflate = 8;
// "Made by" Unix, with a plain file's mode (rw-r--r--) in the external
// attributes: extractors then create ordinary files under the user's umask and
// take names as stored. (Under the MS-DOS host, Info-ZIP's unzip converts the
// names of local and central headers differently once only one of them has an
// extra field, and reports non-ASCII names as mismatching.)
constexpr std::uint16_t kHostUnix = 3 << 8;
constexpr std::uint32_t kRegularFileAttrs = 0100644u << 16;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint16_t kFlagUtf8 = 0x0800;

constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kMax16 = 0xFFFFu;

constexpr std::size_t kWindow = 32 * 1024;  // how far back Deflate may refer

void le16(std::string& b, std::uint16_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void le64(std::string& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Readers take a name without the UTF-8 flag as code page 437, so the flag is
// set for every name that needs more than ASCII and is valid UTF-8. Plain
// ASCII names (all this system writes) stay unflagged, as most tools write
// them; invalid UTF-8 is stored as is, unflagged, since the flag would be a lie.
bool needsUtf8Flag(std::string_view name) {
  bool nonAscii = std::any_of(name.begin(), name.end(),
                              [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  return nonAscii && text::ValidUtf8(name);
}

// One block of an entry, deflated on its own.
struct deflatedBlock {
  std::string out;
  std::uint32_t crc = 0;
  std::size_t inputSize = 0;
};

// Deflates `input` as one piece of a raw Deflate stream: primed with `dictionary` (the input
// just before it), ended by a sync flush (byte-aligned, so the pieces concatenate) or, for the
// last piece, by the final block.
Result<deflatedBlock> deflateBlock(const std::string& input, const std::string& dictionary,
                                   int level, bool last) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  // Negative window bits: raw Deflate, no zlib header or trailer.
  if (deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return MakeError("zip: cannot start the Deflate compressor");
  }
  struct End {
    z_stream& zs;
    ~End() { deflateEnd(&zs); }
  } endStream{zs};
  if (!dictionary.empty() &&
      deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dictionary.data()),
                           static_cast<uInt>(dictionary.size())) != Z_OK) {
    return MakeError("zip: deflate failed");
  }
  deflatedBlock block;
  block.inputSize = input.size();
  block.crc = static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(input.data()), input.size()));
  // The bound covers a final block; a sync flush adds at most a few bytes more.
  block.out.resize(deflateBound(&zs, static_cast<uLong>(input.size())) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = static_cast<uInt>(input.size());
  zs.next_out = reinterpret_cast<Bytef*>(block.out.data());
  zs.avail_out = static_cast<uInt>(block.out.size());
  int rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
  bool done = last ? rc == Z_STREAM_END : rc == Z_OK && zs.avail_in == 0 && zs.avail_out > 0;
  if (!done) return MakeError("zip: deflate failed");
  block.out.resize(block.out.size() - zs.avail_out);
  return block;
}

}  // namespace

// Helper threads that deflate blocks, first come first served.
class ZipWriter::DeflatePool {
 public:
  explicit DeflatePool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([this] { work(); });
  }
  ~DeflatePool() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    wake.notify_all();
    for (std::thread& t : workers) t.join();
  }
  DeflatePool(const DeflatePool&) = delete;
  DeflatePool& operator=(const DeflatePool&) = delete;

  std::future<Result<deflatedBlock>> Submit(std::function<Result<deflatedBlock>()> job) {
    std::packaged_task<Result<deflatedBlock>()> task(std::move(job));
    std::future<Result<deflatedBlock>> result = task.get_future();
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(task));
    }
    wake.notify_one();
    return result;
  }

  std::size_t Size() const { return workers.size(); }

 private:
  void work() {
    for (;;) {
      std::packaged_task<Result<deflatedBlock>()> task;
      {
        std::unique_lock lock(mu);
        wake.wait(lock, [this] { return stopping || !jobs.empty(); });
        // Jobs still queued at the end are dropped: their entry is gone with the archive.
        if (stopping) return;
        task = std::move(jobs.front());
        jobs.pop_front();
      }
      task();
    }
  }

  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::packaged_task<Result<deflatedBlock>()>> jobs;
  bool stopping = false;
  std::vector<std::thread> workers;
};

// One entry's content stream: the data is cut into blocks that the pool deflates side by side;
// the compressed blocks go to the archive buffer in their order, and CRC-32 and sizes are
// combined from theirs.
class ZipWriter::Entry final : public io::Writer {
 public:
  Entry(ZipWriter* owner, const ZipWriterOptions& options, std::shared_ptr<DeflatePool> pool)
      : owner(owner),
        level(options.level),
        blockSize(std::max<std::size_t>(options.blockSize, 1)),
        pool(std::move(pool)),
        maxInFlight(2 * this->pool->Size() + 1) {}
  ~Entry() override { end(); }

  Error Write(std::string_view data) override {
    if (finished) return MakeError("zip: write to closed file");
    while (!data.empty()) {
      std::size_t take = std::min(data.size(), blockSize - pending.size());
      pending.append(data.substr(0, take));
      data.remove_prefix(take);
      if (pending.size() == blockSize) TALLY_TRY(submit(false));
    }
    return Error();
  }

  // Deflates what is left as the final block and waits for every block; the entry takes no
  // more data afterwards.
  Error finish() {
    if (finished) return Error();
    Error e = submit(true);
    while (!e && !inFlight.empty()) e = emitFront();
    end();
    return e;
  }

  // Marks the entry done without completing it (the archive is going away). Blocks still being
  // deflated own their data, so nothing waits for them.
  void end() {
    finished = true;
    inFlight.clear();
  }

  std::uint32_t crc = 0;
  std::uint64_t uncompressedSize = 0;
  std::uint64_t compressedSize = 0;

 private:
  Error submit(bool last) {
    auto input = std::make_shared<std::string>(std::move(pending));
    pending.clear();
    pending.reserve(blockSize);
    std::string dictionary = window;
    // The next block's dictionary: the last 32 KiB of input so far.
    if (input->size() >= kWindow) {
      window.assign(*input, input->size() - kWindow, kWindow);
    } else {
      window.append(*input);
      if (window.size() > kWindow) window.erase(0, window.size() - kWindow);
    }
    inFlight.push_back(pool->Submit(
        [input, dictionary = std::move(dictionary), level = level, last]() {
          return deflateBlock(*input, dictionary, level, last);
        }));
    // Blocks go out in order as soon as they are done; a bounded number are under way.
    while (!inFlight.empty() &&
           (inFlight.size() > maxInFlight ||
            inFlight.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready)) {
      TALLY_TRY(emitFront());
    }
    return Error();
  }

  Error emitFront() {
    Result<deflatedBlock> block = inFlight.front().get();
    inFlight.pop_front();
    if (!block.ok()) return block.error();
    crc = static_cast<std::uint32_t>(
        crc32_combine(crc, block->crc, static_cast<z_off_t>(block->inputSize)));
    uncompressedSize += block->inputSize;
    compressedSize += block->out.size();
    return owner->put(block->out);
  }

  ZipWriter* owner;
  const int level;
  const std::size_t blockSize;
  std::shared_ptr<DeflatePool> pool;
  const std::size_t maxInFlight;
  std::string pending;  // input not yet handed to the pool
  std::string window;   // the last 32 KiB of input handed over
  std::deque<std::future<Result<deflatedBlock>>> inFlight;
  bool finished = false;
};

ZipWriter::ZipWriter(io::Writer* out, ZipWriterOptions options) : out(out), options(options) {
  if (this->options.bufferSize == 0) this->options.bufferSize = 256 * 1024;
  buf.reserve(this->options.bufferSize);
}

ZipWriter::~ZipWriter() {
  // A stream still held by its user must not reach back into a dead writer.
  if (current) current->end();
}

Error ZipWriter::put(std::string_view data) {
  if (sticky) return sticky;
  written += data.size();
  if (buf.size() + data.size() <= options.bufferSize) {
    buf.append(data);
    return Error();
  }
  TALLY_TRY(flush());
  if (data.size() >= options.bufferSize) {
    if (Error e = out->Write(data)) {
      sticky = e;
      return e;
    }
    return Error();
  }
  buf.append(data);
  return Error();
}

Error ZipWriter::flush() {
  if (sticky) return sticky;
  if (buf.empty()) return Error();
  Error e = out->Write(buf);
  buf.clear();
  if (e) sticky = e;
  return e;
}

Error ZipWriter::finishEntry() {
  if (!current) return Error();
  std::shared_ptr<Entry> entry = std::move(current);
  current.reset();
  TALLY_TRY(entry->finish());
  CentralRecord& rec = records.back();
  rec.crc = entry->crc;
  rec.compressedSize = entry->compressedSize;
  rec.uncompressedSize = entry->uncompressedSize;
  // Readers that look at the descriptor take 8-byte sizes for an entry whose
  // central record carries the 64-bit extension, so the two go together.
  bool zip64 = rec.compressedSize >= options.zip64SizeLimit ||
               rec.uncompressedSize >= options.zip64SizeLimit;
  std::string d;
  le32(d, kDataDescriptorSig);
  le32(d, rec.crc);
  if (zip64) {
    le64(d, rec.compressedSize);
    le64(d, rec.uncompressedSize);
  } else {
    le32(d, static_cast<std::uint32_t>(rec.compressedSize));
    le32(d, static_cast<std::uint32_t>(rec.uncompressedSize));
  }
  return put(d);
}

Result<std::shared_ptr<io::Writer>> ZipWriter::CreateEntry(const std::string& name) {
  if (closed) return MakeError("zip: write to closed archive");
  TALLY_TRY(finishEntry());
  if (sticky) return sticky;
  if (name.size() > kMax16) return MakeError("zip: entry name longer than 65535 bytes");
  if (!pool) {
    unsigned threads = options.threads ? options.threads : std::thread::hardware_concurrency();
    pool = std::make_shared<DeflatePool>(std::max(threads, 1u));
  }
  auto entry = std::make_shared<Entry>(this, options, pool);

  std::uint16_t flags = kFlagDataDescriptor;
  if (needsUtf8Flag(name)) flags |= kFlagUtf8;
  records.push_back(CentralRecord{name, flags, 0, 0, 0, written});

  // Sizes and CRC are unknown until the content has passed: zero here, the
  // real values follow the data in the descriptor. No date, time or extra field.
  std::string h;
  h.reserve(30 + name.size());
  le32(h, kLocalHeaderSig);
  le16(h, kVersion20);
  le16(h, flags);
  le16(h, kMethodDeflate);
  le16(h, 0);  // time
  le16(h, 0);  // date
  le32(h, 0);  // crc
  le32(h, 0);  // compressed size
  le32(h, 0);  // uncompressed size
  le16(h, static_cast<std::uint16_t>(name.size()));
  le16(h, 0);  // extra length
  h += name;
  TALLY_TRY(put(h));
  current = entry;
  return std::shared_ptr<io::Writer>(entry);
}

Error ZipWriter::writeCentralDirectory() {
  const std::uint64_t limit = options.zip64SizeLimit;
  const std::uint64_t cdOffset = written;
  std::string h;
  for (const CentralRecord& rec : records) {
    h.clear();
    std::string extra;
    std::uint32_t uncompressed32 = static_cast<std::uint32_t>(rec.uncompressedSize);
    std::uint32_t compressed32 = static_cast<std::uint32_t>(rec.compressedSize);
    std::uint32_t offset32 = static_cast<std::uint32_t>(rec.offset);
    // The 64-bit extension holds, in this order, exactly the values whose
    // 32-bit field is the marker.
    if (rec.uncompressedSize >= limit) {
      uncompressed32 = kMax32;
      le64(extra, rec.uncompressedSize);
    }
    if (rec.compressedSize >= limit) {
      compressed32 = kMax32;
      le64(extra, rec.compressedSize);
    }
    if (rec.offset >= limit) {
      offset32 = kMax32;
      le64(extra, rec.offset);
    }
    std::string ext;
    if (!extra.empty()) {
      le16(ext, kZip64ExtraId);
      le16(ext, static_cast<std::uint16_t>(extra.size()));
      ext += extra;
    }
    std::uint16_t version = ext.empty() ? kVersion20 : kVersion45;
    le32(h, kCentralHeaderSig);
    le16(h, kHostUnix | version);  // made by
    le16(h, version);              // needed to extract
    le16(h, rec.flags);
    le16(h, kMethodDeflate);
    le16(h, 0);  // time
    le16(h, 0);  // date
    le32(h, rec.crc);
    le32(h, compressed32);
    le32(h, uncompressed32);
    le16(h, static_cast<std::uint16_t>(rec.name.size()));
    le16(h, static_cast<std::uint16_t>(ext.size()));
    le16(h, 0);  // comment length
    le16(h, 0);  // disk number start
    le16(h, 0);  // internal attributes
    le32(h, kRegularFileAttrs);
    le32(h, offset32);
    h += rec.name;
    h += ext;
    TALLY_TRY(put(h));
  }
  const std::uint64_t cdSize = written - cdOffset;
  std::uint64_t count = records.size();
  std::uint16_t count16 = static_cast<std::uint16_t>(count);
  std::uint32_t cdSize32 = static_cast<std::uint32_t>(cdSize);
  std::uint32_t cdOffset32 = static_cast<std::uint32_t>(cdOffset);
  h.clear();
  if (count >= options.zip64CountLimit || cdSize >= limit || cdOffset >= limit) {
    const std::uint64_t end64Offset = written;
    le32(h, kEnd64Sig);
    le64(h, 44);  // size of the rest of this record
    le16(h, kVersion45);
    le16(h, kVersion45);
    le32(h, 0);  // this disk
    le32(h, 0);  // disk with the central directory
    le64(h, count);
    le64(h, count);
    le64(h, cdSize);
    le64(h, cdOffset);
    le32(h, kEnd64LocatorSig);
    le32(h, 0);  // disk with the 64-bit end record
    le64(h, end64Offset);
    le32(h, 1);  // total disks
    // The classic record points readers to the 64-bit one.
    count16 = kMax16;
    cdSize32 = kMax32;
    cdOffset32 = kMax32;
  }
  le32(h, kEndSig);
  le16(h, 0);  // this disk
  le16(h, 0);  // disk with the central directory
  le16(h, count16);
  le16(h, count16);
  le32(h, cdSize32);
  le32(h, cdOffset32);
  le16(h, 0);  // comment length
  return put(h);
}

Error ZipWriter::Close() {
  if (closed) return sticky ? sticky : MakeError("zip: writer closed twice");
  closed = true;
  Error e = finishEntry();
  if (!e) e = writeCentralDirectory();
  if (!e) e = flush();
  if (e && !sticky) sticky = e;
  return e;
}

}  // namespace tally::fs
