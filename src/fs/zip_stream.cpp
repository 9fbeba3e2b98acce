#include "fs/zip_stream.h"

#include <zip.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>

#include "fs/wrappers.h"
#include "log/logger.h"

namespace tally::fs {

namespace {

// The archive's entry lock. It is taken when an entry writer is handed out
// and released when that stream is closed, possibly on another thread, which
// a std::mutex does not allow; hence a flag under a condition variable.
class FileMux {
 public:
  void Lock() {
    std::unique_lock lock(m);
    cv.wait(lock, [this] { return !held; });
    held = true;
  }
  void Unlock() {
    {
      std::lock_guard lock(m);
      held = false;
    }
    cv.notify_one();
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
};

// ---- reading through libzip --------------------------------------------------

// The archive library's error as text, "zip: <reason>". An underlying read
// failure of ours is kept whole as the cause.
Error zipError(int code, int sysErr, const Error& ioError) {
  if (code == ZIP_ER_READ && ioError) return Wrap(ioError, "zip: read error");
  if (code == ZIP_ER_NOZIP) return MakeError("zip: not a valid zip file");
  if (code == ZIP_ER_CRC) return MakeError("zip: checksum error");
  zip_error_t e;
  zip_error_init(&e);
  zip_error_set(&e, code, sysErr);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return MakeError("zip: " + text);
}

// One libzip source over the shared positioned reader. Every handle gets its
// own, since the read position is per handle; positioned reads of the file
// itself are safe from several threads.
struct SourceState {
  std::shared_ptr<io::ReaderAt> fin;
  zip_uint64_t size = 0;
  zip_uint64_t pos = 0;
  zip_error_t error;
  Error ioError;  // our own read failure behind a ZIP_ER_READ
};

zip_int64_t sourceCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<SourceState*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      if (s->pos >= s->size) return 0;
      zip_uint64_t n = std::min(len, s->size - s->pos);
      auto got = s->fin->ReadAt(static_cast<char*>(data), static_cast<std::size_t>(n),
                                static_cast<std::int64_t>(s->pos));
      if (!got.ok()) {
        s->ioError = got.error();
        zip_error_set(&s->error, ZIP_ER_READ, EIO);
        return -1;
      }
      s->pos += *got;
      return static_cast<zip_int64_t>(*got);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
      if (!st) return -1;
      zip_stat_init(st);
      st->size = s->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SEEK: {
      zip_int64_t off = zip_source_seek_compute_offset(s->pos, s->size, data, len, &s->error);
      if (off < 0) return -1;
      s->pos = static_cast<zip_uint64_t>(off);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(s->pos);
    case ZIP_SOURCE_ACCEPT_EMPTY:
      // An empty file is not an archive: refuse it like any other non-archive.
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_SEEKABLE |
             ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ACCEPT_EMPTY);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// libzip converts the DOS dates of the central directory with mktime(), and
// glibc's time-zone setup frees and reallocates its state on every such call
// under a lock of its own that race detectors cannot see. Opening archives one
// at a time orders those calls visibly; reading entries stays parallel.
std::mutex& libzipOpenMux() {
  static std::mutex m;
  return m;
}

struct OpenedArchive {
  zip_t* za = nullptr;
  SourceState* source = nullptr;  // owned by `za`
};

Result<OpenedArchive> openArchive(const std::shared_ptr<io::ReaderAt>& fin, zip_uint64_t size) {
  auto* s = new SourceState{fin, size, 0, {}, Error()};
  zip_error_init(&s->error);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(sourceCallback, s, &err);
  if (!src) {
    zip_error_fini(&s->error);
    delete s;
    Error e = zipError(zip_error_code_zip(&err), zip_error_code_system(&err), Error());
    zip_error_fini(&err);
    return e;
  }
  zip_t* za;
  {
    std::lock_guard lock(libzipOpenMux());
    za = zip_open_from_source(src, ZIP_RDONLY, &err);
  }
  if (!za) {
    Error e = zipError(zip_error_code_zip(&err), zip_error_code_system(&err), s->ioError);
    zip_error_fini(&err);
    zip_source_free(src);  // frees `s` too
    return e;
  }
  zip_error_fini(&err);
  return OpenedArchive{za, s};
}

// The decompressed content of one entry, read through a libzip handle of its
// own: libzip handles are not safe to share between threads.
class ZipEntryReader final : public io::ReadCloser {
 public:
  ZipEntryReader(OpenedArchive archive, zip_file_t* zf) : archive(archive), zf(zf) {}
  ~ZipEntryReader() override {
    // Only reached when the owner never closed the stream; nothing to report to.
    if (archive.za) (void)Close();
  }

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (!archive.za) return MakeError("zip: read of a closed entry");
    if (n == 0) return std::size_t{0};
    zip_int64_t got = zip_fread(zf, buf, n);
    if (got < 0) {
      zip_error_t* e = zip_file_get_error(zf);
      return zipError(zip_error_code_zip(e), zip_error_code_system(e), archive.source->ioError);
    }
    return static_cast<std::size_t>(got);
  }

  Error Close() override {
    if (!archive.za) return MakeError("zip: entry already closed");
    zip_fclose(zf);
    zip_discard(archive.za);
    archive.za = nullptr;
    zf = nullptr;
    return Error();
  }

 private:
  OpenedArchive archive;
  zip_file_t* zf;
};

}  // namespace

struct ZipStreamFileSystem::ReadState {
  std::shared_ptr<io::ReaderAt> fin;
  zip_uint64_t size = 0;
  zip_t* za = nullptr;  // the handle that listed the archive

  ~ReadState() {
    if (za) zip_discard(za);
  }

  Result<std::unique_ptr<io::ReadCloser>> openEntry(zip_uint64_t index) const {
    auto opened = openArchive(fin, size);
    if (!opened.ok()) return opened.error();
    zip_file_t* zf = zip_fopen_index(opened->za, index, 0);
    if (!zf) {
      zip_error_t* e = zip_get_error(opened->za);
      Error err =
          zipError(zip_error_code_zip(e), zip_error_code_system(e), opened->source->ioError);
      zip_discard(opened->za);
      return err;
    }
    return std::unique_ptr<io::ReadCloser>(std::make_unique<ZipEntryReader>(*opened, zf));
  }
};

struct ZipStreamFileSystem::WriteState {
  // Declared before the writer, which writes into it, so it is destroyed after.
  std::unique_ptr<io::WriteCloser> fout;
  std::unique_ptr<ZipWriter> writer;
  FileMux fileMux;
  std::atomic<bool> writeStarted{false};
  bool finished = false;
};

namespace {

class ZipStreamWritingFileItem final : public FileItem {
 public:
  using ZoutFunc = std::function<Result<ZipWriter*>()>;
  using State = ZipStreamFileSystem::WriteState;

  ZipStreamWritingFileItem(std::string name, std::shared_ptr<State> state)
      : name(std::move(name)), mux(std::move(state)) {}

  bool Exists() override { return writingStarted.load(); }
  Result<std::unique_ptr<io::ReadCloser>> GetFileReader(const Context&) override {
    return MakeError("cannot create a reader from a zip writer");
  }
  Result<std::unique_ptr<io::WriteCloser>> GetFileWriter(const Context& ctx) override;
  std::string Name() override { return name; }
  std::int64_t Size() override { return -1; }

 private:
  Result<ZipWriter*> zoutFunc() {
    if (!mux->writeStarted.load()) {
      return MakeError("cannot create a file before writing has been initialized");
    }
    return mux->writer.get();
  }

  const std::string name;
  std::shared_ptr<State> mux;  // the archive's state, holding its fileMux
  std::atomic<bool> writingStarted{false};
};

Result<std::unique_ptr<io::WriteCloser>> ZipStreamWritingFileItem::GetFileWriter(
    const Context& ctx) {
  // Entries are written one after another into one stream: wait for the
  // writer of any other entry of this archive to be closed.
  mux->fileMux.Lock();
  auto zout = zoutFunc();
  if (!zout.ok()) {
    mux->fileMux.Unlock();
    return zout.error();
  }
  writingStarted = true;
  // Creating the entry completes the previous one, so a write failure of the
  // archive file may surface here.
  auto entry = (*zout)->CreateEntry(name);
  if (!entry.ok()) {
    mux->fileMux.Unlock();
    return entry.error();
  }
  log::Debug(ctx, "msg", "started zip entry", "file", name);
  std::shared_ptr<State> state = mux;
  // The entry is completed by the next entry or by FinishWriting; closing the
  // stream only frees the archive for the next writer.
  return std::unique_ptr<io::WriteCloser>(
      std::make_unique<WriterWrapper>(*entry, nullptr, [state](Error closeErr) {
        state->fileMux.Unlock();
        return closeErr;
      }));
}

class ZipStreamReadingFileItem final : public FileItem {
 public:
  using ReaderGetter = std::function<Result<std::unique_ptr<io::ReadCloser>>()>;

  ZipStreamReadingFileItem(std::string name, ReaderGetter readerGetter, std::int64_t size)
      : name(std::move(name)), readerGetter(std::move(readerGetter)), size(size) {}

  bool Exists() override { return static_cast<bool>(readerGetter); }
  Result<std::unique_ptr<io::ReadCloser>> GetFileReader(const Context&) override {
    if (!readerGetter) return Errorf("zip: file {} does not exist in the archive", name);
    return readerGetter();
  }
  Result<std::unique_ptr<io::WriteCloser>> GetFileWriter(const Context&) override {
    return MakeError("cannot create a writer from a zip reader");
  }
  std::string Name() override { return name; }
  std::int64_t Size() override { return size; }

 private:
  const std::string name;
  const ReaderGetter readerGetter;  // empty for a name that is not in the archive
  const std::int64_t size;
};

}  // namespace

ZipStreamFileSystem::ZipStreamFileSystem(std::shared_ptr<WriteState> zout,
                                         std::shared_ptr<ReadState> zin,
                                         std::vector<FileItemPtr> contents)
    : zout(std::move(zout)), zin(std::move(zin)), contents(std::move(contents)) {}

ZipStreamFileSystem::~ZipStreamFileSystem() = default;

Error ZipStreamFileSystem::StartWriting(const Context&) {
  if (!zout) return MakeError("Cannot write to a reading zip stream");
  zout->writeStarted = true;
  return Error();
}

FileItemPtr ZipStreamFileSystem::GetFile(const Context&, const std::string& fname) {
  std::lock_guard lock(contentsMux);
  for (const auto& item : contents) {
    if (item->Name() == fname) return item;
  }
  if (zin) return std::make_shared<ZipStreamReadingFileItem>(fname, nullptr, 0);
  auto item = std::make_shared<ZipStreamWritingFileItem>(fname, zout);
  contents.push_back(item);
  return item;
}

Result<std::vector<FileItemPtr>> ZipStreamFileSystem::ListFiles(const Context&) {
  std::lock_guard lock(contentsMux);
  return contents;
}

Error ZipStreamFileSystem::FinishWriting(const Context&) {
  if (!zout) return MakeError("cannot finish writing a reading zip stream");
  Error writeErr = zout->writer->Close();
  if (zout->finished) return writeErr;
  zout->finished = true;
  // closeAction: the archive file is closed even when completing it failed.
  Error closeErr = zout->fout->Close();
  return writeErr ? writeErr : closeErr;
}

std::shared_ptr<ZipStreamFileSystem> NewZipWriter(std::unique_ptr<io::WriteCloser> fout) {
  return NewZipWriter(std::move(fout), ZipWriterOptions{});
}

std::shared_ptr<ZipStreamFileSystem> NewZipWriter(std::unique_ptr<io::WriteCloser> fout,
                                                  const ZipWriterOptions& options) {
  auto state = std::make_shared<ZipStreamFileSystem::WriteState>();
  state->fout = std::move(fout);
  state->writer = std::make_unique<ZipWriter>(state->fout.get(), options);
  return std::make_shared<ZipStreamFileSystem>(std::move(state), nullptr);
}

Result<std::shared_ptr<ZipStreamFileSystem>> NewZipReader(const Context& ctx,
                                                          std::shared_ptr<io::ReaderAt> fin,
                                                          std::int64_t size) {
  if (!fin) return MakeError("zip: no archive to read");
  if (size < 0) return MakeError("zip: size cannot be negative");
  auto state = std::make_shared<ZipStreamFileSystem::ReadState>();
  state->fin = std::move(fin);
  state->size = static_cast<zip_uint64_t>(size);
  auto opened = openArchive(state->fin, state->size);
  if (!opened.ok()) return opened.error();
  state->za = opened->za;

  zip_int64_t count = zip_get_num_entries(state->za, 0);
  std::vector<FileItemPtr> items;
  items.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // Raw: the name exactly as stored, whatever its encoding flag says.
    if (zip_stat_index(state->za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0) {
      zip_error_t* e = zip_get_error(state->za);
      return zipError(zip_error_code_zip(e), zip_error_code_system(e), opened->source->ioError);
    }
    std::string name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
    std::int64_t entrySize = (st.valid & ZIP_STAT_SIZE) ? static_cast<std::int64_t>(st.size) : 0;
    auto index = static_cast<zip_uint64_t>(i);
    std::shared_ptr<const ZipStreamFileSystem::ReadState> archive = state;
    items.push_back(std::make_shared<ZipStreamReadingFileItem>(
        std::move(name), [archive, index] { return archive->openEntry(index); }, entrySize));
  }
  log::Debug(ctx, "msg", "opened zip archive", "entries", static_cast<std::int64_t>(items.size()));
  return std::make_shared<ZipStreamFileSystem>(nullptr, std::move(state), std::move(items));
}

}  // namespace tally::fs
