/*
 * Builds the flat-table layout of the standard records from their own descriptions.
 * GetStandardModel builds four root tables through BuildModel, which reflects a record type's
 * description into a DataDefinition and turns it into a table tree with parseDefinition. Each
 * field that has a sub-definition becomes a child table, and every other field becomes a column.
 * applyKeyColumnToModel then hands the root's key column object down to every child table. The
 * anonymous factories make each root's empty output envelope, marked with its resource kind and
 * the "update" event.
 */
#include "ingest/table_model.h"

#include "ingest/mapped_records.h"
#include "ingest/standard_records.h"

namespace tally::ingest {

using pipeline::DataDefinition;
using pipeline::FieldDefinition;

namespace {

// Any field type other than integer or date-time is typed as a string column.
ValueType valueTypeOf(pipeline::FieldType t) {
  switch (t) {
    case pipeline::FieldTypeInteger: return Integer;
    case pipeline::FieldTypeString: return String;
    case pipeline::FieldTypeDateTime: return DateTime;
    default: return String;
  }
}

constexpr std::string_view kUpdate = "update";

// Factories of the empty output records: the kind and event filled in, an empty key, and a new
// record in its initial state.
pipeline::MappedRecordPtr newComputer() {
  auto m = std::make_unique<MappedComputerRecord>();
  m->Envelope.ResourceType = "Computer";
  m->Envelope.EventType = kUpdate;
  m->Envelope.Computer.emplace();
  return m;
}

pipeline::MappedRecordPtr newInstallerEvidence() {
  auto m = std::make_unique<MappedIERecord>();
  m->Envelope.ResourceType = "InstallerEvidence";
  m->Envelope.EventType = kUpdate;
  m->Envelope.InstallerEvidence.emplace();
  return m;
}

pipeline::MappedRecordPtr newOsEvidence() {
  auto m = std::make_unique<MappedOSEvidenceRecord>();
  m->Envelope.ResourceType = "OSEvidence";
  m->Envelope.EventType = kUpdate;
  m->Envelope.OsEvidence.emplace();
  return m;
}

pipeline::MappedRecordPtr newBusinessService() {
  auto m = std::make_unique<MappedBusinessServiceRecord>();
  m->Envelope.ResourceType = "BusinessService";
  m->Envelope.EventType = kUpdate;
  m->Envelope.BusinessService.emplace();
  return m;
}

}  // namespace

// The comparison is exact and case-sensitive, so with duplicate names the lowest index wins.
int findColumn(std::string_view name, const std::vector<TableColumnPtr>& columns) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i]->Name == name) return static_cast<int>(i);
  }
  return -1;
}

TableModel parseDefinition(const std::string& tableName, const DataDefinition& definition) {
  TableModel t;
  // The model keeps its own clone, so it does not depend on how long the caller's definition
  // lives.
  t.Definition = std::make_shared<const DataDefinition>(definition.Clone());
  t.Name = tableName;
  for (const FieldDefinition& f : definition.Fields) {
    if (f.SubDefinition) {
      // Child names chain through the levels: a "Processors" field of table "Computer" gives the
      // table "Computer-Processors".
      TableModel child = parseDefinition(tableName + "-" + f.Name, *f.SubDefinition);
      child.ParentPropertyName = f.Name;
      t.SubModels.push_back(std::move(child));
    } else {
      t.Columns.push_back(std::make_shared<TableColumn>(TableColumn{f.Name, valueTypeOf(f.Type)}));
    }
  }
  return t;
}

TableModel& applyKeyColumnToModel(const TableColumnPtr& key, TableModel& table) {
  // The position is taken before any insert, and the linker test below relies on it.
  int pos = findColumn(key->Name, table.Columns);
  if (pos >= 0) {
    table.KeyColumn = table.Columns[static_cast<std::size_t>(pos)];
  } else {
    // The key object is shared rather than copied, so a root and all its children hold the same
    // column object.
    table.Columns.insert(table.Columns.begin(), key);
    table.KeyColumn = key;
  }
  for (TableModel& child : table.SubModels) applyKeyColumnToModel(key, child);
  // Only a table whose own single column is its key is a linker; one that merely received the
  // key in front is a real table with nothing else filled.
  table.IsLinker = table.Columns.size() == 1 && pos == 0;
  return table;
}

Result<TableModel> BuildModel(const std::string& keyColumnName, const std::string& tableName,
                              EnvelopeFactoryFn envelopeFactory, TemplateRecord templateRecord) {
  DataDefinition def = pipeline::ReflectDefinition(*templateRecord.Description);
  TableModel t = parseDefinition(tableName, def);
  t.Template = std::move(templateRecord);
  t.EnvelopeFactory = std::move(envelopeFactory);
  int pos = findColumn(keyColumnName, t.Columns);
  // Only the root's own columns are searched, so the key must be a direct field of the record
  // type.
  if (pos < 0) return Errorf("failed to find key column {}", keyColumnName);
  TableColumnPtr key = t.Columns[static_cast<std::size_t>(pos)];
  applyKeyColumnToModel(key, t);
  return t;
}

Result<std::vector<TableModel>> GetStandardModel(const Context&) {
  struct Root {
    const char* key;
    const char* table;
    const char* label;  // in the failure message
    EnvelopeFactoryFn factory;
    TemplateRecord (*templateRecord)();
  };
  // BusinessService is keyed on ID and the rest on MachineID. The OsEvidence failure message uses
  // the resource kind's spelling, "OSEvidence".
  const Root roots[] = {
      {"MachineID", "Computer", "Computer", newComputer, &TemplateRecord::Of<StandardComputer>},
      {"MachineID", "InstallerEvidence", "InstallerEvidence", newInstallerEvidence,
       &TemplateRecord::Of<StandardInstallerEvidence>},
      {"MachineID", "OsEvidence", "OSEvidence", newOsEvidence,
       &TemplateRecord::Of<StandardOperatingSystemEvidence>},
      {"ID", "BusinessService", "BusinessService", newBusinessService,
       &TemplateRecord::Of<StandardBusinessService>},
  };
  std::vector<TableModel> models;
  for (const Root& r : roots) {
    // Each call makes a new empty template record, so repeated calls share no state.
    Result<TableModel> m = BuildModel(r.key, r.table, r.factory, r.templateRecord());
    // The first failure stops the loop, and any models already built are dropped.
    if (!m.ok()) return Wrapf(m.error(), "Failed to build model for {}", r.label);
    models.push_back(std::move(m).value());
  }
  return models;
}

}  // namespace tally::ingest
