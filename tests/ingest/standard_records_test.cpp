/*
 * Pins the JSON wire shape of the standard ingest records and their envelopes, the date-time
 * validation of computer and installer-evidence records, and the field definitions reflected from
 * their Describe() tables. The New...MockRequestBody functions turn envelopes into request bodies,
 * and MarshalJson then writes them, so each expected string fixes member names, member order and
 * which unset members are dropped. Records can also be written bare through a JsonWriter. The
 * reflection checks tie the record layouts to the field indexes the table model depends on.
 */
#include "ingest/standard_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipeline/json_writer.h"

namespace tally::ingest {
namespace {

using pipeline::JsonOptions;
using pipeline::MarshalJson;

// Compact output with the HTML flag off, so &, < and > stay literal; the second option is the
// indent width, and zero keeps everything on one line.
std::string line(const pipeline::JsonMarshaler& m) { return MarshalJson(m, JsonOptions{false, 0}); }
std::string hashForm(const pipeline::JsonMarshaler& m) {
  return MarshalJson(m, JsonOptions{true, 0});
}

// An envelope is written as resource_type, then the record under its snake-case member, then key
// and event_type, in that order. Only the optional fields that are set appear, so Domain and the
// rest are missing here.
TEST(StandardRecords, ComputerLineHasTheDocumentedShape) {
  ComputerEnvelope env{"Computer", StandardComputer{}, "M1", "update"};
  StandardComputer& c = *env.Computer;
  c.MachineID = "M1";
  c.Name = "web-01";
  c.HddCount = 2;
  // Positional order is name, clock speed max, core count, logical count, manufacturer; the zero
  // clock speed is set and still written, while the two nullopt members are dropped.
  c.Processors.push_back(StandardProcessorInfo{"Xeon", 0, 4, std::nullopt, std::nullopt});
  c.VirtualizationInfo = StandardVirtualizationInfoRecord{"HOST-9"};
  EXPECT_EQ(line(NewStandardComputerMockRequestBody(env)),
            R"({"resource_type":"Computer","computer":{"machine_id":"M1","name":"web-01",)"
            R"("hdd_count":2,"processors":[{"name":"Xeon","clock_speed_max":0,"core_count":4}],)"
            R"("virtualization_info":{"host_identifying_number":"HOST-9"}},"key":"M1",)"
            R"("event_type":"update"})");
}

// Writes the record without an envelope through a JsonWriter, which fixes the order of all 24
// members and their JSON keys.
TEST(StandardRecords, EveryComputerFieldInOrderWithItsKey) {
  StandardComputer c;
  c.MachineID = "m";
  c.Name = "n";
  c.Domain = "d";
  c.Manufacturer = "mf";
  c.ModelNo = "mo";
  c.OperatingSystem = "os";
  c.ServicePack = "sp";
  // Negative counts are written as given; nothing clamps them.
  c.NumberOfProcessors = -3;
  c.TotalMemory = 4294967296;
  c.LastLoggedonUser = "u";
  c.InventoryDate = "2021-03-04T05:06:07Z";
  c.InventoryAgent = "a";
  c.CalculatedUser = "cu";
  c.HddCount = 0;
  // The int64 maximum must come out digit for digit.
  c.HddTotalSpace = 9223372036854775807;
  c.Processors = {StandardProcessorInfo{std::nullopt, 7, std::nullopt, 8, "Intel"}};
  c.ChassisType = "ct";
  c.SerialNumber = "sn";
  // Written as a subtraction because 2147483648 alone does not fit an int literal; the result, the
  // int32 minimum, must print as -2147483648.
  c.DisplayAdapterCount = -2147483647 - 1;
  // A default network entry serializes to {} because all its members are unset; the empty
  // VirtualizationInfo below does the same.
  c.NetworkInfo = {StandardNetworkInfo{"aa:bb", "10.0.0.1", "::1"}, StandardNetworkInfo{}};
  c.FirmwareSerialNumber = "fw";
  c.UUID = "uu";
  c.VirtualizationInfo = StandardVirtualizationInfoRecord{};
  c.DomainFlat = "df";
  std::string out;
  pipeline::JsonWriter w(out);
  MarshalJson(w, c);
  EXPECT_EQ(
      out,
      R"({"machine_id":"m","name":"n","domain":"d","manufacturer":"mf","model_no":"mo",)"
      R"("operating_system":"os","service_pack":"sp","number_of_processors":-3,)"
      R"("total_memory":4294967296,"last_loggedon_user":"u",)"
      R"("inventory_date":"2021-03-04T05:06:07Z","inventory_agent":"a",)"
      R"("calculated_user":"cu","hdd_count":0,"hdd_total_space":9223372036854775807,)"
      R"("processors":[{"clock_speed_max":7,"logical_count":8,"manufacturer":"Intel"}],)"
      R"("chassis_type":"ct","serial_number":"sn","display_adapter_count":-2147483648,)"
      R"("network_info":[{"mac":"aa:bb","ipv4_address":"10.0.0.1","ipv6_address":"::1"},{}],)"
      R"("firmware_serial_number":"fw","uuid":"uu","virtualization_info":{},"domain_flat":"df"})");
}

// Unset optionals are dropped, but a string set to empty is kept, and a few members are written
// even when empty.
TEST(StandardRecords, PresenceRules) {
  const auto computerJson = [](const StandardComputer& c) {
    return line(NewStandardComputerMockRequestBody(ComputerEnvelope{"Computer", c, "k", "update"}));
  };
  StandardComputer empty;
  // machine_id is the only computer member written for a default-built record.
  EXPECT_EQ(
      computerJson(empty),
      R"({"resource_type":"Computer","computer":{"machine_id":""},"key":"k","event_type":"update"})");
  StandardComputer blankName;
  blankName.Name = "";
  // A name set to "" differs from an unset name and is written.
  EXPECT_THAT(computerJson(blankName), ::testing::HasSubstr(R"("machine_id":"","name":""})"));

  // An absent envelope record leaves its member out.
  EXPECT_EQ(line(NewStandardComputerMockRequestBody(ComputerEnvelope{"Computer", {}, "k", "u"})),
            R"({"resource_type":"Computer","key":"k","event_type":"u"})");

  // An empty items list is dropped from installer evidence.
  InstallerEvidenceEnvelope ie{"InstallerEvidence", StandardInstallerEvidence{"M1", {}}, "M1",
                               "update"};
  EXPECT_EQ(line(NewStandardInstallerEvidenceMockRequestBody(ie)),
            R"({"resource_type":"InstallerEvidence","installer_evidence":{"machine_id":"M1"},)"
            R"("key":"M1","event_type":"update"})");
  StandardInstallerEvidenceItem titleOnly;
  titleOnly.Title = "Office";
  ie.InstallerEvidence->Items = {titleOnly};
  // title, manufacturer and source are always present in an item, as "" when unset; the other item
  // members drop out.
  EXPECT_EQ(line(NewStandardInstallerEvidenceMockRequestBody(ie)),
            R"({"resource_type":"InstallerEvidence","installer_evidence":{"machine_id":"M1",)"
            R"("items":[{"title":"Office","manufacturer":"","source":""}]},"key":"M1",)"
            R"("event_type":"update"})");
  // Positional order: title, version, manufacturer, source, product code, install date, installed
  // id, software id.
  StandardInstallerEvidenceItem full{"T", "1.0", "M", "S", "P", "2021-03-04T05:06:07Z", "I", "W"};
  std::string out;
  pipeline::JsonWriter w(out);
  MarshalJson(w, full);
  EXPECT_EQ(out, R"({"title":"T","version":"1.0","manufacturer":"M","source":"S",)"
                 R"("product_code":"P","install_date":"2021-03-04T05:06:07Z","installed_id":"I",)"
                 R"("software_id":"W"})");

  OperatingSystemEvidenceEnvelope os{"OSEvidence", StandardOperatingSystemEvidence{}, "M2",
                                     "update"};
  os.OsEvidence->MachineID = "M2";
  // Item order is manufacturer, name, caption, csd version, version; the nullopt manufacturer
  // disappears while the empty name stays.
  os.OsEvidence->Items = {StandardOperatingSystemEvidenceItem{std::nullopt, "", "Cap", "SP1", "10"},
                          StandardOperatingSystemEvidenceItem{"MS", "Win", {}, {}, {}}};
  EXPECT_EQ(line(NewStandardOSEvidenceMockRequestBody(os)),
            R"({"resource_type":"OSEvidence","os_evidence":{"machine_id":"M2","items":[)"
            R"({"name":"","caption":"Cap","csd_version":"SP1","version":"10"},)"
            R"({"manufacturer":"MS","name":"Win"}]},"key":"M2","event_type":"update"})");
}

// computer_keys breaks the drop-when-unset rule: unset gives null, an empty list gives [], and
// values are written as they are, with letter case kept.
TEST(StandardRecords, BusinessServiceKeysAreNullOnlyWhenAbsent) {
  BusinessServiceEnvelope bs{"BusinessService", StandardBusinessService{"B1", "Payroll", {}}, "B1",
                             "update"};
  EXPECT_EQ(line(NewStandardBusinessServiceMockRequestBody(bs)),
            R"({"resource_type":"BusinessService","business_service":{"id":"B1","name":"Payroll",)"
            R"("computer_keys":null},"key":"B1","event_type":"update"})");
  bs.BusinessService->ComputerKeys = std::vector<std::string>{};
  EXPECT_THAT(line(NewStandardBusinessServiceMockRequestBody(bs)),
              ::testing::HasSubstr(R"("computer_keys":[]})"));
  bs.BusinessService->ComputerKeys = std::vector<std::string>{"M1", "m2"};
  EXPECT_THAT(line(NewStandardBusinessServiceMockRequestBody(bs)),
              ::testing::HasSubstr(R"("computer_keys":["M1","m2"]})"));
}

TEST(StandardRecords, EscapingWithAndWithoutHtml) {
  StandardBusinessService s{"a&b<c>", "tab\there\nline\r\"q\"\\ \x01 \xe2\x80\xa8 \xff é", {}};
  BusinessServiceEnvelope env{"BusinessService", s, "k&", "update"};
  StandardBusinessServiceMockRequestBody body = NewStandardBusinessServiceMockRequestBody(env);
  const std::string name = R"("name":"tab\there\nline\r\"q\"\\ \u0001 \u2028 \ufffd é")";
  EXPECT_EQ(line(body), R"({"resource_type":"BusinessService","business_service":{"id":"a&b<c>",)" +
                            name + R"(,"computer_keys":null},"key":"k&","event_type":"update"})");
  EXPECT_EQ(
      hashForm(body),
      R"({"resource_type":"BusinessService","business_service":{"id":"a\u0026b\u003cc\u003e",)" +
          name + R"(,"computer_keys":null},"key":"k\u0026","event_type":"update"})");
}

// The request body owns its own copies, so later edits to the envelope, nested vectors included,
// do not reach it.
TEST(StandardRecords, WireFormIsAnIndependentDeepCopy) {
  ComputerEnvelope env{"Computer", StandardComputer{}, "k", "update"};
  env.Computer->Name = "";
  env.Computer->Processors = {StandardProcessorInfo{"cpu", 1, {}, {}, {}}};
  StandardComputerMockRequestBody body = NewStandardComputerMockRequestBody(env);
  env.Computer->Processors[0].Name = "changed";
  env.Computer->Name.reset();
  env.Key = "other";
  ASSERT_TRUE(body.Computer.has_value());
  EXPECT_EQ(body.Computer->Processors[0].Name, "cpu");
  // The empty name taken at copy time stays set in the body even after the envelope's name is
  // reset.
  EXPECT_EQ(body.Computer->Name, std::optional<std::string>(""));
  EXPECT_EQ(body.Key, "k");
}

// Writes the manifest body compact with HTML escaping, then again indented by four spaces.
TEST(StandardRecords, ManifestCompactAndIndented) {
  StandardMetadataMockRequestBody m;
  m.Metadata.DataSourceUID = "";
  m.Metadata.SessionUID = "s-1";
  // 4294967295 must be written whole and unsigned.
  m.Metadata.OrganizationID = 4294967295u;
  m.Metadata.DataSourceType = "Common";
  m.Metadata.DataSourceCaption = "Lab & Co";
  m.Metadata.CreatedDate = "2024-05-06T07:08:09+02:00";
  m.Scope = "full";
  for (const char* f : {"Computer.jsonl", "OsEvidence.jsonl"}) {
    ManifestDataRequestBody source;
    source.File = f;
    source.Encoding = "JSONL";
    m.Sources.push_back(source);
  }
  EXPECT_EQ(
      hashForm(m),
      R"({"metadata":{"data_source_uid":"","session_uid":"s-1","organization_id":4294967295,)"
      R"("data_source_type":"Common","data_source_caption":"Lab \u0026 Co",)"
      R"("created_date":"2024-05-06T07:08:09+02:00"},"scope":"full","sources":[)"
      R"({"file":"Computer.jsonl","encoding":"JSONL"},{"file":"OsEvidence.jsonl","encoding":"JSONL"}]})");
  // An indent of 4 puts each member on its own line, four spaces per level, with ": " after each
  // key; escaping matches the compact form.
  EXPECT_EQ(MarshalJson(m, JsonOptions{true, 4}),
            "{\n"
            "    \"metadata\": {\n"
            "        \"data_source_uid\": \"\",\n"
            "        \"session_uid\": \"s-1\",\n"
            "        \"organization_id\": 4294967295,\n"
            "        \"data_source_type\": \"Common\",\n"
            "        \"data_source_caption\": \"Lab \\u0026 Co\",\n"
            "        \"created_date\": \"2024-05-06T07:08:09+02:00\"\n"
            "    },\n"
            "    \"scope\": \"full\",\n"
            "    \"sources\": [\n"
            "        {\n"
            "            \"file\": \"Computer.jsonl\",\n"
            "            \"encoding\": \"JSONL\"\n"
            "        },\n"
            "        {\n"
            "            \"file\": \"OsEvidence.jsonl\",\n"
            "            \"encoding\": \"JSONL\"\n"
            "        }\n"
            "    ]\n"
            "}");
  // Without a session, scope or sources those members are left out; required ones stay.
  StandardMetadataMockRequestBody bare;
  // data_source_uid, organization_id, data_source_type and created_date are written even at their
  // defaults; session_uid, data_source_caption, scope and sources drop out.
  EXPECT_EQ(line(bare), R"({"metadata":{"data_source_uid":"","organization_id":0,)"
                        R"("data_source_type":"","created_date":""}})");
}

TEST(StandardRecords, DateTimeChecks) {
  // Accepted: Z or a colon offset, with an optional fraction, and an absent value. Rejected: a
  // space in place of T, an impossible day such as 30 February, a bare date, an offset without its
  // colon, and the empty string. Both validators apply the same check.
  const struct {
    std::optional<std::string> value;
    bool ok;
  } cases[] = {
      {std::nullopt, true},
      {"2021-03-04T05:06:07Z", true},
      {"2021-03-04T05:06:07.5+02:00", true},
      {"2021-03-04 05:06:07", false},
      {"2021-02-30T00:00:00Z", false},
      {"2021-03-04", false},
      {"2021-03-04T05:06:07+0200", false},
      {"", false},
  };
  for (const auto& c : cases) {
    StandardComputer computer;
    computer.InventoryDate = c.value;
    Error err = ValidateStandardComputerRequestBody(computer);
    StandardInstallerEvidenceItem item;
    item.InstallDate = c.value;
    Error itemErr = ValidateStandardInstallerEvidenceItemRequestBody(item);
    EXPECT_EQ(err.Ok(), c.ok) << c.value.value_or("<absent>");
    EXPECT_EQ(itemErr.Ok(), c.ok) << c.value.value_or("<absent>");
    // A failure names the field by its JSON key under "body." and quotes the value twice before
    // the parser's own detail.
    if (!c.ok) {
      const std::string lead = " must be formatted as a date-time but got value \"" + *c.value +
                               "\", cannot parse \"" + *c.value + "\" as an RFC 3339";
      EXPECT_THAT(err.Message(), ::testing::StartsWith("body.inventory_date" + lead));
      EXPECT_THAT(itemErr.Message(), ::testing::StartsWith("body.install_date" + lead));
    }
  }
  // Only the date is checked: other fields may hold anything.
  StandardComputer other;
  other.Name = "not a date";
  other.HddCount = -1;
  EXPECT_TRUE(ValidateStandardComputerRequestBody(other).Ok());
}

// InventoryDate reflects as a plain string field, not date-time, so the date check lives only in
// the validators.
TEST(StandardRecords, DescriptionsReflectIntoTheTableColumns) {
  pipeline::DataDefinition d = pipeline::ReflectDefinition(StandardComputer::Describe());
  // 24 fields, three of them nested, matching the 24 JSON members written above.
  ASSERT_EQ(d.NumFields(), 24);
  EXPECT_EQ(d.Fields[0].Name, "MachineID");
  EXPECT_EQ(d.Fields[7].Type, pipeline::FieldTypeInteger);  // NumberOfProcessors
  EXPECT_EQ(d.Fields[10].Type, pipeline::FieldTypeString);  // InventoryDate
  EXPECT_EQ(d.Fields[15].Type, pipeline::FieldTypeNested);  // Processors
  ASSERT_TRUE(d.Fields[15].SubDefinition);
  EXPECT_EQ(d.Fields[15].SubDefinition->Fields[1].Name, "ClockSpeedMax");
  EXPECT_EQ(d.Fields[22].Type, pipeline::FieldTypeNested);  // VirtualizationInfo
  // A vector of strings reflects as a nested definition whose single String field is named val;
  // the table model turns it into ID plus val columns.
  pipeline::DataDefinition bs = pipeline::ReflectDefinition(StandardBusinessService::Describe());
  ASSERT_EQ(bs.NumFields(), 3);
  ASSERT_TRUE(bs.Fields[2].SubDefinition);
  EXPECT_EQ(bs.Fields[2].SubDefinition->Fields[0].Name, "val");
  EXPECT_EQ(bs.Fields[2].SubDefinition->Fields[0].Type, pipeline::FieldTypeString);
  // Envelopes name their record member after the root table.
  EXPECT_NE(ComputerEnvelope::Describe().Find("Computer"), nullptr);
  EXPECT_NE(InstallerEvidenceEnvelope::Describe().Find("InstallerEvidence"), nullptr);
  EXPECT_NE(OperatingSystemEvidenceEnvelope::Describe().Find("OsEvidence"), nullptr);
  EXPECT_NE(BusinessServiceEnvelope::Describe().Find("BusinessService"), nullptr);
  // Find also reaches plain members such as Key, not only the record member.
  EXPECT_NE(BusinessServiceEnvelope::Describe().Find("Key"), nullptr);
}

}  // namespace
}  // namespace tally::ingest
