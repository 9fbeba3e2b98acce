/*
 * Gives the standard ingest types their outward forms. The Describe functions list each record
 * type's members under their names, for the generic mapper that fills records by member name;
 * every description is a function-local static built on first use. The MarshalJson overloads and
 * MarshalJSON methods write the wire bodies as JSON with snake_case keys, leaving out absent
 * optional members and empty lists. The New...MockRequestBody functions copy an envelope into its
 * wire body, and the two Validate functions check date-time members with ParseRfc3339.
 */
#include "ingest/standard_records.h"

#include <fmt/format.h>

#include "base/text.h"
#include "ingest/rfc3339.h"

namespace tally::ingest {

using pipeline::DescribeField;
using pipeline::DescribeRecord;
using pipeline::JsonWriter;

// ---- descriptions ----

const RecordDescription& StandardProcessorInfo::Describe() {
  using T = StandardProcessorInfo;
  // The static is built on the first call and shared by every later call; each DescribeField pairs
  // a member pointer with the name the member is described under.
  static const RecordDescription d = DescribeRecord<T>(
      "StandardProcessorInfo", {
                                   DescribeField<&T::Name>("Name"),
                                   DescribeField<&T::ClockSpeedMax>("ClockSpeedMax"),
                                   DescribeField<&T::CoreCount>("CoreCount"),
                                   DescribeField<&T::LogicalCount>("LogicalCount"),
                                   DescribeField<&T::Manufacturer>("Manufacturer"),
                               });
  return d;
}

const RecordDescription& StandardNetworkInfo::Describe() {
  using T = StandardNetworkInfo;
  // Three members, all described under the same names as the members themselves.
  static const RecordDescription d =
      DescribeRecord<T>("StandardNetworkInfo", {
                                                   DescribeField<&T::Mac>("Mac"),
                                                   DescribeField<&T::Ipv4Address>("Ipv4Address"),
                                                   DescribeField<&T::Ipv6Address>("Ipv6Address"),
                                               });
  return d;
}

const RecordDescription& StandardVirtualizationInfoRecord::Describe() {
  using T = StandardVirtualizationInfoRecord;
  static const RecordDescription d =
      DescribeRecord<T>("StandardVirtualizationInfoRecord",
                        {DescribeField<&T::HostIdentifyingNumber>("HostIdentifyingNumber")});
  return d;
}

// Twenty-four members; the list order here is the order of the description, and each name matches
// its member.
const RecordDescription& StandardComputer::Describe() {
  using T = StandardComputer;
  static const RecordDescription d = DescribeRecord<T>(
      "StandardComputer", {
                              DescribeField<&T::MachineID>("MachineID"),
                              DescribeField<&T::Name>("Name"),
                              DescribeField<&T::Domain>("Domain"),
                              DescribeField<&T::Manufacturer>("Manufacturer"),
                              DescribeField<&T::ModelNo>("ModelNo"),
                              DescribeField<&T::OperatingSystem>("OperatingSystem"),
                              DescribeField<&T::ServicePack>("ServicePack"),
                              DescribeField<&T::NumberOfProcessors>("NumberOfProcessors"),
                              DescribeField<&T::TotalMemory>("TotalMemory"),
                              DescribeField<&T::LastLoggedonUser>("LastLoggedonUser"),
                              DescribeField<&T::InventoryDate>("InventoryDate"),
                              DescribeField<&T::InventoryAgent>("InventoryAgent"),
                              DescribeField<&T::CalculatedUser>("CalculatedUser"),
                              DescribeField<&T::HddCount>("HddCount"),
                              DescribeField<&T::HddTotalSpace>("HddTotalSpace"),
                              DescribeField<&T::Processors>("Processors"),
                              DescribeField<&T::ChassisType>("ChassisType"),
                              DescribeField<&T::SerialNumber>("SerialNumber"),
                              DescribeField<&T::DisplayAdapterCount>("DisplayAdapterCount"),
                              DescribeField<&T::NetworkInfo>("NetworkInfo"),
                              DescribeField<&T::FirmwareSerialNumber>("FirmwareSerialNumber"),
                              DescribeField<&T::UUID>("UUID"),
                              DescribeField<&T::VirtualizationInfo>("VirtualizationInfo"),
                              DescribeField<&T::DomainFlat>("DomainFlat"),
                          });
  return d;
}

const RecordDescription& StandardInstallerEvidenceItem::Describe() {
  using T = StandardInstallerEvidenceItem;
  // InstallDate is described as a plain member here; its date-time format is checked only on the
  // wire body.
  static const RecordDescription d = DescribeRecord<T>(
      "StandardInstallerEvidenceItem", {
                                           DescribeField<&T::Title>("Title"),
                                           DescribeField<&T::Version>("Version"),
                                           DescribeField<&T::Manufacturer>("Manufacturer"),
                                           DescribeField<&T::Source>("Source"),
                                           DescribeField<&T::ProductCode>("ProductCode"),
                                           DescribeField<&T::InstallDate>("InstallDate"),
                                           DescribeField<&T::InstalledID>("InstalledID"),
                                           DescribeField<&T::SoftwareID>("SoftwareID"),
                                       });
  return d;
}

const RecordDescription& StandardInstallerEvidence::Describe() {
  using T = StandardInstallerEvidence;
  // Items is the member that a grouped child table fills. MappedIERecord::Validate pairs its
  // entries with the rows in the joined record's Items list.
  static const RecordDescription d =
      DescribeRecord<T>("StandardInstallerEvidence", {
                                                         DescribeField<&T::MachineID>("MachineID"),
                                                         DescribeField<&T::Items>("Items"),
                                                     });
  return d;
}

const RecordDescription& StandardOperatingSystemEvidenceItem::Describe() {
  using T = StandardOperatingSystemEvidenceItem;
  static const RecordDescription d = DescribeRecord<T>(
      "StandardOperatingSystemEvidenceItem", {
                                                 DescribeField<&T::Manufacturer>("Manufacturer"),
                                                 DescribeField<&T::Name>("Name"),
                                                 DescribeField<&T::Caption>("Caption"),
                                                 DescribeField<&T::CsdVersion>("CsdVersion"),
                                                 DescribeField<&T::Version>("Version"),
                                             });
  return d;
}

const RecordDescription& StandardOperatingSystemEvidence::Describe() {
  using T = StandardOperatingSystemEvidence;
  // Same shape as installer evidence, a machine id and a list of items, but with no item-level
  // validation in this file.
  static const RecordDescription d = DescribeRecord<T>(
      "StandardOperatingSystemEvidence", {
                                             DescribeField<&T::MachineID>("MachineID"),
                                             DescribeField<&T::Items>("Items"),
                                         });
  return d;
}

const RecordDescription& StandardBusinessService::Describe() {
  using T = StandardBusinessService;
  // ComputerKeys keeps the distinction between absent and empty on the wire, as the
  // business-service writer shows.
  static const RecordDescription d = DescribeRecord<T>(
      "StandardBusinessService", {
                                     DescribeField<&T::ID>("ID"),
                                     DescribeField<&T::Name>("Name"),
                                     DescribeField<&T::ComputerKeys>("ComputerKeys"),
                                 });
  return d;
}

namespace {

template <typename E, auto RecordMember>
const RecordDescription& describeEnvelope(std::string_view name, std::string_view recordName) {
  // Templated on both the envelope type and its record member, so each envelope type gets its own
  // static. The record member sits between ResourceType and Key, the same order envelope() writes.
  static const RecordDescription d =
      DescribeRecord<E>(name, {
                                  DescribeField<&E::ResourceType>("ResourceType"),
                                  DescribeField<RecordMember>(recordName),
                                  DescribeField<&E::Key>("Key"),
                                  DescribeField<&E::EventType>("EventType"),
                              });
  return d;
}

}  // namespace

const RecordDescription& ComputerEnvelope::Describe() {
  return describeEnvelope<ComputerEnvelope, &ComputerEnvelope::Computer>("ComputerEnvelope",
                                                                         "Computer");
}
const RecordDescription& InstallerEvidenceEnvelope::Describe() {
  return describeEnvelope<InstallerEvidenceEnvelope, &InstallerEvidenceEnvelope::InstallerEvidence>(
      "InstallerEvidenceEnvelope", "InstallerEvidence");
}
const RecordDescription& OperatingSystemEvidenceEnvelope::Describe() {
  // The OS envelope's record member is named OsEvidence, which is the described name too.
  return describeEnvelope<OperatingSystemEvidenceEnvelope,
                          &OperatingSystemEvidenceEnvelope::OsEvidence>(
      "OperatingSystemEvidenceEnvelope", "OsEvidence");
}
const RecordDescription& BusinessServiceEnvelope::Describe() {
  return describeEnvelope<BusinessServiceEnvelope, &BusinessServiceEnvelope::BusinessService>(
      "BusinessServiceEnvelope", "BusinessService");
}

// ---- JSON ----

namespace {

// Member writers: an optional member is written when present, whatever its value.
void text(JsonWriter& w, std::string_view key, const std::string& v) {
  // A plain string member is always written, even when empty, so keys such as resource_type and
  // key always appear.
  w.Key(key);
  w.String(v);
}
void text(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  // An absent optional is skipped, while a present empty string is still written as "".
  if (v) text(w, key, *v);
}
template <typename I>
void integer(JsonWriter& w, std::string_view key, const std::optional<I>& v) {
  // Absent integers are left out; a present zero is written as 0.
  if (!v) return;
  w.Key(key);
  w.Int(*v);
}
// Lists marked "omitted when empty".
template <typename T>
void list(JsonWriter& w, std::string_view key, const std::vector<T>& v) {
  // On the wire, an empty list and a missing list look the same: the key is left out.
  if (v.empty()) return;
  w.Key(key);
  w.BeginArray();
  // Each element is written by the MarshalJson overload for its own type.
  for (const T& e : v) MarshalJson(w, e);
  w.EndArray();
}
template <typename T>
void record(JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  // Absent nested records are left out.
  if (!v) return;
  w.Key(key);
  MarshalJson(w, *v);
}

template <typename Body>
void envelope(JsonWriter& w, const Body& b, std::string_view recordKey, const auto& rec) {
  // Every envelope object uses one key order: resource_type, the record, key, event_type. The
  // record key is missing when the envelope has no record.
  w.BeginObject();
  text(w, "resource_type", b.ResourceType);
  record(w, recordKey, rec);
  text(w, "key", b.Key);
  text(w, "event_type", b.EventType);
  w.EndObject();
}

}  // namespace

void MarshalJson(JsonWriter& w, const StandardProcessorInfoRequestBody& v) {
  w.BeginObject();
  text(w, "name", v.Name);
  // clock_speed_max is always written, even as 0, unlike the optional counts after it.
  w.Key("clock_speed_max");
  w.Int(v.ClockSpeedMax);
  integer(w, "core_count", v.CoreCount);
  integer(w, "logical_count", v.LogicalCount);
  text(w, "manufacturer", v.Manufacturer);
  w.EndObject();
}

void MarshalJson(JsonWriter& w, const StandardNetworkInfoRequestBody& v) {
  w.BeginObject();
  text(w, "mac", v.Mac);
  text(w, "ipv4_address", v.Ipv4Address);
  text(w, "ipv6_address", v.Ipv6Address);
  w.EndObject();
}

void MarshalJson(JsonWriter& w, const StandardVirtualizationInfoRecordRequestBody& v) {
  w.BeginObject();
  text(w, "host_identifying_number", v.HostIdentifyingNumber);
  w.EndObject();
}

// Keys follow the order of the StandardComputer description, except that the lists and the nested
// virtualization record drop out when empty or absent.
void MarshalJson(JsonWriter& w, const StandardComputerRequestBody& v) {
  w.BeginObject();
  text(w, "machine_id", v.MachineID);
  text(w, "name", v.Name);
  text(w, "domain", v.Domain);
  text(w, "manufacturer", v.Manufacturer);
  text(w, "model_no", v.ModelNo);
  text(w, "operating_system", v.OperatingSystem);
  text(w, "service_pack", v.ServicePack);
  integer(w, "number_of_processors", v.NumberOfProcessors);
  integer(w, "total_memory", v.TotalMemory);
  text(w, "last_loggedon_user", v.LastLoggedonUser);
  // inventory_date is written as given; its format is checked separately, by
  // ValidateStandardComputerRequestBody.
  text(w, "inventory_date", v.InventoryDate);
  text(w, "inventory_agent", v.InventoryAgent);
  text(w, "calculated_user", v.CalculatedUser);
  integer(w, "hdd_count", v.HddCount);
  integer(w, "hdd_total_space", v.HddTotalSpace);
  // processors and network_info are arrays of objects, each written by its own overload above.
  list(w, "processors", v.Processors);
  text(w, "chassis_type", v.ChassisType);
  text(w, "serial_number", v.SerialNumber);
  integer(w, "display_adapter_count", v.DisplayAdapterCount);
  list(w, "network_info", v.NetworkInfo);
  text(w, "firmware_serial_number", v.FirmwareSerialNumber);
  text(w, "uuid", v.UUID);
  record(w, "virtualization_info", v.VirtualizationInfo);
  text(w, "domain_flat", v.DomainFlat);
  w.EndObject();
}

void MarshalJson(JsonWriter& w, const StandardInstallerEvidenceItemRequestBody& v) {
  w.BeginObject();
  text(w, "title", v.Title);
  text(w, "version", v.Version);
  text(w, "manufacturer", v.Manufacturer);
  text(w, "source", v.Source);
  text(w, "product_code", v.ProductCode);
  // install_date is written unchecked; ValidateStandardInstallerEvidenceItemRequestBody is where
  // it is checked.
  text(w, "install_date", v.InstallDate);
  text(w, "installed_id", v.InstalledID);
  text(w, "software_id", v.SoftwareID);
  w.EndObject();
}

void MarshalJson(JsonWriter& w, const StandardInstallerEvidenceRequestBody& v) {
  w.BeginObject();
  text(w, "machine_id", v.MachineID);
  // An evidence body with no items writes machine_id only.
  list(w, "items", v.Items);
  w.EndObject();
}

void MarshalJson(JsonWriter& w, const StandardOperatingSystemEvidenceItemRequestBody& v) {
  w.BeginObject();
  text(w, "manufacturer", v.Manufacturer);
  text(w, "name", v.Name);
  text(w, "caption", v.Caption);
  text(w, "csd_version", v.CsdVersion);
  text(w, "version", v.Version);
  w.EndObject();
}

void MarshalJson(JsonWriter& w, const StandardOperatingSystemEvidenceRequestBody& v) {
  w.BeginObject();
  text(w, "machine_id", v.MachineID);
  list(w, "items", v.Items);
  w.EndObject();
}

void MarshalJson(JsonWriter& w, const StandardBusinessServiceRequestBody& v) {
  w.BeginObject();
  text(w, "id", v.ID);
  text(w, "name", v.Name);
  // computer_keys is always present: null when the list is absent, [] when it is present but
  // empty, unlike list(), which drops empty lists.
  w.Key("computer_keys");
  if (v.ComputerKeys) {
    w.BeginArray();
    for (const std::string& k : *v.ComputerKeys) w.String(k);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

void StandardComputerMockRequestBody::MarshalJSON(JsonWriter& w) const {
  // The record goes under a key that depends on its kind; the four envelope writers differ only in
  // that key and the member passed.
  envelope(w, *this, "computer", Computer);
}
void StandardInstallerEvidenceMockRequestBody::MarshalJSON(JsonWriter& w) const {
  envelope(w, *this, "installer_evidence", InstallerEvidence);
}
void StandardOSEvidenceMockRequestBody::MarshalJSON(JsonWriter& w) const {
  envelope(w, *this, "os_evidence", OsEvidence);
}
void StandardBusinessServiceMockRequestBody::MarshalJSON(JsonWriter& w) const {
  envelope(w, *this, "business_service", BusinessService);
}

void ManifestDataRequestBody::MarshalJSON(JsonWriter& w) const {
  w.BeginObject();
  // file and encoding name one output file of the package and how it is encoded.
  text(w, "file", File);
  text(w, "encoding", Encoding);
  w.EndObject();
}

void ManifestMetadataRequestBody::MarshalJSON(JsonWriter& w) const {
  w.BeginObject();
  text(w, "data_source_uid", DataSourceUID);
  text(w, "session_uid", SessionUID);
  w.Key("organization_id");
  // organization_id is always written, as an unsigned number, even when it is 0.
  w.Uint(OrganizationID);
  text(w, "data_source_type", DataSourceType);
  text(w, "data_source_caption", DataSourceCaption);
  // created_date is written as whatever text the body holds; no format check happens here.
  text(w, "created_date", CreatedDate);
  w.EndObject();
}

void StandardMetadataMockRequestBody::MarshalJSON(JsonWriter& w) const {
  w.BeginObject();
  w.Key("metadata");
  // metadata is always written first, so the manifest object starts with it even when every member
  // inside is empty.
  Metadata.MarshalJSON(w);
  text(w, "scope", Scope);
  // An empty source list leaves the sources key out entirely.
  if (!Sources.empty()) {
    w.Key("sources");
    w.BeginArray();
    for (const ManifestDataRequestBody& s : Sources) s.MarshalJSON(w);
    w.EndArray();
  }
  w.EndObject();
}

// ---- record to wire form ----

// The wire form has the record's own fields, so the deep copy of the value types is the
// conversion: lists, the nested record and optional fields keep their presence.
StandardComputerRequestBody
marshalStandardingestformatStandardComputerToStandardComputerRequestBody(
    const StandardComputer& v) {
  // Returning v converts the record to its wire type; no member is renamed or filtered on the way.
  return v;
}
StandardInstallerEvidenceRequestBody
marshalStandardingestformatStandardInstallerEvidenceToStandardInstallerEvidenceRequestBody(
    const StandardInstallerEvidence& v) {
  return v;
}
StandardOperatingSystemEvidenceRequestBody
marshalStandardingestformatStandardOperatingSystemEvidenceToStandardOperatingSystemEvidenceRequestBody(
    const StandardOperatingSystemEvidence& v) {
  return v;
}
StandardBusinessServiceRequestBody
marshalStandardingestformatStandardBusinessServiceToStandardBusinessServiceRequestBody(
    const StandardBusinessService& v) {
  return v;
}

namespace {

template <typename Body, typename Env, typename Convert>
Body wireEnvelope(const Env& env, const auto& rec, Convert convert, auto Body::*recordMember) {
  // The body starts default-constructed, so when the envelope has no record the record member
  // stays empty and the JSON writer omits its key.
  Body b;
  b.ResourceType = env.ResourceType;
  // convert runs only on a present record; the other three members are copied across unchanged.
  if (rec) b.*recordMember = convert(*rec);
  b.Key = env.Key;
  b.EventType = env.EventType;
  return b;
}

}  // namespace

StandardComputerMockRequestBody NewStandardComputerMockRequestBody(const ComputerEnvelope& env) {
  return wireEnvelope<StandardComputerMockRequestBody>(
      env, env.Computer, marshalStandardingestformatStandardComputerToStandardComputerRequestBody,
      &StandardComputerMockRequestBody::Computer);
}

StandardInstallerEvidenceMockRequestBody NewStandardInstallerEvidenceMockRequestBody(
    const InstallerEvidenceEnvelope& env) {
  return wireEnvelope<StandardInstallerEvidenceMockRequestBody>(
      env, env.InstallerEvidence,
      marshalStandardingestformatStandardInstallerEvidenceToStandardInstallerEvidenceRequestBody,
      &StandardInstallerEvidenceMockRequestBody::InstallerEvidence);
}

StandardOSEvidenceMockRequestBody NewStandardOSEvidenceMockRequestBody(
    const OperatingSystemEvidenceEnvelope& env) {
  return wireEnvelope<StandardOSEvidenceMockRequestBody>(
      env, env.OsEvidence,
      marshalStandardingestformatStandardOperatingSystemEvidenceToStandardOperatingSystemEvidenceRequestBody,
      &StandardOSEvidenceMockRequestBody::OsEvidence);
}

StandardBusinessServiceMockRequestBody NewStandardBusinessServiceMockRequestBody(
    const BusinessServiceEnvelope& env) {
  return wireEnvelope<StandardBusinessServiceMockRequestBody>(
      env, env.BusinessService,
      marshalStandardingestformatStandardBusinessServiceToStandardBusinessServiceRequestBody,
      &StandardBusinessServiceMockRequestBody::BusinessService);
}

// ---- date-time checks ----

namespace {

Error checkDateTime(std::string_view field, const std::optional<std::string>& value) {
  // An absent value passes; only a present value has to parse.
  if (!value) return Error();
  Result<Timestamp> parsed = ParseRfc3339(*value);
  if (parsed.ok()) return Error();
  // Example: "2024-13-01T00:00:00Z" gives "body.inventory_date must be formatted as a date-time
  // but got value "2024-13-01T00:00:00Z", cannot parse ...: month out of range", with the parse
  // message nested at the end.
  return Errorf("{} must be formatted as a {} but got value {}, {}", field, "date-time",
                text::GoQuote(*value), parsed.error().Message());
}

}  // namespace

Error ValidateStandardComputerRequestBody(const StandardComputerRequestBody& body) {
  // Only inventory_date is checked; no other computer member is validated here.
  return checkDateTime("body.inventory_date", body.InventoryDate);
}

Error ValidateStandardInstallerEvidenceItemRequestBody(
    const StandardInstallerEvidenceItemRequestBody& body) {
  // MappedIERecord::Validate calls this once per item, so each failing item gets its own error and
  // location.
  return checkDateTime("body.install_date", body.InstallDate);
}

}  // namespace tally::ingest
