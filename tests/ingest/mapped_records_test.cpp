/*
 * Checks the mapped envelope records: their JSON marshalling and hash, item counts and accessors,
 * date-time validation with locations drawn from the kept source record, and the reflective
 * descriptions a mapper uses to reach members by name. Hashes are compared with a digest that a
 * python3 subprocess computes from the same marshalled bytes, so these tests need python3 on the
 * path.
 */
#include "ingest/mapped_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "ingest/table_model.h"
#include "ingest_test_util.h"

namespace tally::ingest {
namespace {

using ::testing::HasSubstr;
using testing::RunCommand;
using ::testing::StartsWith;
using testing::TextRecord;

// FNV-1a 128 and URL-safe Base64 computed by Python from the same bytes.
std::string pythonHash(const std::string& bytes) {
  // The process id keeps parallel test processes from sharing one input file, and the file is
  // deleted once Python has read it.
  std::string path = (std::filesystem::temp_directory_path() / "tally-hash-input").string() +
                     std::to_string(::getpid());
  std::ofstream(path, std::ios::binary) << bytes;
  // The script folds every byte of the file into a 128-bit FNV-1a state and prints the 16-byte
  // big-endian result as URL-safe Base64 with padding stripped. A failed command yields
  // RunCommand's marker, which cannot equal a real hash.
  std::string out = RunCommand(
      "python3 -c 'import sys,base64\n"
      "h=0x6c62272e07bb014262b821756295c58d\n"
      "for b in open(sys.argv[1],\"rb\").read():\n"
      "    h=((h^b)*0x0000000001000000000000000000013B)%(1<<128)\n"
      "sys.stdout.write(base64.urlsafe_b64encode(h.to_bytes(16,\"big\")).decode().rstrip(\"=\"))'"
      " " +
      path);
  std::remove(path.c_str());
  return out;
}

std::unique_ptr<MappedComputerRecord> newComputer() {
  auto m = std::make_unique<MappedComputerRecord>();
  // The key starts empty and the event is update, so each test sets only what it varies.
  m->Envelope = ComputerEnvelope{"Computer", StandardComputer{}, "", "update"};
  return m;
}

TEST(MappedRecords, HashMatchesAnIndependentDigestOfTheHtmlEscapedJson) {
  auto c = newComputer();
  c->Envelope.Key = "M&1";
  c->Envelope.Computer->MachineID = "M&1";
  c->Envelope.Computer->Name = "Zoë <lab>";
  Result<pipeline::MarshaledRecord> m = c->Marshal();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->format, "json");
  EXPECT_THAT(m->bytes, HasSubstr(R"("key":"M\u00261")"));
  Result<std::string> h = c->Hash();
  ASSERT_TRUE(h.ok());
  // 16 bytes make 22 Base64 characters once the two padding signs are stripped.
  EXPECT_EQ(h->size(), 22u);
  EXPECT_EQ(*h, pythonHash(m->bytes));

  // Known vectors: the empty input is the offset basis itself.
  EXPECT_EQ(HashBytes(""), pythonHash(""));
  EXPECT_EQ(HashBytes("a"), pythonHash("a"));
}

// Equal envelopes hash equal, and changing the key, the event type or an optional field each
// changes the hash. Two other record kinds hash their own marshalled bytes, while the
// InstallerEvidence record's Hash gives empty text.
TEST(MappedRecords, HashFollowsEveryWrittenField) {
  auto a = newComputer();
  a->Envelope.Key = "M1";
  auto b = newComputer();
  b->Envelope.Key = "M1";
  EXPECT_EQ(*a->Hash(), *b->Hash());
  const std::string base = *a->Hash();
  b->Envelope.Key = "M2";
  EXPECT_NE(*b->Hash(), base);
  b->Envelope.Key = "M1";
  b->Envelope.EventType = "delete";
  EXPECT_NE(*b->Hash(), base);
  b->Envelope.EventType = "update";
  // Setting Name to an empty string counts as a change from leaving it absent.
  b->Envelope.Computer->Name = "";
  EXPECT_NE(*b->Hash(), base);

  MappedOSEvidenceRecord os;
  os.Envelope = OperatingSystemEvidenceEnvelope{"OSEvidence", StandardOperatingSystemEvidence{},
                                                "M1", "update"};
  EXPECT_EQ(*os.Hash(), pythonHash(os.Marshal()->bytes));
  MappedBusinessServiceRecord bs;
  bs.Envelope = BusinessServiceEnvelope{"BusinessService", StandardBusinessService{"B", "N", {}},
                                        "B", "update"};
  EXPECT_EQ(*bs.Hash(), pythonHash(bs.Marshal()->bytes));
  MappedIERecord ie;
  ie.Envelope =
      InstallerEvidenceEnvelope{"InstallerEvidence", StandardInstallerEvidence{}, "M1", "update"};
  EXPECT_EQ(*ie.Hash(), "");
}

TEST(MappedRecords, ItemsCountAndContract) {
  MappedIERecord ie;
  ie.Envelope =
      InstallerEvidenceEnvelope{"InstallerEvidence", StandardInstallerEvidence{}, "K", "update"};
  ie.Envelope.InstallerEvidence->Items.resize(4);
  EXPECT_EQ(ie.ItemsCount(), 4);
  MappedOSEvidenceRecord os;
  os.Envelope.OsEvidence.emplace().Items.resize(4);
  // An OS evidence envelope counts as one item whatever its list holds, unlike installer evidence,
  // which counts its Items.
  EXPECT_EQ(os.ItemsCount(), 1);
  EXPECT_EQ(ie.ResourceID(), "K");
  EXPECT_EQ(ie.GetEventType(), std::optional<std::string>("update"));
  // The sink writes the same value without HTML escaping.
  ie.Envelope.Key = "a&b";
  EXPECT_THAT(pipeline::MarshalJson(*ie.Marshallable()), HasSubstr(R"("key":"a&b")"));
  EXPECT_THAT(ie.Marshal()->bytes, HasSubstr(R"("key":"a\u0026b")"));
}

// Only the inventory date is checked, so a negative HddCount passes. The location takes the part
// of Source before the first comma and the row from a csvrow column of any case. It is empty when
// that column or the record is missing.
TEST(MappedRecords, ComputerValidationNamesTheRootFileAndRow) {
  auto c = newComputer();
  EXPECT_TRUE(c->Validate().empty());  // no inventory date, nothing to check
  c->Envelope.Computer->HddCount = -5;
  EXPECT_TRUE(c->Validate().empty());

  c->Envelope.Computer->InventoryDate = "31/12/2020";
  c->Record = TextRecord("Computer.csv, Computer-Processors.csv, Computer-NetworkInfo.csv",
                         {"MachineID", "InventoryDate", "CSVRow"}, {"M1", "31/12/2020", "5"});
  std::vector<ValidationError> errs = c->Validate();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Location, "Root Source=Computer.csv,line=5");
  EXPECT_THAT(errs[0].Error.Message(),
              StartsWith("body.inventory_date must be formatted as a date-time but got value "
                         "\"31/12/2020\", "));

  // A source without a comma is named whole; a record without a row number has no location.
  c->Record = TextRecord("Computer.csv", {"MachineID", "csvrow"}, {"M1", "9"});
  EXPECT_EQ(c->Validate().at(0).Location, "Root Source=Computer.csv,line=9");
  c->Record = TextRecord("Computer.csv", {"MachineID"}, {"M1"});
  EXPECT_EQ(c->Validate().at(0).Location, "");
  c->Record = pipeline::DataRecord();
  EXPECT_EQ(c->Validate().at(0).Location, "");
}

// Each item's InstallDate is checked separately, and errors follow item order. Each location comes
// from the child row at the same index in the kept record's list, here rows 12 and 15.
TEST(MappedRecords, InstallerEvidenceValidationNamesEachBadItemsRow) {
  MappedIERecord ie;
  ie.Envelope =
      InstallerEvidenceEnvelope{"InstallerEvidence", StandardInstallerEvidence{}, "M1", "update"};
  auto& items = ie.Envelope.InstallerEvidence->Items;
  items.resize(3);
  items[0].InstallDate = "2021-03-04T05:06:07Z";
  items[1].InstallDate = "yesterday";
  // 2021 is not a leap year, so this fails alongside the free text.
  items[2].InstallDate = "2021-02-29T00:00:00Z";
  std::vector<pipeline::DataRecord> rows;
  for (const char* row : {"10", "12", "15"}) {
    rows.push_back(TextRecord("InstallerEvidence-Items.csv", {"MachineID", "csvrow"}, {"M1", row}));
  }
  auto joinedDef = std::make_shared<pipeline::DataDefinition>();
  joinedDef->Source = "InstallerEvidence-Items.csv";
  joinedDef->Fields = {{"MachineID", pipeline::FieldTypeString, nullptr},
                       {"items", pipeline::FieldTypeNested, rows[0].Schema}};
  ie.Record = pipeline::DataRecord(
      joinedDef,
      pipeline::ValueList{pipeline::FieldValue::Text("M1"), pipeline::FieldValue::List(rows)});

  std::vector<ValidationError> errs = ie.Validate();
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].Location, "InstallerEvidence-Items.csv,line=12");
  EXPECT_THAT(errs[0].Error.Message(), StartsWith("body.install_date must be formatted as a "
                                                  "date-time but got value \"yesterday\", "));
  EXPECT_EQ(errs[1].Location, "InstallerEvidence-Items.csv,line=15");

  // Without the rows the problems are still reported, without a location.
  ie.Record = pipeline::DataRecord();
  errs = ie.Validate();
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[1].Location, "");
}

// Describe lists reflected members in declaration order: Record comes first where a source is
// kept, and BusinessService has only its envelope. On a factory-made record, following the
// envelope accessor and then Key reaches the live member, so a write through it changes
// ResourceID.
TEST(MappedRecords, DescriptionsExposeRecordAndEnvelopeInOrder) {
  const pipeline::RecordDescription& c = MappedComputerRecord::Describe();
  ASSERT_EQ(c.fields.size(), 2u);
  EXPECT_EQ(c.fields[0].name, "Record");
  EXPECT_EQ(c.fields[1].name, "ComputerEnvelope");
  EXPECT_EQ(c.fields[1].type->kind, pipeline::TypeKind::Record);
  const pipeline::RecordDescription& bs = MappedBusinessServiceRecord::Describe();
  ASSERT_EQ(bs.fields.size(), 1u);
  EXPECT_EQ(bs.fields[0].name, "BusinessServiceEnvelope");

  // Through the accessors a mapper reaches the very members of a record made by a factory.
  Result<std::vector<TableModel>> model = GetStandardModel(Context::Background());
  ASSERT_TRUE(model.ok());
  // Index 1 below is taken as the envelope, which holds for the first model table's kind, whose
  // Record comes first.
  pipeline::MappedRecordPtr made = (*model)[0].EnvelopeFactory();
  auto* described = dynamic_cast<DescribedMappedRecord*>(made.get());
  ASSERT_NE(described, nullptr);
  const pipeline::FieldDescription& envField = described->Description().fields[1];
  void* envelope = envField.access(described->Object());
  const pipeline::FieldDescription* keyField = envField.type->record().Find("Key");
  ASSERT_NE(keyField, nullptr);
  *static_cast<std::string*>(keyField->access(envelope)) = "set-by-name";
  EXPECT_EQ(made->ResourceID(), "set-by-name");
}

}  // namespace
}  // namespace tally::ingest
