// Conversion and template runs against destinations that fail the way a full disk does: the
// failure must be reported, and what was written before it must stay.
#include "ingest/convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "ingest/template_builder.h"
#include "ingest_test_util.h"

namespace tally::ingest {
namespace {

using ::testing::HasSubstr;
using testing::MemoryFileSystem;

// The example tables loaded as sources; ExampleSource appends ".csv" to each name.
const char* const kTables[] = {"Computer",
                               "Computer-Processors",
                               "Computer-NetworkInfo",
                               "Computer-VirtualizationInfo",
                               "InstallerEvidence-Items",
                               "OsEvidence-Items",
                               "BusinessService",
                               "BusinessService-ComputerKeys"};
// Data files every conversion must leave in the destination, checked as present and non-empty even
// when completing the package fails.
const char* const kPackageFiles[] = {"Computer.jsonl", "InstallerEvidence.jsonl",
                                     "OsEvidence.jsonl", "BusinessService.jsonl"};

// The bundled example, loaded into memory.
std::shared_ptr<MemoryFileSystem> ExampleSource() {
  auto src = std::make_shared<MemoryFileSystem>();
  for (const char* table : kTables) {
    std::ifstream in(std::string(TALLY_SOURCE_DIR) + "/examples/inventory/" + table + ".csv",
                     std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // False when the example file could not be opened, so a missing table fails the check instead
    // of loading as empty.
    EXPECT_TRUE(in.good()) << table;
    src->files[std::string(table) + ".csv"] = text.str();
  }
  return src;
}

// Minimal package settings; only the organization and caption are set.
PackageContext Package() {
  PackageContext pkg;
  pkg.OrganizationID = 7;
  pkg.DataSourceCaption = "test";
  return pkg;
}

// Each case injects one failure into the in-memory destination. The run must report it with its
// context, keep every data file, and start and finish the destination exactly once. Whether a
// manifest remains depends on the failure: a refused write leaves a short one, while a failed
// close or open leaves none.
TEST(ConvertDestination, FailuresToCompleteThePackageAreReportedAndKeepTheData) {
  struct Case {
    const char* name;
    void (*inject)(MemoryFileSystem&);
    const char* message;  // empty: the run succeeds
    bool manifestStored;  // a refused write still leaves a (short) file behind
  };
  const Case cases[] = {
      {"sound destination", [](MemoryFileSystem&) {}, "", true},
      {"manifest bytes refused",
       [](MemoryFileSystem& d) { d.failWrite.insert("manifest.json"); },
       "failed to write manifest.json: write manifest.json: no space left on device", true},
      {"manifest close fails",
       [](MemoryFileSystem& d) { d.failClose.insert("manifest.json"); },
       "failed to close manifest.json: close manifest.json: no space left on device", false},
      {"manifest cannot be opened",
       [](MemoryFileSystem& d) { d.failOpen.insert("manifest.json"); },
       "open manifest.json: permission denied", false},
      {"archive cannot be completed",
       [](MemoryFileSystem& d) { d.finishError = MakeError("zip: no space left on device"); },
       "failed to complete the package destination: zip: no space left on device", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dest = std::make_shared<MemoryFileSystem>();
    c.inject(*dest);
    Error err = Convert(Context::Background(), Package(), ExampleSource(), dest);
    // An empty message marks the case that must succeed.
    if (*c.message == '\0') {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), HasSubstr(c.message));
    }
    // The data files are whole in every case; the destination was completed exactly once.
    for (const char* f : kPackageFiles) {
      ASSERT_TRUE(dest->files.count(f)) << f;
      EXPECT_FALSE(dest->files[f].empty()) << f;
    }
    EXPECT_EQ(dest->files.count("manifest.json") > 0, c.manifestStored);
    EXPECT_EQ(dest->starts, 1);
    EXPECT_EQ(dest->finishes, 1);
  }
}

// A row with an unparseable InventoryDate makes validation fail. The destination is still finished
// once, its own error is not the one reported, and no manifest is written.
TEST(ConvertDestination, AFailedRunStillCompletesTheDestinationOnce) {
  auto src = ExampleSource();
  // 21 columns, the eleventh being InventoryDate.
  std::string row = "M-BAD,bad-host";
  // The row starts with two fields, and columns 3 through 21 add 19 more, with column 11 carrying
  // the bad value, giving 21 fields in all.
  for (int column = 3; column <= 21; ++column) row += column == 11 ? ",not a date" : ",";
  src->files["Computer.csv"] += row + "\r\n";
  auto dest = std::make_shared<MemoryFileSystem>();
  dest->finishError = MakeError("zip: no space left on device");
  Error err = Convert(Context::Background(), Package(), src, dest);
  ASSERT_TRUE(err);
  // The run's own failure is the one reported.
  EXPECT_THAT(err.Message(), HasSubstr("Validation of"));
  EXPECT_EQ(dest->finishes, 1);
  EXPECT_EQ(dest->files.count("manifest.json"), 0u);
}

// Building the standard template stops at the destination failure: a failed start leaves no files,
// while a failed finish comes after all eight templates were written.
TEST(TemplateDestination, FailuresToPrepareOrCompleteAreReported) {
  struct Case {
    bool failStart;
    const char* message;
    std::size_t written;  // templates written before the failure
  };
  const Case cases[] = {
      {true, "failed to prepare the template destination: disk: no space left on device", 0},
      {false, "failed to complete the template destination: disk: no space left on device", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    MemoryFileSystem dest;
    (c.failStart ? dest.startError : dest.finishError) = MakeError("disk: no space left on device");
    Error err = BuildStandardTemplate(Context::Background(), dest);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(dest.files.size(), c.written);
  }
}

}  // namespace
}  // namespace tally::ingest
