/*
 * Tests how a path and a direction become a filesystem. PathExtension picks the suffix that
 * decides the kind, and ResolveFilesystem returns a Directory, a ZipStreamFileSystem or an error.
 * The fixture resolves paths under its own scratch folder and sorts failures into two groups. User
 * errors have their messages compared word for word; other errors are checked only for kind or
 * message prefix. Each case creates real files and folders first, because resolution looks at what
 * already exists on disk.
 */
#include "cmd/resolve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cmd_test_util.h"
#include "fs/directory.h"
#include "fs/zip_stream.h"

namespace tally::cmd {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;
using ::testing::StartsWith;

// Only the last element, split on forward slashes, is examined. 'a.dir/out' has no extension
// because the dot sits in a folder name, while '.hidden' and '.' are wholly extensions since their
// dot starts the element. Letter case is kept, so '/x/y/z.ZIP' gives '.ZIP'.
TEST(PathExtension, TakesTheTailOfTheLastElementFromItsLastDot) {
  const struct {
    const char* path;
    const char* ext;
  } cases[] = {
      {"out.zip", ".zip"},       {"a/b.tar.gz", ".gz"},   {"out.", "."},
      {"a.dir/out", ""},         {"out", ""},             {".hidden", ".hidden"},
      {"C:\\my.dir\\out", ".dir\\out"},  // a backslash separates nothing
      {".", "."},                {"/x/y/z.ZIP", ".ZIP"},
  };
  // Streaming the path names the failing row, since one loop runs every case.
  for (const auto& c : cases) EXPECT_EQ(PathExtension(c.path), c.ext) << c.path;
}

class ResolveFilesystemTest : public ::testing::Test {
 protected:
  // Passes a background context so that each case differs only in path and direction.
  Result<fs::FileSystemPtr> resolve(const std::string& path, FileSystemDirection dir) {
    return ResolveFilesystem(Context::Background(), path, dir);
  }
  // The message of a UserError, or a note that the result was something else.
  std::string userError(const std::string& path, FileSystemDirection dir) {
    auto r = resolve(path, dir);
    if (r.ok()) return "<resolved>";
    // A non-user error keeps its message behind a marker, so a failed comparison shows what
    // actually came back instead of matching equal text by chance.
    if (r.error().Kind() != ErrorKind::User) return "<not a UserError> " + r.error().Message();
    return r.error().Message();
  }
  // Scratch folder that every path in these tests is built under.
  TempDir tmp;
};

TEST_F(ResolveFilesystemTest, RefusesPathsTheUserMustChange) {
  writeFile(tmp / "existing.zip", "keep me");
  writeFile(tmp / "notes.txt", "x");
  writeFile(tmp / "plain", "x");
  // A folder holding a file, so that a non-empty destination folder can be refused.
  ASSERT_EQ(::mkdir((tmp / "full").c_str(), 0700), 0);
  writeFile(tmp / "full/entry.csv", "a");
  const std::string t = tmp.path();
  // The expected messages show that the path is normalised before it is reported: doubled slashes,
  // '.' and '..' vanish and a trailing slash is dropped. An existing destination is refused
  // whatever its extension, while reading refuses by extension alone. The Windows-style name is
  // one element, so its suffix starts at the dot inside it.
  const struct {
    std::string path;
    FileSystemDirection dir;
    std::string want;
  } cases[] = {
      {t + "/existing.zip", Writing, "Destination " + t + "/existing.zip already exists"},
      {t + "//./existing.zip", Writing, "Destination " + t + "/existing.zip already exists"},
      {t + "/plain", Writing, "Destination " + t + "/plain already exists"},
      {t + "/notes.txt", Writing, "Destination " + t + "/notes.txt already exists"},
      {t + "/out.tar", Writing, "Filetype '.tar' is not supported"},
      {t + "/out.", Writing, "Filetype '.' is not supported"},
      {t + "/notes.txt", Reading, "Filetype '.txt' is not supported"},
      {t + "/plain", Reading, "Filetype '' is not supported"},
      {t + "/C:\\my.dir\\out", Reading, "Filetype '.dir\\out' is not supported"},
      {t + "/full/", Writing, "Destination " + t + "/full is not empty"},
      {t + "/full/../full", Writing, "Destination " + t + "/full is not empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(userError(c.path, c.dir), c.want) << c.path;
  // Refusing an existing destination must leave its content untouched.
  EXPECT_EQ(readFile(tmp / "existing.zip"), "keep me");
}

TEST_F(ResolveFilesystemTest, OpensFoldersAndArchives) {
  ASSERT_EQ(::mkdir((tmp / "empty").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((tmp / "data").c_str(), 0700), 0);
  writeFile(tmp / "data/Computer.csv", "a");
  // The kind found on disk wins over the extension.
  ASSERT_EQ(::mkdir((tmp / "folder.zip").c_str(), 0700), 0);  // a folder, whatever its name

  const struct {
    std::string path;
    FileSystemDirection dir;
  } folders[] = {
      {tmp / "empty/", Writing}, {tmp / "newfolder", Writing}, {tmp / "newfolder", Reading},
      {tmp / "data", Reading},   {tmp / "empty", Reading},     {tmp / "folder.zip", Writing},
  };
  for (const auto& c : folders) {
    auto r = resolve(c.path, c.dir);
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().Message();
    // Each of these must come back as a Directory, including a missing path and an empty folder
    // opened for reading.
    EXPECT_NE(dynamic_cast<fs::Directory*>(r->get()), nullptr) << c.path;
  }
  // Resolving creates no folder; writing does, later.
  EXPECT_FALSE(std::filesystem::exists(tmp / "newfolder"));

  // A .zip destination in any letter case is created (or truncated) at once.
  auto w = resolve(tmp / "out.ZIP", Writing);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_NE(dynamic_cast<fs::ZipStreamFileSystem*>(w->get()), nullptr);
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp / "out.ZIP"));
  struct stat st;
  ASSERT_EQ(::stat((tmp / "out.ZIP").c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to zero and put back at once. The new
  // file must carry 0666 filtered by that mask; for example, a mask of 022 gives 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // A real archive, made by another tool, is opened for reading.
  int status = 0;
  // The archive is built by Python's zipfile with deflate compression, so reading is checked
  // against an archive from a different writer.
  testing::shellOutput("cd '" + tmp.path() +
                           "' && python3 -c \"import zipfile; z = zipfile.ZipFile('src.zip', 'w', "
                           "zipfile.ZIP_DEFLATED); z.writestr('Computer.csv', 'MachineID\\n1\\n'); "
                           "z.close()\"",
                       &status);
  if (status != 0) GTEST_SKIP() << "python3 is needed to build the fixture";
  auto r = resolve(tmp / "src.zip", Reading);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto files = (*r)->ListFiles(Context::Background());
  ASSERT_TRUE(files.ok()) << files.error().Message();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0]->Name(), "Computer.csv");
}

TEST_F(ResolveFilesystemTest, PassesOtherFailuresOnUnchanged) {
  writeFile(tmp / "fake.zip", "this is no archive");
  writeFile(tmp / "file", "x");
  // A missing source is not a user error; its message is the failed open with the system's reason.
  auto missing = resolve(tmp / "missing.zip", Reading);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Kind(), ErrorKind::User);
  EXPECT_EQ(missing.error().Message(),
            "open " + tmp / "missing.zip" + ": No such file or directory");

  // Content that is not an archive fails when opened, even though the .zip name passes the type
  // check, and that failure is not a user error.
  auto fake = resolve(tmp / "fake.zip", Reading);
  ASSERT_FALSE(fake.ok());
  EXPECT_NE(fake.error().Kind(), ErrorKind::User);

  // A lookup that fails for another reason than a missing path.
  auto tooLong = resolve(tmp / (std::string(300, 'a') + ".zip"), Reading);
  // A 300-character name exceeds the common 255-byte name limit, so the status lookup fails for
  // another reason than absence and its message starts with 'stat '.
  ASSERT_FALSE(tooLong.ok());
  EXPECT_NE(tooLong.error().Kind(), ErrorKind::User);
  EXPECT_THAT(tooLong.error().Message(), StartsWith("stat "));

  // Below a regular file nothing exists; opening says why.
  auto underFile = resolve(tmp / "file/out.zip", Writing);
  ASSERT_FALSE(underFile.ok());
  // The checks pass, and the failure comes only when opening creates the archive file.
  EXPECT_EQ(underFile.error().Message(), "open " + tmp / "file/out.zip" + ": Not a directory");

  // Something that exists and is neither a file nor a folder is taken as a folder.
  auto device = resolve("/dev/null", Reading);
  // Once taken as a folder, the device fails to open as one, and that failure is not a user error.
  ASSERT_FALSE(device.ok());
  EXPECT_NE(device.error().Kind(), ErrorKind::User);

  // An unrecognised direction is reported with its text and is an internal error, not a user
  // error.
  auto bad = resolve(tmp.path(), "sideways");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid direction type: sideways");
  EXPECT_NE(bad.error().Kind(), ErrorKind::User);
}

}  // namespace
}  // namespace tally::cmd
