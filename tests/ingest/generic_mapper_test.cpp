/*
 * Checks how joined ingest records are mapped onto the typed envelopes of the standard model. The
 * helpers build a joined record in the shape the join hands over: root columns first, then one
 * nested list per child table. They then build a mapper for a named table from GetStandardModel.
 * Each test calls Map and inspects the typed record, its envelope and sometimes its marshalled
 * JSON. Further cases cover the strict integer parsers, date-time normalisation through a bare
 * GenericMapper, the wording of build failures, envelope handler construction, and identical
 * output when one mapper is shared by several threads.
 */
#include "ingest/generic_mapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "ingest/mapped_records.h"
#include "ingest/table_model.h"
#include "ingest_test_util.h"

namespace tally::ingest {
namespace {

using pipeline::DataDefinition;
using pipeline::DataRecord;
using pipeline::DefinitionPtr;
using pipeline::FieldDefinition;
using pipeline::FieldValue;
using pipeline::ValueList;
using testing::TextRecord;

// The root tables of the standard model, by name.
TableModel table(const std::string& name) {
  // The model is fetched on every call, and the first table whose Name matches exactly, case
  // included, is returned.
  Result<std::vector<TableModel>> model = GetStandardModel(Context::Background());
  EXPECT_TRUE(model.ok());
  for (TableModel& t : *model) {
    if (t.Name == name) return t;
  }
  // An unknown name marks the test failed and hands back a default TableModel instead of stopping
  // the test.
  ADD_FAILURE() << "no table " << name;
  return {};
}

// No cells are passed, so only the field names and the Source survive; row() later fills records
// of this layout.
DefinitionPtr textSchema(const std::string& source, const std::vector<std::string>& names) {
  return TextRecord(source, names, {}).Schema;
}

// A record of `schema` with text cells; an empty optional leaves the slot absent.
DataRecord row(const DefinitionPtr& schema, const std::vector<std::optional<std::string>>& cells) {
  // The list is sized by the schema, not by `cells`, so a shorter cell list leaves the trailing
  // slots absent.
  ValueList values(schema->Fields.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (cells[i]) values.Set(i, FieldValue::Text(*cells[i]));
  }
  return DataRecord(schema, values);
}

// A joined record as the join hands it over: the root file's columns, then one list slot per
// child table holding that table's rows.
struct Joined {
  // Each Joined owns a fresh definition, and text and list append to it and to `values` together,
  // so field i always describes values[i].
  std::shared_ptr<DataDefinition> schema = std::make_shared<DataDefinition>();
  std::vector<FieldValue> values;

  // An empty optional stores a default FieldValue, which is the absent slot the mapper leaves
  // unset.
  void text(const std::string& name, std::optional<std::string> value) {
    schema->Fields.push_back(FieldDefinition{name, pipeline::FieldTypeString, nullptr});
    values.push_back(value ? FieldValue::Text(*value) : FieldValue());
  }
  // An empty `rows` still gives a present, empty list, unlike the bare default value the
  // BusinessService test appends by hand.
  void list(const std::string& name, const DefinitionPtr& sub, std::vector<DataRecord> rows) {
    schema->Fields.push_back(FieldDefinition{name, pipeline::FieldTypeNested, sub});
    values.push_back(FieldValue::List(std::move(rows)));
  }
  // Each call copies the values into a new ValueList, while the schema pointer is shared by every
  // record made from this Joined.
  DataRecord record() const { return DataRecord(schema, ValueList(values)); }
};

// The mapper is keyed by the table's key column and built from the joined schema alone. A failed
// build fails the test with its message and returns null, which callers stop on with ASSERT_TRUE.
std::shared_ptr<EnvelopedGenericMapper> build(const std::string& tableName,
                                              const DataDefinition& schema) {
  TableModel t = table(tableName);
  auto m = BuildEnvelopedGenericMapper(t.EnvelopeFactory, t.Name, t.KeyColumn->Name, schema);
  EXPECT_TRUE(m.ok()) << m.error().Message();
  return m.ok() ? *m : nullptr;
}

// Does the same build but returns its error, or a default Error when it succeeded, so tests can
// compare whole messages.
Error buildError(const std::string& tableName, const DataDefinition& schema) {
  TableModel t = table(tableName);
  auto m = BuildEnvelopedGenericMapper(t.EnvelopeFactory, t.Name, t.KeyColumn->Name, schema);
  return m.ok() ? Error() : m.error();
}

// Both parsers take at most one sign followed by ASCII digits only: no spaces, separators, radix
// prefixes or fractions. A value one past a type's limit is rejected rather than wrapped. For
// example, 2147483648 is empty as int32 but kept as int64, and 9223372036854775808 is empty for
// both.
TEST(StrictIntegers, AcceptOnlyASignAndDigitsWithinRange) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> i32;
    std::optional<std::int64_t> i64;
  };
  const Case cases[] = {
      {"5", 5, 5},
      {"+5", 5, 5},
      {"-3", -3, -3},
      {"007", 7, 7},
      {"-0", 0, 0},
      {"2147483647", 2147483647, 2147483647},
      {"-2147483648", INT32_MIN, -2147483648LL},
      {"2147483648", std::nullopt, 2147483648LL},
      {"4294967296", std::nullopt, 4294967296LL},
      {"9223372036854775807", std::nullopt, INT64_MAX},
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {"--1", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"5 ", std::nullopt, std::nullopt},
      {"5.0", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1_000", std::nullopt, std::nullopt},
      {"1,000", std::nullopt, std::nullopt},
      {"12abc", std::nullopt, std::nullopt},
      {"\xd9\xa3", std::nullopt, std::nullopt},  // a non-ASCII digit
  };
  // Each text goes to both widths, so one table pins the shared syntax and the two different
  // ranges.
  for (const Case& c : cases) {
    EXPECT_EQ(ParseInt32(c.text), c.i32) << c.text;
    EXPECT_EQ(ParseInt64(c.text), c.i64) << c.text;
  }
}

// One joined Computer covers lenient conversion. An integer cell that does not parse leaves its
// optional field empty instead of failing the record. Text is copied verbatim, commas and quotes
// included. A root column the model lacks, such as Extra, is ignored. Child rows fill Processors
// in join order, and the single VirtualizationInfo row fills that nested record.
TEST(GenericMapper, ComputerFieldsConvertLenientlyAndChildrenFillTheLists) {
  DefinitionPtr procs = textSchema("Computer-Processors.csv",
                                   {"csvrow", "MachineID", "Name", "ClockSpeedMax", "CoreCount",
                                    "LogicalCount", "Manufacturer"});
  DefinitionPtr nets =
      textSchema("Computer-NetworkInfo.csv", {"csvrow", "MachineID", "Mac", "Ipv4Address"});
  DefinitionPtr virt = textSchema("Computer-VirtualizationInfo.csv",
                                  {"csvrow", "MachineID", "HostIdentifyingNumber"});
  Joined j;
  j.text("csvrow", "7");
  j.text("MachineID", "M1");
  j.text("Name", "");              // empty text: present and empty
  j.text("Domain", std::nullopt);  // absent slot: stays absent
  j.text("NumberOfProcessors", "+5");
  j.text("TotalMemory", "4294967296");  // 2^32 fits 64 bits
  j.text("HddCount", "4294967296");     // but not 32
  j.text("DisplayAdapterCount", "");    // empty integer cell: absent
  j.text("HddTotalSpace", "1_000");
  j.text("ChassisType", "Notebook, 14\"");
  j.text("Extra", "ignored");
  // The second row's MachineID differs in case from the root's and is still mapped, because rows
  // are taken as the join grouped them.
  j.list("Processors", procs,
         {row(procs, {"2", "M1", "Xeon", "2000", "-3", "x", "Intel"}),
          row(procs, {"3", "m1", std::nullopt, "12abc", "8", "16", std::nullopt})});
  j.list("NetworkInfo", nets, {});
  j.list("VirtualizationInfo", virt, {row(virt, {"2", "M1", "ESX-01"})});

  // The mapper is built from the schema before any record is seen.
  auto mapper = build("Computer", *j.schema);
  ASSERT_TRUE(mapper);
  DataRecord src = j.record();
  // Map returns the base pointer, and the concrete type comes from the table's envelope factory,
  // hence the dynamic_cast check.
  pipeline::MappedRecordPtr out = mapper->Map(src);
  auto* rec = dynamic_cast<MappedComputerRecord*>(out.get());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Envelope.Key, "M1");
  EXPECT_EQ(rec->Envelope.ResourceType, "Computer");
  EXPECT_EQ(rec->Envelope.EventType, "update");
  EXPECT_TRUE(rec->Record.Values.SharesWith(src.Values));  // the source record is kept
  ASSERT_TRUE(rec->Envelope.Computer);
  const StandardComputer& c = *rec->Envelope.Computer;
  EXPECT_EQ(c.MachineID, "M1");
  EXPECT_EQ(c.Name, std::optional<std::string>(""));
  EXPECT_EQ(c.Domain, std::nullopt);
  EXPECT_EQ(c.NumberOfProcessors, 5);
  EXPECT_EQ(c.TotalMemory, 4294967296LL);
  EXPECT_EQ(c.HddCount, std::nullopt);
  EXPECT_EQ(c.DisplayAdapterCount, std::nullopt);
  EXPECT_EQ(c.HddTotalSpace, std::nullopt);
  EXPECT_EQ(c.ChassisType, std::optional<std::string>("Notebook, 14\""));

  ASSERT_EQ(c.Processors.size(), 2u);
  EXPECT_EQ(c.Processors[0].Name, std::optional<std::string>("Xeon"));
  EXPECT_EQ(c.Processors[0].ClockSpeedMax, 2000);
  EXPECT_EQ(c.Processors[0].CoreCount, -3);
  // "x" does not parse, so LogicalCount stays empty, while CoreCount keeps -3 because the parser
  // accepts a sign.
  EXPECT_EQ(c.Processors[0].LogicalCount, std::nullopt);
  EXPECT_EQ(c.Processors[0].Manufacturer, std::optional<std::string>("Intel"));
  EXPECT_EQ(c.Processors[1].Name, std::nullopt);
  EXPECT_EQ(c.Processors[1].ClockSpeedMax, 0);  // required, did not convert: initial state
  EXPECT_EQ(c.Processors[1].LogicalCount, 16);
  EXPECT_TRUE(c.NetworkInfo.empty());
  ASSERT_TRUE(c.VirtualizationInfo);
  EXPECT_EQ(c.VirtualizationInfo->HostIdentifyingNumber, std::optional<std::string>("ESX-01"));
}

// The single nested record is set only when the join gave exactly one row. The loop over 0 to 3
// rows shows that zero rows and several rows both leave it empty.
TEST(GenericMapper, VirtualizationInfoNeedsExactlyOneRow) {
  DefinitionPtr virt = textSchema("Computer-VirtualizationInfo.csv",
                                  {"csvrow", "MachineID", "HostIdentifyingNumber"});
  for (std::size_t rows : {0u, 1u, 2u, 3u}) {
    Joined j;
    j.text("MachineID", "M1");
    std::vector<DataRecord> list;
    for (std::size_t i = 0; i < rows; ++i) list.push_back(row(virt, {"2", "M1", "H"}));
    j.list("VirtualizationInfo", virt, list);
    auto mapper = build("Computer", *j.schema);
    ASSERT_TRUE(mapper);
    auto out = mapper->Map(j.record());
    // The concrete type was already checked with dynamic_cast in the previous test, so the cast
    // here is unchecked.
    const auto& c = *static_cast<MappedComputerRecord&>(*out).Envelope.Computer;
    EXPECT_EQ(c.VirtualizationInfo.has_value(), rows == 1) << rows;
  }
}

TEST(GenericMapper, KeyIsFoundIgnoringCaseButFieldsMatchExactly) {
  // A child-only computer: the join filled the key slot from the grouped stream, the root
  // columns are absent. A root column "machineid" is not the field MachineID.
  Joined j;
  j.text("machineid", "M9");
  j.text("NAME", "lower-case header");
  auto mapper = build("Computer", *j.schema);
  ASSERT_TRUE(mapper);
  auto out = mapper->Map(j.record());
  auto& rec = static_cast<MappedComputerRecord&>(*out);
  // The envelope key comes from the case-insensitive lookup of the key column. MachineID and Name
  // keep their defaults because destination fields need exact names.
  EXPECT_EQ(rec.Envelope.Key, "M9");
  EXPECT_EQ(rec.Envelope.Computer->MachineID, "");
  EXPECT_EQ(rec.Envelope.Computer->Name, std::nullopt);
}

// ComputerKeys becomes the list of each child row's val cell, and the val column is found whatever
// its case. An absent list slot leaves the whole optional empty, and it is marshalled as JSON
// null.
TEST(GenericMapper, BusinessServiceComputerKeysFromTheValColumn) {
  for (const char* valName : {"val", "VAL"}) {
    DefinitionPtr keys = textSchema("BusinessService-ComputerKeys.csv", {"csvrow", "ID", valName});
    Joined j;
    j.text("csvrow", "2");
    j.text("ID", "BS-1");
    j.text("Name", "Payroll");
    // Both rows contribute keys, in order, even though the second row's ID differs in case.
    j.list("ComputerKeys", keys, {row(keys, {"2", "BS-1", "M1"}), row(keys, {"3", "bs-1", "M2"})});
    auto mapper = build("BusinessService", *j.schema);
    ASSERT_TRUE(mapper) << valName;
    auto out = mapper->Map(j.record());
    auto& rec = static_cast<MappedBusinessServiceRecord&>(*out);
    EXPECT_EQ(rec.Envelope.Key, "BS-1");
    EXPECT_EQ(rec.Envelope.BusinessService->Name, "Payroll");
    EXPECT_EQ(rec.Envelope.BusinessService->ComputerKeys,
              (std::optional<std::vector<std::string>>({"M1", "M2"})));
  }
  // No rows in the child file for this service: the list slot is absent, the keys stay null.
  Joined j;
  j.text("ID", "BS-2");
  j.text("Name", "Mail");
  DefinitionPtr keys = textSchema("BusinessService-ComputerKeys.csv", {"csvrow", "ID", "val"});
  // The field is appended by hand instead of with list(), so the slot holds a default FieldValue
  // rather than an empty list, as when no child rows matched.
  j.schema->Fields.push_back(FieldDefinition{"ComputerKeys", pipeline::FieldTypeNested, keys});
  j.values.emplace_back();
  auto mapper = build("BusinessService", *j.schema);
  ASSERT_TRUE(mapper);
  auto out = mapper->Map(j.record());
  EXPECT_EQ(static_cast<MappedBusinessServiceRecord&>(*out).Envelope.BusinessService->ComputerKeys,
            std::nullopt);
  // The field is written as an explicit null in the marshalled bytes.
  EXPECT_THAT(out->Marshal()->bytes, ::testing::HasSubstr("\"computer_keys\":null"));
}

// A linker table such as InstallerEvidence has only the grouped key at its root plus the Items
// list. Mapping copies an unparseable date as text, and Validate then reports it against the kept
// child row.
TEST(GenericMapper, LinkerRootsMapTheGroupedKeyAndItems) {
  DefinitionPtr items = textSchema("InstallerEvidence-Items.csv",
                                   {"csvrow", "MachineID", "Title", "Manufacturer", "InstallDate"});
  Joined j;
  j.text("MachineID", "M1");
  j.list("Items", items, {row(items, {"2", "M1", "7-Zip", "Igor Pavlov", "bad date"})});
  auto mapper = build("InstallerEvidence", *j.schema);
  ASSERT_TRUE(mapper);
  auto out = mapper->Map(j.record());
  auto& rec = static_cast<MappedIERecord&>(*out);
  EXPECT_EQ(rec.Envelope.InstallerEvidence->MachineID, "M1");
  ASSERT_EQ(rec.Envelope.InstallerEvidence->Items.size(), 1u);
  EXPECT_EQ(rec.Envelope.InstallerEvidence->Items[0].InstallDate,
            std::optional<std::string>("bad date"));  // mapping keeps it; validation rejects it
  EXPECT_EQ(rec.ItemsCount(), 1);
  // The kept source record lets the check name the file and row.
  std::vector<ValidationError> problems = rec.Validate();
  ASSERT_EQ(problems.size(), 1u);
  // The location joins the child schema's Source with that row's csvrow value, 2.
  EXPECT_EQ(problems[0].Location, "InstallerEvidence-Items.csv,line=2");
}

// A DateTime source is parsed as RFC 3339 and written back in normal form: the fraction is dropped
// and a +00:00 offset becomes Z. An impossible date, empty text or an absent slot all leave the
// destination empty. Title is declared DateTime too, so its fixed value shows that an already
// normal string passes through unchanged.
TEST(GenericMapper, DateTimeSourcesAreNormalised) {
  auto def = std::make_shared<DataDefinition>();
  def->Fields = {{"InstallDate", pipeline::FieldTypeDateTime, nullptr},
                 {"Title", pipeline::FieldTypeDateTime, nullptr}};
  // Without an envelope, the mapper writes straight into a caller-owned item through MapInto.
  Result<GenericMapper> m = BuildGenericMapper<StandardInstallerEvidenceItem>(*def);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"2024-05-06T07:08:09.123+02:00", "2024-05-06T07:08:09+02:00"},
      {"2024-05-06T07:08:09+00:00", "2024-05-06T07:08:09Z"},
      {"2024-02-30T07:08:09Z", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    DataRecord r = row(def, {c.in, "2024-01-01T00:00:00Z"});
    // A fresh item on each pass keeps a value mapped in one case from satisfying the next case's
    // expectation.
    StandardInstallerEvidenceItem item;
    m->MapInto(r, item);
    EXPECT_EQ(item.InstallDate, c.want) << c.in.value_or("<absent>");
    EXPECT_EQ(item.Title, "2024-01-01T00:00:00Z");
  }
}

TEST(GenericMapper, BuildFailuresNameTheirCause) {
  struct Case {
    const char* table;
    std::function<void(Joined&)> fill;
    const char* message;
  };
  DefinitionPtr noVal =
      textSchema("BusinessService-ComputerKeys.csv", {"csvrow", "ID", "values"});
  // Each case pairs a table with a schema that defeats the build: a text source for a list or
  // record destination, a nested source for a text destination, a child schema whose key column is
  // named values instead of val, and a root with no MachineID column at all. The comma operator
  // runs both appends in order, and MachineID comes first so the key is found before the bad
  // field. Messages are compared whole.
  const Case cases[] = {
      {"Computer", [](Joined& j) { j.text("MachineID", "x"), j.text("Processors", "x"); },
       "unsupported destination type: list"},
      {"Computer", [](Joined& j) { j.text("MachineID", "x"), j.text("VirtualizationInfo", "x"); },
       "unsupported destination type: record"},
      {"Computer",
       [&](Joined& j) { j.text("MachineID", "x"), j.list("Name", noVal, {}); },
       "unsupported source type '3'"},
      {"BusinessService",
       [&](Joined& j) { j.text("ID", "x"), j.list("ComputerKeys", noVal, {}); },
       "failed to build a mapper for ComputerKeys: expected column 'val' in "
       "BusinessService-ComputerKeys.csv"},
      {"Computer", [](Joined& j) { j.text("Name", "x"); }, "field not found: MachineID"},
  };
  for (const Case& c : cases) {
    Joined j;
    c.fill(j);
    EXPECT_EQ(buildError(c.table, *j.schema).Message(), c.message);
  }
  // A field type outside the four known ones.
  Joined j;
  j.text("MachineID", "x");
  // The cast forces a field type value that none of the builder's cases handle, so only the bare
  // word comes back.
  j.schema->Fields.push_back(FieldDefinition{"Name", static_cast<pipeline::FieldType>(9), nullptr});
  EXPECT_EQ(buildError("Computer", *j.schema).Message(), "unsupported");
}

// A mapped record type without the described envelope members.
class Bare final : public pipeline::MappedRecord {
 public:
  // Every override returns an empty value, because buildEnvelopeHandler only looks for the
  // described envelope and record members, which this type lacks.
  std::optional<std::string> GetEventType() const override { return std::nullopt; }
  Result<std::string> Hash() const override { return std::string(); }
  std::int64_t ItemsCount() const override { return 0; }
  Result<pipeline::MarshaledRecord> Marshal() const override { return pipeline::MarshaledRecord{}; }
  std::unique_ptr<const pipeline::JsonMarshaler> Marshallable() const override { return nullptr; }
  std::string ResourceID() const override { return ""; }
};

// buildEnvelopeHandler needs a record type that describes an envelope member for the named table,
// along with its key. A type with no such member, or a mismatching table name, fails with one
// shared message. Kinds that keep no source record get a handler whose recordSetter is empty.
TEST(EnvelopeHandler, NeedsTheRecordMemberAndKey) {
  Bare bare;
  EXPECT_EQ(buildEnvelopeHandler(bare, "Computer").error().Message(),
            "some needed fields were missing in envelope template");
  MappedComputerRecord computer;
  // A Computer record offers no InstallerEvidence envelope, so asking for that table fails the
  // same way as the bare type.
  EXPECT_EQ(buildEnvelopeHandler(computer, "InstallerEvidence").error().Message(),
            "some needed fields were missing in envelope template");
  Result<envelopeHandler> h = buildEnvelopeHandler(computer, "Computer");
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(h->recordSetter);
  MappedOSEvidenceRecord os;
  Result<envelopeHandler> osHandler = buildEnvelopeHandler(os, "OsEvidence");
  ASSERT_TRUE(osHandler.ok());
  EXPECT_FALSE(osHandler->recordSetter);  // this kind keeps no source record
}

// Four threads each map the same source 200 times through one shared mapper and compare every
// marshalled result with a baseline made beforehand. Any difference is counted, so state a mapper
// kept between calls would show up here.
TEST(GenericMapper, OneMapperServesManyThreads) {
  DefinitionPtr procs =
      textSchema("Computer-Processors.csv", {"csvrow", "MachineID", "Name", "CoreCount"});
  Joined j;
  j.text("MachineID", "M1");
  j.text("HddCount", "2");
  j.list("Processors", procs, {row(procs, {"2", "M1", "A", "4"}), row(procs, {"3", "M1", "B", "8"})});
  auto mapper = build("Computer", *j.schema);
  ASSERT_TRUE(mapper);
  const DataRecord src = j.record();
  const std::string want = mapper->Map(src)->Marshal()->bytes;
  std::vector<std::thread> threads;
  // It is atomic because all four threads increment it without a lock.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (mapper->Map(src)->Marshal()->bytes != want) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  // This confirms the baseline carries a converted field, so matching outputs cannot just be empty
  // ones.
  EXPECT_THAT(want, ::testing::HasSubstr("\"hdd_count\":2"));
}

}  // namespace
}  // namespace tally::ingest
