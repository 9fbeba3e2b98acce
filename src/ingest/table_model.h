// The standard table model: how the standard ingest records spread over flat CSV tables. One
// root table per kind of resource and one child table per nested record or list inside it; child
// tables repeat the root's key column so that their rows can be put back under their parent.
//
// The model is derived from the record types' own descriptions (ReflectDefinition), so the
// record types are the one place where columns are defined. Every call builds a fresh tree.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "pipeline/data_definition.h"
#include "pipeline/pipeline.h"
#include "pipeline/record_description.h"

namespace tally::ingest {

// The type of a column as written in a template's second row.
using ValueType = std::string_view;
inline constexpr ValueType Integer = "integer";
inline constexpr ValueType String = "string";
inline constexpr ValueType DateTime = "datetime";

struct TableColumn {
  std::string Name;  // the record field's declared name: the CSV header cell
  ValueType Type = String;
};

using TableColumnPtr = std::shared_ptr<TableColumn>;

// Makes the empty output record of a root table.
using EnvelopeFactoryFn = std::function<pipeline::MappedRecordPtr()>;

// An empty record of some record type, with that type's description.
struct TemplateRecord {
  std::shared_ptr<void> Object;
  const pipeline::RecordDescription* Description = nullptr;

  template <pipeline::DescribedRecord T>
  static TemplateRecord Of() {
    return TemplateRecord{std::make_shared<T>(), &T::Describe()};
  }
};

struct TableModel {
  // Root table: the record type's whole definition; child table: its field's sub-definition,
  // without the key column that was put in front of the child's columns.
  pipeline::DefinitionPtr Definition;
  std::string Name;                // also the base of the table's file names
  std::string ParentPropertyName;  // child tables: the parent's field they feed
  std::vector<TableColumnPtr> Columns;
  // For a child table the very column object of its parent (shared).
  TableColumnPtr KeyColumn;
  std::vector<TableModel> SubModels;
  TemplateRecord Template;            // root tables only
  EnvelopeFactoryFn EnvelopeFactory;  // root tables only
  // The table's only column is its own key: it has no CSV file of its own.
  bool IsLinker = false;
};

// The four root tables: Computer, InstallerEvidence, OsEvidence, BusinessService. The context is
// not used.
Result<std::vector<TableModel>> GetStandardModel(const Context& ctx);

// A root table derived from `templateRecord`'s type, keyed on `keyColumnName`.
Result<TableModel> BuildModel(const std::string& keyColumnName, const std::string& tableName,
                              EnvelopeFactoryFn envelopeFactory, TemplateRecord templateRecord);

// The table named `tableName` for `definition`, with its columns and child tables; no key yet.
TableModel parseDefinition(const std::string& tableName,
                           const pipeline::DataDefinition& definition);

// Makes `key` the key column of `table` and of its child tables, recursively: a column of the
// same name (letter case counts) becomes the key in place, else `key` is put in front.
TableModel& applyKeyColumnToModel(const TableColumnPtr& key, TableModel& table);

// Position of the first column named exactly `name`, or -1.
int findColumn(std::string_view name, const std::vector<TableColumnPtr>& columns);

}  // namespace tally::ingest
