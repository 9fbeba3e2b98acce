/*
 * Tests BufferedWriteCloser both over a scripted writer and over real files, and tests File's
 * open, size and positioned reads. ScriptedWriter counts its Write and Close calls and can be made
 * to fail either one. This lets the tests see how many writes reach the inner stream, and that a
 * failure at flush or close is returned to the caller.
 */
#include "base/io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/file.h"

namespace tally {
namespace {

// Records writes and can be told to fail, to check that no failure is lost.
class ScriptedWriter : public io::WriteCloser {
 public:
  // Every call is counted, failing ones included, so a test can tell an attempt apart from a
  // success.
  Error Write(std::string_view d) override {
    ++writes;
    if (failWrite) return MakeError("disk full");
    out.append(d);
    return Error();
  }
  Error Close() override {
    ++closes;
    return failClose ? MakeError("close failed") : Error();
  }
  std::string out;
  int writes = 0, closes = 0;
  bool failWrite = false, failClose = false;
};

TEST(BufferedWriteCloser, BatchesSmallWritesAndFlushesOnClose) {
  auto inner = std::make_unique<ScriptedWriter>();
  auto* raw = inner.get();
  io::BufferedWriteCloser w(std::move(inner), 16);
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(w.Write("ab"));
  // At this point the inner writer has received one write, while the other 4 of the 20 bytes are
  // still held in the buffer.
  EXPECT_EQ(raw->writes, 1);  // 16 bytes buffered, then a flush for the rest
  ASSERT_FALSE(w.Write(std::string(40, 'x')));  // larger than the buffer: straight through
  ASSERT_FALSE(w.Close());
  // The output order shows the pending bytes were written out before the 40-byte write went
  // straight through.
  EXPECT_EQ(raw->out, "abababababababababab" + std::string(40, 'x'));
  EXPECT_EQ(raw->closes, 1);
}

TEST(BufferedWriteCloser, FailuresAreReportedNotLost) {
  {
    auto inner = std::make_unique<ScriptedWriter>();
    inner->failWrite = true;
    auto* raw = inner.get();
    io::BufferedWriteCloser w(std::move(inner), 8);
    ASSERT_FALSE(w.Write("abc"));  // buffered
    Error e = w.Close();           // the flush fails
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), "disk full");
    EXPECT_EQ(raw->closes, 1);  // the inner stream is closed all the same
  }
  {
    auto inner = std::make_unique<ScriptedWriter>();
    inner->failClose = true;
    io::BufferedWriteCloser w(std::move(inner), 8);
    ASSERT_FALSE(w.Write("abc"));
    // When only the inner Close fails, its error is the one that Close returns.
    EXPECT_EQ(w.Close().Message(), "close failed");
  }
}

TEST(File, WriteToFullDeviceFails) {
  // Opening /dev/full succeeds, but every write to it fails with ENOSPC. Since the five bytes are
  // held in the buffer, the failure can only show up when Close flushes.
  auto f = File::Open("/dev/full", O_WRONLY, 0);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  io::BufferedWriteCloser w(std::move(*f));
  ASSERT_FALSE(w.Write("hello"));
  Error e = w.Close();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "write /dev/full: No space left on device");
}

TEST(File, RoundTripAndPositionedReads) {
  // The process id in the folder name keeps test runs that happen at the same time from sharing
  // one file.
  auto dir = std::filesystem::temp_directory_path() / ("tally-io-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "f.bin").string();
  {
    auto f = File::Create(path);
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE((*f)->Write("0123456789"));
    ASSERT_FALSE((*f)->Close());
  }
  auto f = File::OpenRead(path);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*(*f)->Size(), 10);
  char buf[8];
  auto n = (*f)->ReadAt(buf, 4, 3);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "3456");
  // Asking for 8 bytes at offset 8 of a 10-byte file returns only the last 2.
  n = (*f)->ReadAt(buf, 8, 8);  // short only at the end
  EXPECT_EQ(std::string(buf, *n), "89");
  // The positioned reads above must not move where ReadAll starts, or the leading bytes would be
  // missing.
  auto all = io::ReadAll(**f);
  EXPECT_EQ(*all, "0123456789");
  ASSERT_FALSE((*f)->Close());
  EXPECT_TRUE((*f)->Close());  // twice is an error, not a crash
  std::filesystem::remove_all(dir);

  // The folder was removed above, so this open fails with ENOENT. The message names both the
  // operation and the path.
  auto missing = File::OpenRead((dir / "nope").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "nope").string() + ": No such file or directory");
}

}  // namespace
}  // namespace tally
