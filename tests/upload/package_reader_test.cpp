/*
 * Checks the package reader that serves an upload file in fixed-size chunks at offsets the caller
 * gives. Each case writes a patterned file into a temporary folder, opens a reader with a chunk
 * size, reads one chunk at an offset, and compares the byte count, the bytes and the error kind.
 * Other tests cover a missing file, Seek against positioned reads, a negative offset and a
 * repeated Close.
 */
#include "upload/package_reader.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace tally::upload {
namespace {

using testing::Pattern;
using testing::TempDir;
using testing::WriteFile;

struct ReadCase {
  std::int64_t fileSize;
  std::int64_t chunkSize;
  std::int64_t offset;
  std::int64_t wantCount;
  bool wantEof;
};

TEST(PackageReaderTest, ChunksAndEndOfFile) {
  // End of file is reported only when a read comes up short. With 12 bytes and chunk 5, offset 10
  // yields 2 bytes plus EndOfFile, while chunk 12 at offset 0 yields all 12 with no error. A zero
  // or negative chunk size reads nothing and reports EndOfFile.
  const ReadCase cases[] = {
      {12, 5, 0, 5, false},  {12, 5, 5, 5, false},   {12, 5, 10, 2, true},
      {12, 5, 12, 0, true},  {12, 5, 40, 0, true},   {10, 5, 5, 5, false},
      {10, 5, 10, 0, true},  {0, 5, 0, 0, true},     {12, 0, 0, 0, true},
      {12, 0, 5, 0, true},   {12, -3, 0, 0, true},   {12, 100, 0, 12, true},
      {12, 12, 0, 12, false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.fileSize << " chunk " << c.chunkSize
                                      << " offset " << c.offset);
    const std::string data = Pattern(c.fileSize);
    WriteFile(dir.Path("p.zip"), data);
    auto reader = NewPackageReader(dir.Path("p.zip"), c.chunkSize);
    ASSERT_TRUE(reader.ok()) << reader.error().Message();
    EXPECT_EQ((*reader)->FileSize(), c.fileSize);
    EXPECT_EQ((*reader)->ChunkSize(), c.chunkSize);
    Chunk chunk = (*reader)->ReadChunk(c.offset);
    EXPECT_EQ(chunk.count, c.wantCount);
    ASSERT_EQ(static_cast<std::int64_t>(chunk.bytes.size()), c.wantCount);
    if (c.wantCount > 0) {
      // The count guard matters because substr at offset 40 on a 12-byte string would throw.
      EXPECT_EQ(chunk.bytes, data.substr(c.offset, c.wantCount));
    }
    const std::string errText = fmt::format("{}", chunk.err);
    if (c.wantEof) {
      EXPECT_TRUE(chunk.err && chunk.err.Kind() == ErrorKind::EndOfFile) << errText;
    } else {
      EXPECT_FALSE(chunk.err) << errText;
    }
    EXPECT_FALSE((*reader)->Close());
  }
}

TEST(PackageReaderTest, MissingFileFailsWithTheOpenError) {
  TempDir dir;
  auto reader = NewPackageReader(dir.Path("absent.zip"), 5);
  ASSERT_FALSE(reader.ok());
  EXPECT_EQ(reader.error().Message(),
            "open " + dir.Path("absent.zip") + ": No such file or directory");
}

TEST(PackageReaderTest, SeekDoesNotChangePositionedReadsAndCloseIsOnce) {
  TempDir dir;
  const std::string data = Pattern(12);
  WriteFile(dir.Path("p.zip"), data);
  auto reader = NewPackageReader(dir.Path("p.zip"), 5);
  ASSERT_TRUE(reader.ok());
  // The reads below still start at their own offsets, so the seek to 7 has no effect on them.
  EXPECT_FALSE((*reader)->Seek(7));
  EXPECT_EQ((*reader)->ReadChunk(0).bytes, data.substr(0, 5));
  EXPECT_EQ((*reader)->ReadChunk(5).bytes, data.substr(5, 5));
  // A negative offset is a read failure, not the end of the file.
  Chunk bad = (*reader)->ReadChunk(-1);
  ASSERT_TRUE(bad.err);
  EXPECT_NE(bad.err.Kind(), ErrorKind::EndOfFile);

  EXPECT_FALSE((*reader)->Close());
  // Only the first Close succeeds; the second reports invalid argument.
  Error again = (*reader)->Close();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "invalid argument");
}

}  // namespace
}  // namespace tally::upload
