/*
 * Exercises the zip-backed file system in both directions. On the writing side, a writer built on
 * an output stream hands out items by name. After StartWriting, one entry writer at a time holds
 * the archive, and FinishWriting completes it. On the reading side, a reader opened over a
 * positioned source lists entries in archive order and streams each one back. The helpers openZip
 * and readItem turn a path into a reader and an item into its whole contents or a bracketed error
 * text, so reading checks compare plain strings.
 */
#include "fs/zip_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "base/file.h"
#include "fs_test_util.h"

namespace tally::fs {
namespace {

using testing::fixture;
using testing::readFile;
using testing::TempDir;

// Renders an error for string comparison; a null error becomes "<nil>", so expectations of success
// and of failure share one form.
std::string text(const Error& e) { return e ? e.Message() : "<nil>"; }

// Wraps the opened file in a shared pointer because the reader takes shared ownership of its
// source and needs the byte size up front; an open or size failure is returned in place of a
// reader.
Result<std::shared_ptr<ZipStreamFileSystem>> openZip(const std::string& path) {
  auto file = File::OpenRead(path);
  if (!file.ok()) return file.error();
  std::shared_ptr<File> f(std::move(*file));
  auto size = f->Size();
  if (!size.ok()) return size.error();
  return NewZipReader(Context::Background(), f, *size);
}

// Reads an entry whole and always closes its reader. Failures come back as bracketed text tagged
// open, read or close, so a comparison with the expected content also shows which step failed. A
// read error is reported ahead of a close error when both happen.
std::string readItem(FileItem& item) {
  auto r = item.GetFileReader(Context::Background());
  if (!r.ok()) return "<open: " + r.error().Message() + ">";
  auto all = io::ReadAll(**r);
  // Close runs before the read result is checked, so the reader is released even when reading
  // failed.
  Error closeErr = (*r)->Close();
  if (!all.ok()) return "<read: " + all.error().Message() + ">";
  if (closeErr) return "<close: " + closeErr.Message() + ">";
  return *all;
}

// A writer hands out one item per name and lists items in the order they were first asked for,
// with no duplicates. Before anything is written, an item has size -1, does not exist and cannot
// be read.
TEST(ZipStreamWriting, ItemsEntryLockAndStartOrder) {
  Context ctx = Context::Background();
  auto out = std::make_unique<io::StringWriter>();
  auto zfs = NewZipWriter(std::move(out));
  EXPECT_TRUE(zfs->IsWriting());

  FileItemPtr a = zfs->GetFile(ctx, "a.csv");
  EXPECT_EQ(zfs->GetFile(ctx, "a.csv"), a);
  FileItemPtr unused = zfs->GetFile(ctx, "unused.csv");
  auto listed = zfs->ListFiles(ctx);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, (std::vector<FileItemPtr>{a, unused}));  // asked-for order, once each
  EXPECT_EQ(a->Size(), -1);
  EXPECT_FALSE(a->Exists());
  EXPECT_EQ(text(a->GetFileReader(ctx).error()), "cannot create a reader from a zip writer");

  // Before StartWriting the writer is refused, and the entry lock is released.
  EXPECT_EQ(text(a->GetFileWriter(ctx).error()),
            "cannot create a file before writing has been initialized");
  // A null error means StartWriting succeeded; only after it does an entry writer open, and
  // opening marks that item as existing while untouched items stay absent.
  ASSERT_FALSE(zfs->StartWriting(ctx));
  auto w = a->GetFileWriter(ctx);
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(a->Exists());
  EXPECT_FALSE(unused->Exists());
  ASSERT_FALSE((*w)->Write("x"));
  EXPECT_FALSE((*w)->Close());
  EXPECT_TRUE((*w)->Write("after close"));  // the archive may belong to the next writer now
  // Finishing succeeds even though the unused item never got a writer.
  EXPECT_FALSE(zfs->FinishWriting(ctx));
}

// A second GetFileWriter blocks until the first entry writer is closed, and the entries land in
// the archive in the order their writers were opened.
TEST(ZipStreamWriting, SecondWriterWaitsUntilTheFirstIsClosed) {
  TempDir tmp;
  Context ctx = Context::Background();
  auto file = File::Create(tmp / "two.zip");
  ASSERT_TRUE(file.ok());
  auto zfs = NewZipWriter(std::move(*file));
  ASSERT_FALSE(zfs->StartWriting(ctx));
  FileItemPtr first = zfs->GetFile(ctx, "first.jsonl");
  FileItemPtr second = zfs->GetFile(ctx, "second.jsonl");

  auto w1 = first->GetFileWriter(ctx);
  ASSERT_TRUE(w1.ok());
  std::atomic<bool> firstClosing{false};
  std::atomic<bool> secondOpened{false};
  bool openedBeforeFirstClosed = true;
  std::thread t([&] {
    auto w2 = second->GetFileWriter(ctx);
    // Recorded as soon as the blocked open returns; firstClosing is raised just before the first
    // Close, so a false here shows the open waited for that close.
    openedBeforeFirstClosed = !firstClosing.load();
    secondOpened = true;
    ASSERT_TRUE(w2.ok());
    ASSERT_FALSE((*w2)->Write("{\"n\":2}\n"));
    EXPECT_FALSE((*w2)->Close());
  });
  // Give the other thread every chance to get past the lock if it wrongly could.
  for (int i = 0; i < 50 && !secondOpened; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // After up to about 100 ms of polling (50 rounds of 2 ms), the second open must still be
  // waiting.
  EXPECT_FALSE(secondOpened.load());
  ASSERT_FALSE((*w1)->Write("{\"n\":1}\n"));
  firstClosing = true;
  EXPECT_FALSE((*w1)->Close());
  t.join();
  // Read only after join, so the plain bool needs no atomic.
  EXPECT_FALSE(openedBeforeFirstClosed);
  ASSERT_FALSE(zfs->FinishWriting(ctx));

  // Reopens the finished file to check that both entries came out whole and in opening order.
  auto back = openZip(tmp / "two.zip");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  auto listed = (*back)->ListFiles(ctx);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]->Name(), "first.jsonl");
  EXPECT_EQ(readItem(*(*listed)[0]), "{\"n\":1}\n");
  EXPECT_EQ((*listed)[1]->Name(), "second.jsonl");
  EXPECT_EQ(readItem(*(*listed)[1]), "{\"n\":2}\n");
}

// Four threads each hold the archive for a whole entry of 2000 lines; since writers take turns,
// each entry must read back as exactly its own lines in order, with nothing from other threads
// mixed in.
TEST(ZipStreamWriting, ManyThreadsEachWriteWholeEntries) {
  TempDir tmp;
  Context ctx = Context::Background();
  auto file = File::Create(tmp / "many.zip");
  ASSERT_TRUE(file.ok());
  auto zfs = NewZipWriter(std::move(*file));
  ASSERT_FALSE(zfs->StartWriting(ctx));
  constexpr int kThreads = 4;
  std::vector<FileItemPtr> items;
  // Items are created on the main thread, so the threads race only for the archive, not for item
  // creation.
  for (int i = 0; i < kThreads; ++i) items.push_back(zfs->GetFile(ctx, "t" + std::to_string(i)));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto w = items[i]->GetFileWriter(ctx);
      ASSERT_TRUE(w.ok());
      for (int k = 0; k < 2000; ++k)
        ASSERT_FALSE((*w)->Write(std::to_string(i) + ":" + std::to_string(k) + "\n"));
      EXPECT_FALSE((*w)->Close());
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_FALSE(zfs->FinishWriting(ctx));
  auto back = openZip(tmp / "many.zip");
  ASSERT_TRUE(back.ok());
  for (int i = 0; i < kThreads; ++i) {
    std::string want;
    for (int k = 0; k < 2000; ++k) want += std::to_string(i) + ":" + std::to_string(k) + "\n";
    EXPECT_EQ(readItem(*(*back)->GetFile(ctx, "t" + std::to_string(i))), want);
  }
}

// Archives from other zip tools must list entries in archive order with exact names and sizes,
// read back the same bytes twice, return the same item from GetFile by name, and refuse writers.
TEST(ZipStreamReading, ArchivesFromOtherToolsReadBackByteForByte) {
  Context ctx = Context::Background();
  const std::string computer = readFile(fixture("src/Computer.csv"));
  const std::string processors = readFile(fixture("src/Computer-Processors.csv"));
  const std::string notes = readFile(fixture("src/sub/notes.txt"));
  const std::string numbers = readFile(fixture("src/numbers.txt"));
  // Guards against empty fixtures, which would let a reader that returns nothing still pass.
  ASSERT_FALSE(computer.empty());
  ASSERT_FALSE(numbers.empty());
  struct Case {
    const char* archive;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  const Case cases[] = {
      {"infozip_mixed.zip",  // stored, deflated, folder entry
       {{"Computer.csv", computer},
        {"Computer-Processors.csv", processors},
        {"sub/", ""},
        {"sub/notes.txt", notes}}},
      {"infozip_stream.zip",  // data descriptors
       {{"Computer.csv", computer}, {"Computer-Processors.csv", processors}}},
      {"infozip_stdin_zip64.zip", {{"-", numbers}}},  // data descriptor and Zip64 records
      {"python_stream.zip",                           // stored and deflated, streamed
       {{"Computer.csv", computer},
        {"Computer-Processors.csv", processors},
        {"sub/", ""},
        {"sub/notes.txt", notes}}},
      {"python_zip64.zip", {{"numbers.txt", numbers}, {"Computer.csv", computer}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    auto zfs = openZip(fixture(c.archive));
    ASSERT_TRUE(zfs.ok()) << zfs.error().Message();
    EXPECT_TRUE((*zfs)->IsReading());
    auto listed = (*zfs)->ListFiles(ctx);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      FileItemPtr item = (*listed)[i];
      const auto& [name, content] = c.entries[i];
      EXPECT_EQ(item->Name(), name);
      EXPECT_TRUE(item->Exists());
      // Size is the uncompressed length, so a deflated entry still matches the fixture file's
      // length; the folder entry "sub/" has size 0.
      EXPECT_EQ(item->Size(), static_cast<std::int64_t>(content.size()));
      EXPECT_EQ(readItem(*item), content) << name;
      // A second reader on the same item starts again at the beginning of the entry.
      EXPECT_EQ(readItem(*item), content) << name << " read twice";
      EXPECT_EQ((*zfs)->GetFile(ctx, name), item);
      EXPECT_EQ(text(item->GetFileWriter(ctx).error()), "cannot create a writer from a zip reader");
    }
  }
}

// Lookup is exact and case sensitive: "computer.csv" misses the archived "Computer.csv", and the
// miss yields an item with size 0 and no reader that is not added to the listing.
TEST(ZipStreamReading, NamesMatchExactlyAndReadingArchivesRefuseWriting) {
  Context ctx = Context::Background();
  auto zfs = openZip(fixture("infozip_mixed.zip"));
  ASSERT_TRUE(zfs.ok());
  FileItemPtr other = (*zfs)->GetFile(ctx, "computer.csv");
  EXPECT_FALSE(other->Exists());
  EXPECT_EQ(other->Size(), 0);
  EXPECT_EQ(other->Name(), "computer.csv");
  EXPECT_FALSE(other->GetFileReader(ctx).ok());
  auto listed = (*zfs)->ListFiles(ctx);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 4u);  // the miss was not added
  EXPECT_EQ(text((*zfs)->StartWriting(ctx)), "Cannot write to a reading zip stream");
}

// Opening fails with a "zip: " error for data that is not an archive, for an empty file and for a
// damaged archive; an entry whose stored CRC is wrong fails only at its end.
TEST(ZipStreamReading, DamagedArchivesAndEntriesFail) {
  TempDir tmp;
  testing::writeFile(tmp / "empty.zip", "");
  struct Case {
    std::string path;
    const char* want;  // nullptr: any error from the archive library
  };
  const Case cases[] = {
      {fixture("not_a_zip.zip"), "zip: not a valid zip file"},
      {tmp / "empty.zip", "zip: not a valid zip file"},
      {fixture("damaged.zip"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto zfs = openZip(c.path);
    ASSERT_FALSE(zfs.ok());
    if (c.want) {
      EXPECT_EQ(zfs.error().Message(), c.want);
    } else {
      // rfind from position 0 can only match at the start, so this checks that the message begins
      // with "zip: ".
      EXPECT_EQ(zfs.error().Message().rfind("zip: ", 0), 0u) << zfs.error().Message();
    }
  }

  // A stored CRC-32 that does not match the data fails at the end of the entry.
  Context ctx = Context::Background();
  auto corrupt = openZip(fixture("crc_corrupt.zip"));
  ASSERT_TRUE(corrupt.ok()) << corrupt.error().Message();
  FileItemPtr item = (*corrupt)->GetFile(ctx, "Computer.csv");
  auto r = item->GetFileReader(ctx);
  ASSERT_TRUE(r.ok());
  std::string got;
  // A 16-byte buffer forces many reads, so the checksum error has to arrive after the last data
  // rather than with the first read.
  char buf[16];
  Error readErr;
  for (;;) {
    auto n = (*r)->Read(buf, sizeof buf);
    if (!n.ok()) {
      readErr = n.error();
      break;
    }
    // Zero bytes means end of entry; for the corrupt entry the checksum error is expected to come
    // in its place.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(text(readErr), "zip: checksum error");
  EXPECT_EQ(got.size(), static_cast<std::size_t>(item->Size()));  // all data came first
  // Closing still succeeds after the checksum error.
  EXPECT_FALSE((*r)->Close());
}

// A positioned reader that can be switched to fail, as a disk might.
class FlakyReaderAt : public io::ReaderAt {
 public:
  explicit FlakyReaderAt(std::string data) : data(std::move(data)) {}
  // Copies up to n bytes starting at offset and returns the count; an offset at or past the end
  // gives 0, and while fail is set every call returns the same I/O error without touching buf.
  Result<std::size_t> ReadAt(char* buf, std::size_t n, std::int64_t offset) override {
    if (fail) return MakeError("read archive.zip: Input/output error");
    if (offset >= static_cast<std::int64_t>(data.size())) return std::size_t{0};
    std::size_t k = std::min(n, data.size() - static_cast<std::size_t>(offset));
    std::memcpy(buf, data.data() + offset, k);
    return k;
  }
  std::string data;
  // Atomic so failure can be switched on while a reader may be reading from another thread.
  std::atomic<bool> fail{false};
};

// The archive loads while the source works; switching the source to fail afterwards shows that
// opening an entry reports the source's own message, wrapped as "zip: read error: ...".
TEST(ZipStreamReading, ReadFailuresOfTheArchiveFileKeepTheirCause) {
  Context ctx = Context::Background();
  auto fin = std::make_shared<FlakyReaderAt>(readFile(fixture("python_stream.zip")));
  auto zfs = NewZipReader(ctx, fin, static_cast<std::int64_t>(fin->data.size()));
  ASSERT_TRUE(zfs.ok());
  fin->fail = true;
  auto r = (*zfs)->GetFile(ctx, "Computer.csv")->GetFileReader(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "zip: read error: read archive.zip: Input/output error");
}

// Five entries of 20000 random rows are written, then six threads read all five at once through
// one reader; any open failure, content difference or close error counts as a mismatch.
TEST(ZipStreamReading, EntriesReadFromManyThreadsAtOnce) {
  TempDir tmp;
  Context ctx = Context::Background();
  std::vector<std::pair<std::string, std::string>> entries;
  // A fixed seed gives the same contents on every run.
  std::mt19937 rng(7);
  for (int i = 0; i < 5; ++i) {
    std::string content;
    for (int k = 0; k < 20000; ++k) content += std::to_string(rng() % 1000) + ",row\n";
    entries.emplace_back("part" + std::to_string(i) + ".csv", content);
  }
  {
    // The writer lives in its own scope, so it is gone before the file is reopened for reading.
    auto file = File::Create(tmp / "parts.zip");
    ASSERT_TRUE(file.ok());
    auto zfs = NewZipWriter(std::move(*file));
    ASSERT_FALSE(zfs->StartWriting(ctx));
    for (auto& [name, content] : entries) {
      auto w = zfs->GetFile(ctx, name)->GetFileWriter(ctx);
      ASSERT_TRUE(w.ok());
      ASSERT_FALSE((*w)->Write(content));
      ASSERT_FALSE((*w)->Close());
    }
    ASSERT_FALSE(zfs->FinishWriting(ctx));
  }
  auto zfs = openZip(tmp / "parts.zip");
  ASSERT_TRUE(zfs.ok());
  constexpr int kThreads = 6;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread walks the entries in its own order, reading in small
      // pieces so that the streams interleave.
      for (std::size_t j = 0; j < entries.size(); ++j) {
        // Thread t starts at entry t mod 5, so thread 5 starts at entry 0 like thread 0, while the
        // others spread out.
        const auto& [name, content] = entries[(j + t) % entries.size()];
        auto r = (*zfs)->GetFile(ctx, name)->GetFileReader(ctx);
        if (!r.ok()) {
          ++mismatches;
          continue;
        }
        std::string got;
        char buf[777];
        for (;;) {
          auto n = (*r)->Read(buf, sizeof buf);
          // A read error ends the entry early, and the shortened content then counts as a
          // mismatch.
          if (!n.ok() || *n == 0) break;
          got.append(buf, *n);
        }
        if (got != content) ++mismatches;
        if ((*r)->Close()) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace tally::fs
