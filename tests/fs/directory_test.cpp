#include "fs/directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "fs_test_util.h"
#include "log/logger.h"

namespace tally::fs {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

std::string text(const Error& e) { return e ? e.Message() : "<nil>"; }

std::shared_ptr<Directory> access(const std::string& path) {
  auto d = AccessDirectory(path);
  if (!d.ok()) ADD_FAILURE() << d.error().Message();
  return d.ok() ? *d : nullptr;
}

std::string readAll(FileItem& item) {
  auto r = item.GetFileReader(Context::Background());
  if (!r.ok()) return "<" + r.error().Message() + ">";
  auto all = io::ReadAll(**r);
  EXPECT_FALSE((*r)->Close());
  return all.ok() ? *all : "<" + all.error().Message() + ">";
}

TEST(Directory, MissingFolderIsCreatedWithParentsWhenWritingStarts) {
  TempDir tmp;
  auto sink = std::make_shared<io::StringWriter>();
  Context ctx = log::New(Context::Background(), sink);
  std::string path = tmp / "a/b/out";
  auto dir = access(path);
  ASSERT_TRUE(dir);
  EXPECT_FALSE(dir->IsExist());
  ASSERT_FALSE(dir->StartWriting(ctx));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(sink->out.find("lvl=info"), std::string::npos) << sink->out;
  EXPECT_NE(sink->out.find("created directory"), std::string::npos) << sink->out;
  EXPECT_NE(sink->out.find(path), std::string::npos) << sink->out;
  EXPECT_FALSE(dir->IsExist());  // a record of the past, not updated

  // Written files land in the new folder; FinishWriting has nothing to do.
  auto w = dir->GetFile(ctx, "Computer.jsonl")->GetFileWriter(ctx);
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE((*w)->Write("{\"a\":1}\n"));
  ASSERT_FALSE((*w)->Close());
  EXPECT_FALSE(dir->FinishWriting(ctx));
  EXPECT_EQ(readFile(path + "/Computer.jsonl"), "{\"a\":1}\n");
}

TEST(Directory, AccessAndStartWritingRefuseWhatCannotTakeOutput) {
  TempDir tmp;
  Context ctx = Context::Background();
  writeFile(tmp / "plain.txt", "x");
  EXPECT_EQ(text(AccessDirectory(tmp / "plain.txt").error()),
            "the path " + (tmp / "plain.txt") + " is not a directory");
  // A lookup that fails for another reason than absence is returned as is.
  EXPECT_EQ(text(AccessDirectory(tmp / "plain.txt/below").error()),
            "stat " + (tmp / "plain.txt/below") + ": Not a directory");

  // An existing folder that holds anything, even an empty folder, is refused.
  std::filesystem::create_directory(tmp / "full");
  std::filesystem::create_directory(tmp / "full/empty-sub");
  auto full = access(tmp / "full");
  EXPECT_TRUE(full->IsExist());
  EXPECT_EQ(text(full->StartWriting(ctx)), "directory " + (tmp / "full") + " was not empty");

  std::filesystem::create_directory(tmp / "empty");
  EXPECT_FALSE(access(tmp / "empty")->StartWriting(ctx));

  // A parent that is a file cannot be created through.
  auto blocked = access(tmp / "plain.txt2/x");
  writeFile(tmp / "plain.txt2", "x");
  EXPECT_EQ(text(blocked->StartWriting(ctx)),
            "mkdir " + (tmp / "plain.txt2") + ": Not a directory");
}

TEST(Directory, ItemsAreSharedPerCleanedPathAndListedInByteOrder) {
  TempDir tmp;
  Context ctx = Context::Background();
  for (const char* name : {"b.csv", "B.csv", "a.csv", "_x"}) writeFile(tmp / name, name);
  std::filesystem::create_directory(tmp / "Sub");
  auto dir = access(tmp.path() + "/");

  FileItemPtr b = dir->GetFile(ctx, "b.csv");
  EXPECT_EQ(dir->GetFile(ctx, "b.csv"), b);
  EXPECT_EQ(dir->GetFile(ctx, "a/../b.csv"), b);
  EXPECT_EQ(dir->GetFile(ctx, "./b.csv"), b);
  EXPECT_EQ(b->Name(), "b.csv");
  EXPECT_EQ(std::static_pointer_cast<DirectoryFile>(b)->FullPath(), tmp / "b.csv");

  auto listed = dir->ListFiles(ctx);
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> names;
  for (auto& item : *listed) names.push_back(item->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"B.csv", "Sub", "_x", "a.csv", "b.csv"}));
  EXPECT_EQ((*listed)[4], b);  // the listing hands out the managed items

  // Listing a folder that is not there fails with the operating system's text.
  auto gone = access(tmp / "gone");
  EXPECT_EQ(text(gone->ListFiles(ctx).error()),
            "open " + (tmp / "gone") + ": No such file or directory");
}

TEST(DirectoryFile, LookupsOfPresentAndMissingFiles) {
  TempDir tmp;
  Context ctx = Context::Background();
  writeFile(tmp / "five.csv", "12345");
  std::filesystem::create_directory(tmp / "folder");
  auto dir = access(tmp.path());
  struct Case {
    const char* name;
    bool exists;
    std::optional<std::int64_t> size;  // a folder's size is whatever the file system says
  };
  const Case cases[] = {
      {"five.csv", true, 5}, {"missing.csv", false, -1}, {"folder", true, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileItemPtr item = dir->GetFile(ctx, c.name);
    EXPECT_EQ(item->Exists(), c.exists);
    if (c.size) {
      EXPECT_EQ(item->Size(), *c.size);
    }
  }
  // A missing file cannot be read; the message names the full path and the cause.
  auto r = dir->GetFile(ctx, "missing.csv")->GetFileReader(ctx);
  EXPECT_EQ(text(r.error()), "failed to open " + (tmp / "missing.csv") + ": open " +
                                 (tmp / "missing.csv") + ": No such file or directory");
}

TEST(DirectoryFile, OneStreamPerFileAtATime) {
  TempDir tmp;
  Context ctx = Context::Background();
  writeFile(tmp / "f.csv", "old content");
  auto dir = access(tmp.path());
  FileItemPtr f = dir->GetFile(ctx, "f.csv");
  FileItemPtr other = dir->GetFile(ctx, "g.csv");

  auto reader = f->GetFileReader(ctx);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(text(f->GetFileWriter(ctx).error()), "cannot start a writer while the file is in use");
  EXPECT_EQ(text(f->GetFileReader(ctx).error()), "cannot start a reader while the file is in use");
  // Other files are not affected.
  auto ow = other->GetFileWriter(ctx);
  ASSERT_TRUE(ow.ok());
  ASSERT_FALSE((*ow)->Close());
  ASSERT_FALSE((*reader)->Close());

  auto writer = f->GetFileWriter(ctx);
  ASSERT_TRUE(writer.ok());
  EXPECT_EQ(text(f->GetFileReader(ctx).error()), "cannot start a reader while the file is in use");
  ASSERT_FALSE((*writer)->Write("new"));  // truncates what was there
  ASSERT_FALSE((*writer)->Close());
  EXPECT_EQ(readAll(*f), "new");
  EXPECT_EQ(f->Size(), 3);
}

TEST(DirectoryFile, LargeWritesArriveWhole) {
  TempDir tmp;
  Context ctx = Context::Background();
  auto dir = access(tmp.path());
  std::string expected;
  auto w = dir->GetFile(ctx, "big.jsonl")->GetFileWriter(ctx);
  ASSERT_TRUE(w.ok());
  for (int i = 0; i < 50000; ++i) {
    std::string line = "{\"row\":" + std::to_string(i) + "}\n";
    expected += line;
    ASSERT_FALSE((*w)->Write(line));
  }
  std::string huge(700 * 1024, 'z');  // larger than the buffer
  expected += huge;
  ASSERT_FALSE((*w)->Write(huge));
  ASSERT_FALSE((*w)->Close());
  EXPECT_EQ(readFile(tmp / "big.jsonl"), expected);
}

// /dev/full takes the open and refuses every write: a buffered failure must
// come out of Close, get logged, and leave the file marked in use.
TEST(DirectoryFile, WriteFailuresAreReportedByCloseNotLost) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  auto sink = std::make_shared<io::StringWriter>();
  Context ctx = log::New(Context::Background(), sink);
  auto dir = access("/dev");
  FileItemPtr full = dir->GetFile(ctx, "full");

  auto w = full->GetFileWriter(ctx);
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE((*w)->Write("a small write waits in the buffer"));
  Error e = (*w)->Close();
  EXPECT_EQ(text(e), "write /dev/full: No space left on device");
  EXPECT_NE(sink->out.find("lvl=error"), std::string::npos) << sink->out;
  EXPECT_NE(sink->out.find("file=/dev/full"), std::string::npos) << sink->out;
  EXPECT_NE(sink->out.find("No space left on device"), std::string::npos) << sink->out;
  EXPECT_EQ(text(full->GetFileWriter(ctx).error()),
            "cannot start a writer while the file is in use");

  // A write larger than the buffer fails at once.
  auto w2 = dir->GetFile(ctx, "./full/../full")->GetFileWriter(ctx);
  EXPECT_FALSE(w2.ok());  // the same item, still in use
  auto fresh = AccessDirectory("/dev/");
  ASSERT_TRUE(fresh.ok());
  auto w3 = (*fresh)->GetFile(ctx, "full")->GetFileWriter(ctx);
  ASSERT_TRUE(w3.ok());
  EXPECT_TRUE((*w3)->Write(std::string(1 << 20, 'x')));
  EXPECT_TRUE((*w3)->Close());
}

}  // namespace
}  // namespace tally::fs
