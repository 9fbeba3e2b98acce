/*
 * Checks the table tree that GetStandardModel builds from the standard record descriptions, and
 * the CSV templates that BuildStandardTemplate writes from it. Each root record becomes a
 * TableModel. Its nested fields become SubModels named after the parent and the field, and every
 * table beneath it shares its key column. The lower-level helpers applyKeyColumnToModel,
 * findColumn, parseDefinition and BuildModel are tested on their own. Template output goes to an
 * in-memory file system that counts start and finish calls and can fail on chosen files, so both
 * the written bytes and the stop-on-error behaviour can be checked.
 */
#include "ingest/table_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ingest/mapped_records.h"
#include "ingest/template_builder.h"
#include "ingest_test_util.h"

namespace tally::ingest {
namespace {

using testing::MemoryFileSystem;

std::vector<std::string> names(const TableModel& t) {
  std::vector<std::string> out;
  for (const TableColumnPtr& c : t.Columns) out.push_back(c->Name);
  return out;
}

// Every table of the tree, depth first.
void walk(const TableModel& t, std::vector<const TableModel*>& out) {
  out.push_back(&t);
  // Each parent comes before its children, which is the order of the want table and of the
  // template files.
  for (const TableModel& c : t.SubModels) walk(c, out);
}

// Reads a stored template from the source tree in binary mode so line endings are compared byte
// for byte; a missing file yields "", which the emptiness ASSERT catches.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TALLY_SOURCE_DIR) + "/tests/ingest/fixtures/templates/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Depth-first order of the written files. The two linker tables, InstallerEvidence and OsEvidence,
// hold only the key and get no file, so eight files serve ten tables.
const std::vector<std::string> kTemplateFiles = {
    "Computer.csv",
    "Computer-Processors.csv",
    "Computer-NetworkInfo.csv",
    "Computer-VirtualizationInfo.csv",
    "InstallerEvidence-Items.csv",
    "OsEvidence-Items.csv",
    "BusinessService.csv",
    "BusinessService-ComputerKeys.csv",
};

TEST(TableModel, StandardModelTablesKeysAndLinkers) {
  Result<std::vector<TableModel>> model = GetStandardModel(Context::Background());
  ASSERT_TRUE(model.ok());
  ASSERT_EQ(model->size(), 4u);
  std::vector<const TableModel*> all;
  for (const TableModel& root : *model) walk(root, all);

  // Root column counts leave out nested fields: Computer's 24 fields less 3 nested ones give 21.
  // Child counts add the key: Processors has 5 fields plus MachineID, giving 6. A root whose only
  // column is its key is a linker.
  const struct {
    const char* name;
    const char* parentProperty;
    const char* key;
    bool linker;
    std::size_t columns;
  } want[] = {
      {"Computer", "", "MachineID", false, 21},
      {"Computer-Processors", "Processors", "MachineID", false, 6},
      {"Computer-NetworkInfo", "NetworkInfo", "MachineID", false, 4},
      {"Computer-VirtualizationInfo", "VirtualizationInfo", "MachineID", false, 2},
      {"InstallerEvidence", "", "MachineID", true, 1},
      {"InstallerEvidence-Items", "Items", "MachineID", false, 9},
      {"OsEvidence", "", "MachineID", true, 1},
      {"OsEvidence-Items", "Items", "MachineID", false, 6},
      {"BusinessService", "", "ID", false, 2},
      {"BusinessService-ComputerKeys", "ComputerKeys", "ID", false, 2},
  };
  ASSERT_EQ(all.size(), std::size(want));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const TableModel& t = *all[i];
    EXPECT_EQ(t.Name, want[i].name);
    EXPECT_EQ(t.ParentPropertyName, want[i].parentProperty) << t.Name;
    ASSERT_TRUE(t.KeyColumn) << t.Name;
    EXPECT_EQ(t.KeyColumn->Name, want[i].key) << t.Name;
    EXPECT_EQ(t.IsLinker, want[i].linker) << t.Name;
    EXPECT_EQ(t.Columns.size(), want[i].columns) << t.Name;
    EXPECT_EQ(t.Columns.front(), t.KeyColumn) << t.Name;  // the key is the first column
  }
  // A child's key is the very column object of its root.
  const TableModel& computer = (*model)[0];
  // Compared by pointer: the child holds the same object, not a copy with the same name.
  EXPECT_EQ(computer.SubModels[0].KeyColumn.get(), computer.KeyColumn.get());
  // A child's definition does not hold the key put in front of its columns.
  EXPECT_EQ(computer.SubModels[0].Definition->NumFields(), 5);
  EXPECT_EQ(computer.Definition->NumFields(), 24);
  EXPECT_EQ(names((*model)[3].SubModels[0]), (std::vector<std::string>{"ID", "val"}));
  // Integer columns, and no date-time column.
  std::vector<std::string> integers;
  for (const TableModel* t : all) {
    for (const TableColumnPtr& c : t->Columns) {
      EXPECT_NE(c->Type, DateTime);
      if (c->Type == Integer) integers.push_back(c->Name);
    }
  }
  // Only these eight columns are integers, and the date fields stay strings, matching the
  // reflected definitions.
  EXPECT_EQ(integers, (std::vector<std::string>{"NumberOfProcessors", "TotalMemory", "HddCount",
                                                "HddTotalSpace", "DisplayAdapterCount",
                                                "ClockSpeedMax", "CoreCount", "LogicalCount"}));
}

// Each call builds a fresh envelope, so records never share state. The output shows the factory
// sets resource_type, an empty key and event_type "update".
TEST(TableModel, EnvelopeFactoriesMakeEmptyRecordsOfTheirKind) {
  Result<std::vector<TableModel>> model = GetStandardModel(Context::Background());
  ASSERT_TRUE(model.ok());
  const char* lines[] = {
      R"({"resource_type":"Computer","computer":{"machine_id":""},"key":"","event_type":"update"})",
      R"({"resource_type":"InstallerEvidence","installer_evidence":{"machine_id":""},"key":"",)"
      R"("event_type":"update"})",
      R"({"resource_type":"OSEvidence","os_evidence":{"machine_id":""},"key":"",)"
      R"("event_type":"update"})",
      R"({"resource_type":"BusinessService","business_service":{"id":"","name":"",)"
      R"("computer_keys":null},"key":"","event_type":"update"})",
  };
  for (std::size_t i = 0; i < 4; ++i) {
    pipeline::MappedRecordPtr a = (*model)[i].EnvelopeFactory();
    pipeline::MappedRecordPtr b = (*model)[i].EnvelopeFactory();
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(pipeline::MarshalJson(*a->Marshallable()), lines[i]);
    EXPECT_NE((*model)[i].Template.Object, nullptr);
  }
}

// Two builds share no column objects, so renaming a column in one tree leaves the other as it was
// built.
TEST(TableModel, BuildingTwiceGivesIndependentEqualTrees) {
  auto a = GetStandardModel(Context::Background());
  auto b = GetStandardModel(Context::Background());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE((*a)[0].KeyColumn.get(), (*b)[0].KeyColumn.get());
  EXPECT_EQ(names((*a)[0]), names((*b)[0]));
  (*a)[0].Columns[1]->Name = "changed";
  EXPECT_EQ((*b)[0].Columns[1]->Name, "Name");
}

// The key is matched by exact name. When a column matches, it stays where it is and is used as the
// key; when none matches, the shared key is put in front. Only a table whose own columns were just
// the key becomes a linker; a table that receives the key as its only column does not.
TEST(TableModel, ApplyKeyColumnRules) {
  auto key = std::make_shared<TableColumn>(TableColumn{"ID", String});
  const struct {
    std::vector<std::string> columns;
    std::vector<std::string> want;
    bool linker;
    bool keyIsOwnColumn;
  } cases[] = {
      {{"ID"}, {"ID"}, true, true},                          // its only field is the key
      {{}, {"ID"}, false, false},                            // got the key in front: not a linker
      {{"Name", "ID"}, {"Name", "ID"}, false, true},         // order kept, own column used
      {{"id", "Name"}, {"ID", "id", "Name"}, false, false},  // letter case counts
  };
  for (const auto& c : cases) {
    TableModel t;
    for (const std::string& n : c.columns) {
      t.Columns.push_back(std::make_shared<TableColumn>(TableColumn{n, String}));
    }
    TableModel child;
    t.SubModels.push_back(child);
    // The child starts with no columns and gets the key too, so the rule is applied down the tree.
    applyKeyColumnToModel(key, t);
    EXPECT_EQ(names(t), c.want);
    EXPECT_EQ(t.IsLinker, c.linker);
    // KeyColumn is the passed pointer exactly when the key was prepended.
    EXPECT_EQ(t.KeyColumn == key, !c.keyIsOwnColumn);
    EXPECT_EQ(t.KeyColumn->Name, "ID");
    EXPECT_EQ(names(t.SubModels[0]), (std::vector<std::string>{"ID"}));
    EXPECT_FALSE(t.SubModels[0].IsLinker);
  }
  // -1 means not found, here on an empty list.
  EXPECT_EQ(findColumn("x", {}), -1);
}

TEST(TableModel, ParseDefinitionAndMissingKey) {
  pipeline::DataDefinition d =
      pipeline::CreateDefinition(nullptr, {std::string("A"), pipeline::FieldTypeInteger,
                                           std::string("B"), pipeline::FieldTypeDateTime});
  // sub copies d before Kids is added, so the child has only A and B and the nesting stops at one
  // level.
  auto sub = std::make_shared<pipeline::DataDefinition>(d);
  d.Fields.push_back({"Kids", pipeline::FieldTypeNested, sub});
  // Nested fields become children named "<table>-<field>" rather than columns.
  TableModel t = parseDefinition("T", d);
  ASSERT_EQ(t.Columns.size(), 2u);
  EXPECT_EQ(t.Columns[0]->Type, Integer);
  EXPECT_EQ(t.Columns[1]->Type, DateTime);
  ASSERT_EQ(t.SubModels.size(), 1u);
  EXPECT_EQ(t.SubModels[0].Name, "T-Kids");
  EXPECT_EQ(t.SubModels[0].ParentPropertyName, "Kids");

  // Key lookup is case sensitive, so "machineid" does not match MachineID and the build fails with
  // this message.
  Result<TableModel> bad =
      BuildModel("machineid", "Computer", nullptr, TemplateRecord::Of<StandardComputer>());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "failed to find key column machineid");
}

TEST(Templates, WritesTheEightFilesByteExactInDepthFirstOrder) {
  MemoryFileSystem dest;
  // Start and Finish each run exactly once, around the eight writes.
  ASSERT_TRUE(BuildStandardTemplate(Context::Background(), dest).Ok());
  EXPECT_EQ(dest.order, kTemplateFiles);
  EXPECT_EQ(dest.files.size(), 8u);
  for (const std::string& f : kTemplateFiles) {
    std::string want = fixture(f);
    ASSERT_FALSE(want.empty()) << f;
    EXPECT_EQ(dest.files[f], want) << f;
  }
  EXPECT_EQ(dest.starts, 1);
  EXPECT_EQ(dest.finishes, 1);
}

// A failure stops the walk at once, and each message wraps the destination's error with the step
// that failed.
TEST(Templates, FailuresStopTheWalkAndAreReported) {
  const Context ctx = Context::Background();
  {
    MemoryFileSystem dest;
    dest.failOpen.insert("Computer-Processors.csv");
    Error err = BuildStandardTemplate(ctx, dest);
    EXPECT_EQ(err.Message(),
              "failed to open file writer Computer-Processors.csv: open Computer-Processors.csv: "
              "permission denied");
    // The second file fails to open, so only the first file was written and Finish never ran.
    EXPECT_EQ(dest.order, (std::vector<std::string>{"Computer.csv"}));
    EXPECT_EQ(dest.finishes, 0);  // left unfinished
  }
  {
    MemoryFileSystem dest;
    dest.failWrite.insert("OsEvidence-Items.csv");
    Error err = BuildStandardTemplate(ctx, dest);
    EXPECT_EQ(err.Message(),
              "failed to write CSV content: write OsEvidence-Items.csv: no space left on device");
    // OsEvidence-Items.csv is the fifth file, so it was opened before its write failed.
    EXPECT_EQ(dest.order.size(), 5u);
    EXPECT_EQ(dest.finishes, 0);
  }
  {
    // A destination that cannot be completed (a full disk while writing an archive's
    // directory) is a failure, not a success.
    MemoryFileSystem dest;
    dest.finishError = MakeError("write t.zip: no space left on device");
    Error err = BuildStandardTemplate(ctx, dest);
    EXPECT_EQ(err.Message(),
              "failed to complete the template destination: write t.zip: no space left on device");
    // All eight files were written; only the finish step failed.
    EXPECT_EQ(dest.order.size(), 8u);
  }
  {
    MemoryFileSystem dest;
    dest.startError = MakeError("mkdir out: read-only file system");
    Error err = BuildStandardTemplate(ctx, dest);
    EXPECT_EQ(err.Message(),
              "failed to prepare the template destination: mkdir out: read-only file system");
    // Preparing the destination failed, so no file was opened.
    EXPECT_TRUE(dest.order.empty());
  }
}

}  // namespace
}  // namespace tally::ingest
