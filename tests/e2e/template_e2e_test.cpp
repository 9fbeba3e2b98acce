// `import template` run as a user runs it: into a folder and into a .zip archive, checked with
// Python's zipfile and Info-ZIP's unzip, and against the hand-written expected files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "e2e_support.h"

namespace tally::e2e {
namespace {

// The archive test expects the zip entries in exactly this order; only the folder test sorts both
// sides, so only there is the order irrelevant.
const std::vector<std::string> kFiles = {
    "Computer.csv",
    "Computer-Processors.csv",
    "Computer-NetworkInfo.csv",
    "Computer-VirtualizationInfo.csv",
    "InstallerEvidence-Items.csv",
    "OsEvidence-Items.csv",
    "BusinessService.csv",
    "BusinessService-ComputerKeys.csv",
};

// Reads the hand-written reference from the source tree in binary mode, so every comparison with
// it is byte for byte.
std::string expected(const std::string& name) {
  return ReadFile(std::string(TALLY_SOURCE_DIR) + "/tests/ingest/fixtures/templates/" + name);
}

// Each test gets its own scratch folder as the child's working folder, so relative --out paths
// land inside it and vanish with it; opts.home stays empty, so RunTallyctl gives every run a fresh
// empty HOME.
class TemplateE2e : public ::testing::Test {
 protected:
  void SetUp() override { opts.cwd = work.path(); }
  RunResult run(const std::string& out) {
    return RunTallyctl({"import", "template", "--out", out}, opts);
  }
  TempDir work;
  RunOptions opts;
};

TEST_F(TemplateE2e, IntoAFolderWritesExactlyTheEightFiles) {
  // The second destination needs three missing parent folders and ends in a slash; the success
  // message must echo the argument exactly as given, slash included.
  for (const std::string out : {"templates", "nested/deeper/templates/"}) {
    RunResult r = run(out);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out, "Template files are now available at " + out + "\n");
    EXPECT_EQ(r.err, "");
    std::vector<std::string> present;
    // directory_iterator lists only direct entries, so any extra file or subfolder left behind
    // makes present differ from want.
    for (const auto& e : std::filesystem::directory_iterator(work / out)) {
      present.push_back(e.path().filename().string());
    }
    std::sort(present.begin(), present.end());
    std::vector<std::string> want = kFiles;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(present, want);
    for (const std::string& f : kFiles) {
      EXPECT_EQ(ReadFile(work / out + "/" + f), expected(f)) << f;
    }
  }
  // An existing empty folder is accepted.
  ASSERT_EQ(::mkdir((work / "empty").c_str(), 0700), 0);
  EXPECT_EQ(run("empty").exitCode, 0);
  EXPECT_EQ(ReadFile(work / "empty/Computer.csv"), expected("Computer.csv"));
}

TEST_F(TemplateE2e, IntoAZipArchiveInDepthFirstOrder) {
  // The upper-case .ZIP extension still yields an archive that both zipfile and unzip read.
  RunResult r = run("templates.ZIP");
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out, "Template files are now available at templates.ZIP\n");
  const std::string archive = work / "templates.ZIP";

  // Python's zipfile: entry names in order, contents byte for byte, CRCs checked.
  std::string check = Shell(
      "python3 -c 'import sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    sys.stdout.write(i.filename+\"=\"+z.read(i).hex()+\"\\n\")' " +
      archive);
  // Builds what the Python script must print: each name, '=', then its bytes as lowercase hex, two
  // digits per byte as bytes.hex() gives them; byte 0x2c becomes '2' (0x2c >> 4 = 2) and then 'c'
  // (0x2c & 15 = 12).
  std::string want;
  for (const std::string& f : kFiles) {
    std::string hex;
    for (unsigned char c : expected(f)) {
      static constexpr char kDigits[] = "0123456789abcdef";
      hex += kDigits[c >> 4];
      hex += kDigits[c & 15];
    }
    want += f + "=" + hex + "\n";
  }
  // A failed CRC assertion makes the script exit non-zero, and Shell's appended '<exit N>' then
  // makes this comparison fail too.
  EXPECT_EQ(check, want);

  std::string tested = Shell("unzip -t " + archive);
  EXPECT_THAT(tested, ::testing::HasSubstr("No errors detected in compressed data"));
  // Shell reports a non-zero exit only as an '<exit N>' suffix, so this checks unzip's exit
  // status.
  EXPECT_THAT(tested, ::testing::Not(::testing::HasSubstr("<exit")));
}

TEST_F(TemplateE2e, ExistingDestinationsAreRefusedUntouched) {
  WriteFile(work / "taken.zip", "keep");
  RunResult r = run("taken.zip");
  // Refusals exit with 2 and report on standard output; the file already there must keep its
  // content.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out,
            "Unable to process your request. Please resolve the issue before trying again: "
            "Destination taken.zip already exists\n");
  EXPECT_EQ(ReadFile(work / "taken.zip"), "keep");

  ASSERT_EQ(::mkdir((work / "full").c_str(), 0700), 0);
  WriteFile(work / "full/Computer.csv", "mine");
  r = run("full");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_THAT(r.out, ::testing::EndsWith("Destination full is not empty\n"));
  EXPECT_EQ(ReadFile(work / "full/Computer.csv"), "mine");

  r = run("templates.tar");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_THAT(r.out, ::testing::EndsWith("Filetype '.tar' is not supported\n"));
}

TEST_F(TemplateE2e, AFolderThatCannotBeCreatedIsAFailure) {
  // The path passes its checks (nothing is there yet), but the folder cannot be made when
  // writing starts, not even by root: that is a failure, not a success.
  RunResult r = run("/proc/tally-e2e-templates");
  // Exit code 1, unlike the 2 of a refusal, marks a failure found only once writing began.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            "An error occurred: failed to prepare the template destination: mkdir "
            "/proc/tally-e2e-templates: No such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists("/proc/tally-e2e-templates"));
}

}  // namespace
}  // namespace tally::e2e
