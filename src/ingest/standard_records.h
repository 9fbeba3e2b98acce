// The standard ingest records: computers (with processors, network adapters and virtualisation
// host), installer evidence, operating-system evidence and business services, the envelopes that
// carry them in a package, and their JSON form.
//
// The record types' field names and field order are also the CSV column names and column order
// of the templates: the table model derives its tables from the Describe() tables below, so
// these tables carry the declared names only (no JSON names).
//
// The wire form of a record ("request body") has exactly the record's fields in the record's
// order, so each record type doubles as its own wire form; converting a record to wire form is a
// deep copy (an absent list stays absent, a present empty text stays present). The JSON keys and
// the rules for leaving members out live in the MarshalJson overloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "pipeline/json_writer.h"
#include "pipeline/record_description.h"

namespace tally::ingest {

using pipeline::RecordDescription;

struct StandardProcessorInfo {
  std::optional<std::string> Name;
  std::int32_t ClockSpeedMax = 0;
  std::optional<std::int32_t> CoreCount;
  std::optional<std::int32_t> LogicalCount;
  std::optional<std::string> Manufacturer;

  static const RecordDescription& Describe();
};

struct StandardNetworkInfo {
  std::optional<std::string> Mac;
  std::optional<std::string> Ipv4Address;
  std::optional<std::string> Ipv6Address;

  static const RecordDescription& Describe();
};

struct StandardVirtualizationInfoRecord {
  std::optional<std::string> HostIdentifyingNumber;

  static const RecordDescription& Describe();
};

struct StandardComputer {
  std::string MachineID;
  std::optional<std::string> Name;
  std::optional<std::string> Domain;
  std::optional<std::string> Manufacturer;
  std::optional<std::string> ModelNo;
  std::optional<std::string> OperatingSystem;
  std::optional<std::string> ServicePack;
  std::optional<std::int64_t> NumberOfProcessors;
  std::optional<std::int64_t> TotalMemory;
  std::optional<std::string> LastLoggedonUser;
  std::optional<std::string> InventoryDate;  // RFC 3339 date-time when present
  std::optional<std::string> InventoryAgent;
  std::optional<std::string> CalculatedUser;
  std::optional<std::int32_t> HddCount;
  std::optional<std::int64_t> HddTotalSpace;
  std::vector<StandardProcessorInfo> Processors;
  std::optional<std::string> ChassisType;
  std::optional<std::string> SerialNumber;
  std::optional<std::int32_t> DisplayAdapterCount;
  std::vector<StandardNetworkInfo> NetworkInfo;
  std::optional<std::string> FirmwareSerialNumber;
  std::optional<std::string> UUID;
  std::optional<StandardVirtualizationInfoRecord> VirtualizationInfo;
  std::optional<std::string> DomainFlat;

  static const RecordDescription& Describe();
};

struct StandardInstallerEvidenceItem {
  std::string Title;
  std::optional<std::string> Version;
  std::string Manufacturer;
  std::string Source;
  std::optional<std::string> ProductCode;
  std::optional<std::string> InstallDate;  // RFC 3339 date-time when present
  std::optional<std::string> InstalledID;
  std::optional<std::string> SoftwareID;

  static const RecordDescription& Describe();
};

struct StandardInstallerEvidence {
  std::string MachineID;
  std::vector<StandardInstallerEvidenceItem> Items;

  static const RecordDescription& Describe();
};

struct StandardOperatingSystemEvidenceItem {
  std::optional<std::string> Manufacturer;
  std::string Name;
  std::optional<std::string> Caption;
  std::optional<std::string> CsdVersion;
  std::optional<std::string> Version;

  static const RecordDescription& Describe();
};

struct StandardOperatingSystemEvidence {
  std::string MachineID;
  std::vector<StandardOperatingSystemEvidenceItem> Items;

  static const RecordDescription& Describe();
};

struct StandardBusinessService {
  std::string ID;
  std::string Name;
  // Unlike the other lists, an absent list is told apart from an empty one: it is written as
  // null.
  std::optional<std::vector<std::string>> ComputerKeys;

  static const RecordDescription& Describe();
};

// ---- envelopes: one record of a package with its kind, key and event ----

struct ComputerEnvelope {
  std::string ResourceType;
  std::optional<StandardComputer> Computer;
  std::string Key;
  std::string EventType;

  static const RecordDescription& Describe();
};

struct InstallerEvidenceEnvelope {
  std::string ResourceType;
  std::optional<StandardInstallerEvidence> InstallerEvidence;
  std::string Key;
  std::string EventType;

  static const RecordDescription& Describe();
};

struct OperatingSystemEvidenceEnvelope {
  std::string ResourceType;
  std::optional<StandardOperatingSystemEvidence> OsEvidence;
  std::string Key;
  std::string EventType;

  static const RecordDescription& Describe();
};

struct BusinessServiceEnvelope {
  std::string ResourceType;
  std::optional<StandardBusinessService> BusinessService;
  std::string Key;
  std::string EventType;

  static const RecordDescription& Describe();
};

// ---- wire forms ----

using StandardProcessorInfoRequestBody = StandardProcessorInfo;
using StandardNetworkInfoRequestBody = StandardNetworkInfo;
using StandardVirtualizationInfoRecordRequestBody = StandardVirtualizationInfoRecord;
using StandardComputerRequestBody = StandardComputer;
using StandardInstallerEvidenceItemRequestBody = StandardInstallerEvidenceItem;
using StandardInstallerEvidenceRequestBody = StandardInstallerEvidence;
using StandardOperatingSystemEvidenceItemRequestBody = StandardOperatingSystemEvidenceItem;
using StandardOperatingSystemEvidenceRequestBody = StandardOperatingSystemEvidence;
using StandardBusinessServiceRequestBody = StandardBusinessService;

void MarshalJson(pipeline::JsonWriter& w, const StandardProcessorInfoRequestBody& v);
void MarshalJson(pipeline::JsonWriter& w, const StandardNetworkInfoRequestBody& v);
void MarshalJson(pipeline::JsonWriter& w, const StandardVirtualizationInfoRecordRequestBody& v);
void MarshalJson(pipeline::JsonWriter& w, const StandardComputerRequestBody& v);
void MarshalJson(pipeline::JsonWriter& w, const StandardInstallerEvidenceItemRequestBody& v);
void MarshalJson(pipeline::JsonWriter& w, const StandardInstallerEvidenceRequestBody& v);
void MarshalJson(pipeline::JsonWriter& w, const StandardOperatingSystemEvidenceItemRequestBody& v);
void MarshalJson(pipeline::JsonWriter& w, const StandardOperatingSystemEvidenceRequestBody& v);
void MarshalJson(pipeline::JsonWriter& w, const StandardBusinessServiceRequestBody& v);

// The wire forms of the envelopes. Each is a separate value with no link back to its envelope.
struct StandardComputerMockRequestBody final : pipeline::JsonMarshaler {
  std::string ResourceType;
  std::optional<StandardComputerRequestBody> Computer;
  std::string Key;
  std::string EventType;
  void MarshalJSON(pipeline::JsonWriter& w) const override;
};

struct StandardInstallerEvidenceMockRequestBody final : pipeline::JsonMarshaler {
  std::string ResourceType;
  std::optional<StandardInstallerEvidenceRequestBody> InstallerEvidence;
  std::string Key;
  std::string EventType;
  void MarshalJSON(pipeline::JsonWriter& w) const override;
};

struct StandardOSEvidenceMockRequestBody final : pipeline::JsonMarshaler {
  std::string ResourceType;
  std::optional<StandardOperatingSystemEvidenceRequestBody> OsEvidence;
  std::string Key;
  std::string EventType;
  void MarshalJSON(pipeline::JsonWriter& w) const override;
};

struct StandardBusinessServiceMockRequestBody final : pipeline::JsonMarshaler {
  std::string ResourceType;
  std::optional<StandardBusinessServiceRequestBody> BusinessService;
  std::string Key;
  std::string EventType;
  void MarshalJSON(pipeline::JsonWriter& w) const override;
};

// Record to wire form.
StandardComputerRequestBody
marshalStandardingestformatStandardComputerToStandardComputerRequestBody(const StandardComputer& v);
StandardInstallerEvidenceRequestBody
marshalStandardingestformatStandardInstallerEvidenceToStandardInstallerEvidenceRequestBody(
    const StandardInstallerEvidence& v);
StandardOperatingSystemEvidenceRequestBody
marshalStandardingestformatStandardOperatingSystemEvidenceToStandardOperatingSystemEvidenceRequestBody(
    const StandardOperatingSystemEvidence& v);
StandardBusinessServiceRequestBody
marshalStandardingestformatStandardBusinessServiceToStandardBusinessServiceRequestBody(
    const StandardBusinessService& v);

StandardComputerMockRequestBody NewStandardComputerMockRequestBody(const ComputerEnvelope& env);
StandardInstallerEvidenceMockRequestBody NewStandardInstallerEvidenceMockRequestBody(
    const InstallerEvidenceEnvelope& env);
StandardOSEvidenceMockRequestBody NewStandardOSEvidenceMockRequestBody(
    const OperatingSystemEvidenceEnvelope& env);
StandardBusinessServiceMockRequestBody NewStandardBusinessServiceMockRequestBody(
    const BusinessServiceEnvelope& env);

// ---- manifest bodies (wire form only) ----

struct ManifestDataRequestBody final : pipeline::JsonMarshaler {
  std::string File;
  std::string Encoding;
  void MarshalJSON(pipeline::JsonWriter& w) const override;
};

struct ManifestMetadataRequestBody final : pipeline::JsonMarshaler {
  std::string DataSourceUID;
  std::optional<std::string> SessionUID;
  std::uint32_t OrganizationID = 0;
  std::string DataSourceType;
  std::optional<std::string> DataSourceCaption;
  std::string CreatedDate;
  void MarshalJSON(pipeline::JsonWriter& w) const override;
};

struct StandardMetadataMockRequestBody final : pipeline::JsonMarshaler {
  ManifestMetadataRequestBody Metadata;
  std::optional<std::string> Scope;
  std::vector<ManifestDataRequestBody> Sources;
  void MarshalJSON(pipeline::JsonWriter& w) const override;
};

// ---- date-time checks ----

// Checks InventoryDate: when present it must be an RFC 3339 date-time. Nothing else is checked.
Error ValidateStandardComputerRequestBody(const StandardComputerRequestBody& body);
// Checks InstallDate in the same way.
Error ValidateStandardInstallerEvidenceItemRequestBody(
    const StandardInstallerEvidenceItemRequestBody& body);

}  // namespace tally::ingest
