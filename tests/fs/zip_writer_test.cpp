// Archives written by our streaming writer, checked by other tools: Python's
// zipfile, Info-ZIP's unzip, and libzip through our own reader.
#include "fs/zip_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/file.h"
#include "fs/zip_stream.h"
#include "fs_test_util.h"

namespace tally::fs {
namespace {

using testing::readFile;
using testing::run;
using testing::ScriptedWriter;
using testing::shellQuote;
using testing::TempDir;
using testing::writeFile;

std::string text(const Error& e) { return e ? e.Message() : "<nil>"; }

struct Entry {
  std::string name;
  std::string content;
};

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

std::string csvRows(int n) {
  std::string s = "MachineID,Name,Cores\n";
  for (int i = 0; i < n; ++i) {
    s += 'm';
    s += std::to_string(i % 97);
    s += ",Xeon Gold,";
    s += std::to_string(i % 64);
    s += '\n';
  }
  return s;
}

// Writes `entries` through the file system contract into `path`.
Error writeArchive(const std::string& path, const std::vector<Entry>& entries,
                   const ZipWriterOptions& options = {}) {
  Context ctx = Context::Background();
  auto file = File::Create(path);
  if (!file.ok()) return file.error();
  auto zfs = NewZipWriter(std::move(*file), options);
  TALLY_TRY(zfs->StartWriting(ctx));
  for (const auto& e : entries) {
    auto w = zfs->GetFile(ctx, e.name)->GetFileWriter(ctx);
    if (!w.ok()) return w.error();
    // Several writes per entry, as a sink would do.
    std::string_view rest = e.content;
    while (!rest.empty()) {
      std::size_t take = std::min<std::size_t>(rest.size(), 10000);
      TALLY_TRY((*w)->Write(rest.substr(0, take)));
      rest.remove_prefix(take);
    }
    TALLY_TRY((*w)->Close());
  }
  return zfs->FinishWriting(ctx);
}

// Python's verdict on the archive, "ok" when it holds exactly `entries`.
std::string pythonCheck(const std::string& archive, const std::vector<Entry>& entries, bool zip64,
                        const TempDir& tmp) {
  std::string expectDir = tmp / "expected";
  std::filesystem::remove_all(expectDir);
  std::filesystem::create_directory(expectDir);
  std::string cmd = "python3 ";
  cmd += shellQuote(std::string(TALLY_SOURCE_DIR) + "/tests/fs/zip_check.py");
  cmd += ' ';
  cmd += shellQuote(archive);
  cmd += ' ';
  cmd += shellQuote(expectDir);
  if (zip64) cmd += " --zip64";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    writeFile(expectDir + "/" + std::to_string(i), entries[i].content);
    cmd += ' ';
    cmd += shellQuote(entries[i].name);
  }
  auto r = run(cmd);
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

// Our reader (libzip underneath) must give every entry back byte for byte.
void expectReadBack(const std::string& archive, const std::vector<Entry>& entries) {
  Context ctx = Context::Background();
  auto file = File::OpenRead(archive);
  ASSERT_TRUE(file.ok());
  std::shared_ptr<File> f(std::move(*file));
  auto size = f->Size();
  ASSERT_TRUE(size.ok());
  auto zfs = NewZipReader(ctx, f, *size);
  ASSERT_TRUE(zfs.ok()) << zfs.error().Message();
  auto listed = (*zfs)->ListFiles(ctx);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto& item = (*listed)[i];
    EXPECT_EQ(item->Name(), entries[i].name);
    EXPECT_EQ(item->Size(), static_cast<std::int64_t>(entries[i].content.size()));
    auto r = item->GetFileReader(ctx);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto all = io::ReadAll(**r);
    ASSERT_TRUE(all.ok()) << all.error().Message();
    EXPECT_TRUE(*all == entries[i].content) << entries[i].name;
    EXPECT_FALSE((*r)->Close());
  }
}

TEST(ZipWriter, ArchivesPassPythonUnzipAndLibzip) {
  const std::vector<Entry> typical = {
      {"Computer.jsonl", csvRows(3000)},
      {"empty.jsonl", ""},
      {"random.bin", randomBytes(300 * 1024, 1)},  // incompressible: Deflate stores blocks
      {"manifest.json", "{\"files\":[]}"},
      {"Übersicht-日本.csv", "non-ASCII name\n"},  // needs the UTF-8 flag
  };
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    ZipWriterOptions options;
    bool zip64;
  };
  ZipWriterOptions tiny64;  // every size, offset and count takes the 64-bit records
  tiny64.zip64SizeLimit = 100;
  tiny64.zip64CountLimit = 2;
  ZipWriterOptions count64;  // only the entry count does
  count64.zip64CountLimit = 3;
  ZipWriterOptions smallBuffer;  // many flushes on the way out
  smallBuffer.bufferSize = 1000;
  ZipWriterOptions manyBlocks;  // entries cut into many blocks, deflated three at a time
  manyBlocks.blockSize = 4093;
  manyBlocks.threads = 3;
  const Case cases[] = {
      {"typical", typical, {}, false},
      {"many blocks on several threads", typical, manyBlocks, false},
      {"many blocks with 64-bit records", typical,
       [&] {
         ZipWriterOptions o = manyBlocks;
         o.zip64SizeLimit = 100;
         return o;
       }(),
       true},
      {"64-bit sizes and offsets", typical, tiny64, true},
      {"64-bit entry count", typical, count64, true},
      {"small buffer", typical, smallBuffer, false},
      {"single entry", {{"a", "x"}}, {}, false},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string archive = tmp / "out.zip";
    ASSERT_FALSE(writeArchive(archive, c.entries, c.options));
    EXPECT_EQ(pythonCheck(archive, c.entries, c.zip64, tmp), "ok");
    auto unzip = run("unzip -tq " + shellQuote(archive));
    EXPECT_EQ(unzip.status, 0) << unzip.output;
    EXPECT_NE(unzip.output.find("No errors detected"), std::string::npos) << unzip.output;
    expectReadBack(archive, c.entries);
  }
}

TEST(ZipWriter, BlocksCompressAlmostAsWellAsOneStream) {
  // Each block is primed with the input before it; without that, small blocks of repetitive
  // rows would compress far worse than one stream.
  const std::vector<Entry> entries = {{"Computer.jsonl", csvRows(40000)}};
  TempDir tmp;
  auto sizeWith = [&](std::size_t blockSize) -> std::uintmax_t {
    ZipWriterOptions o;
    o.blockSize = blockSize;
    o.threads = 2;
    std::string archive = tmp / ("out-" + std::to_string(blockSize) + ".zip");
    EXPECT_FALSE(writeArchive(archive, entries, o));
    expectReadBack(archive, entries);
    return std::filesystem::file_size(archive);
  };
  const std::uintmax_t oneStream = sizeWith(entries[0].content.size() + 1);
  const std::uintmax_t blocks = sizeWith(8192);
  EXPECT_LE(blocks, oneStream + oneStream / 10) << oneStream << " vs " << blocks;
}

TEST(ZipWriter, EmptyArchiveIsValid) {
  TempDir tmp;
  std::string archive = tmp / "empty.zip";
  ASSERT_FALSE(writeArchive(archive, {}));
  // Just the end record: 22 bytes, no entries.
  EXPECT_EQ(readFile(archive), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  EXPECT_EQ(pythonCheck(archive, {}, false, tmp), "ok");
  auto unzip = run("unzip -tq " + shellQuote(archive));
  EXPECT_NE(unzip.output.find("zipfile is empty"), std::string::npos) << unzip.output;
  expectReadBack(archive, {});
}

TEST(ZipWriter, EveryOutputFailureIsReported) {
  Context ctx = Context::Background();
  struct Case {
    const char* what;
    long failWriteAfter;
    bool failClose;
    std::size_t bufferSize;
    const char* wantEntryError;  // from opening the second entry
    const char* wantFinish;
  };
  const Case cases[] = {
      // Everything waits in the buffer until FinishWriting flushes it.
      {"final flush fails", 0, false, 256 * 1024, "<nil>", "disk full"},
      {"close fails", -1, true, 256 * 1024, "<nil>", "close failed"},
      {"flush and close fail: the write error wins", 0, true, 256 * 1024, "<nil>", "disk full"},
      // A small buffer pushes the first entry out early; completing it fails,
      // so opening the next entry reports the failure.
      {"completing an entry fails", 50, false, 64, "disk full", "disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = std::make_unique<ScriptedWriter>();
    out->failWriteAfter = c.failWriteAfter;
    out->failClose = c.failClose;
    ScriptedWriter* raw = out.get();
    ZipWriterOptions options;
    options.bufferSize = c.bufferSize;
    auto zfs = NewZipWriter(std::move(out), options);
    ASSERT_FALSE(zfs->StartWriting(ctx));
    auto w = zfs->GetFile(ctx, "first.csv")->GetFileWriter(ctx);
    ASSERT_TRUE(w.ok());
    (void)(*w)->Write(csvRows(5));  // may already fail with a small buffer
    EXPECT_FALSE((*w)->Close());    // closing an entry stream never fails
    auto second = zfs->GetFile(ctx, "second.csv")->GetFileWriter(ctx);
    EXPECT_EQ(text(second.error()), c.wantEntryError);
    if (second.ok()) {
      EXPECT_FALSE((*second)->Close());
    } else {
      // The failed open released the archive: the next one does not hang.
      EXPECT_FALSE(zfs->GetFile(ctx, "third.csv")->GetFileWriter(ctx).ok());
    }
    EXPECT_EQ(text(zfs->FinishWriting(ctx)), c.wantFinish);
    EXPECT_EQ(raw->closes, 1);  // the archive file is closed even after a failure
    EXPECT_TRUE(zfs->FinishWriting(ctx));
    EXPECT_EQ(raw->closes, 1);
  }
}

TEST(ZipWriter, FullDiskIsReportedByFinishWriting) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  auto file = File::Open("/dev/full", O_WRONLY, 0);
  ASSERT_TRUE(file.ok());
  Context ctx = Context::Background();
  auto zfs = NewZipWriter(std::move(*file));
  ASSERT_FALSE(zfs->StartWriting(ctx));
  auto w = zfs->GetFile(ctx, "a.csv")->GetFileWriter(ctx);
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE((*w)->Write("x,y\n"));
  EXPECT_FALSE((*w)->Close());
  EXPECT_EQ(text(zfs->FinishWriting(ctx)), "write /dev/full: No space left on device");
}

TEST(ZipWriter, EntryStreamRefusesWritesOnceTheEntryIsComplete) {
  io::StringWriter out;
  ZipWriter zw(&out);
  auto first = zw.CreateEntry("a");
  ASSERT_TRUE(first.ok());
  ASSERT_FALSE((*first)->Write("abc"));
  auto second = zw.CreateEntry("b");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(text((*first)->Write("late")), "zip: write to closed file");
  EXPECT_FALSE(zw.Close());
  EXPECT_EQ(text((*second)->Write("late")), "zip: write to closed file");
  EXPECT_EQ(text(zw.CreateEntry("c").error()), "zip: write to closed archive");
  EXPECT_EQ(text(zw.Close()), "zip: writer closed twice");

  io::StringWriter out2;
  ZipWriter names(&out2);
  EXPECT_EQ(text(names.CreateEntry(std::string(70000, 'n')).error()),
            "zip: entry name longer than 65535 bytes");
  EXPECT_FALSE(names.Close());
}

}  // namespace
}  // namespace tally::fs
