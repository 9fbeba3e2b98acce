// Schemas of record streams: ordered, named, typed fields plus where the records come from.
//
// Every stage finds fields by name through the lookups here; names match when they are equal
// under Unicode simple case folding, so "machineid" finds a field declared "MachineID". Names
// need not be unique: every lookup takes the first match.
//
// A definition is shared by all records and streams that use it (`DefinitionPtr`) and is never
// changed once records of it flow, so readers need no lock.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/result.h"

namespace tally::pipeline {

// The type of a field. Integer fields still hold text in their slots: sources deliver text and
// conversion to a number happens where records are mapped.
enum FieldType : std::int32_t {
  FieldTypeInteger = 0,
  FieldTypeString = 1,
  FieldTypeDateTime = 2,  // RFC 3339 text
  FieldTypeNested = 3,    // a nested record or list of records, described by SubDefinition
};

inline std::int32_t format_as(FieldType t) { return static_cast<std::int32_t>(t); }

class DataDefinition;
using DefinitionPtr = std::shared_ptr<const DataDefinition>;

struct FieldDefinition {
  std::string Name;
  FieldType Type = FieldTypeInteger;
  // Present for FieldTypeNested fields. Immutable once shared.
  DefinitionPtr SubDefinition;

  // A copy whose SubDefinition is a fresh deep copy.
  FieldDefinition Clone() const;
};

class DataDefinition {
 public:
  std::string BaseType;  // a label of the record kind; nothing sets it today, copies carry it
  std::string Source;    // where the records come from (a file name); messages quote it
  std::vector<FieldDefinition> Fields;

  int NumFields() const { return static_cast<int>(Fields.size()); }

  // Position of the first field whose name matches, or -1.
  int GetFieldIndex(std::string_view name) const;
  // A copy of the field GetFieldIndex finds (sharing its SubDefinition), or none.
  std::optional<FieldDefinition> GetField(std::string_view name) const;
  // As GetFieldIndex, failing with "failed to find field '<name>' in the given definition".
  Result<int> FindIndex(std::string_view name) const;
  // The position of this very field object (identity, not name). References stay valid until
  // the definition's field list changes.
  Result<int> GetIndex(const FieldDefinition* field) const;

  // References to the first field matching each name, in the order given; fails at the first
  // name without a field.
  Result<std::vector<const FieldDefinition*>> SelectFields(
      const std::vector<std::string>& names) const;
  // As SelectFields, skipping names without a field.
  std::vector<const FieldDefinition*> FindFields(const std::vector<std::string>& names) const;
  struct Selection {
    std::vector<const FieldDefinition*> fields;
    std::vector<int> positions;
  };
  Result<Selection> SelectFieldWithIndex(const std::vector<std::string>& names) const;

  // Appends a copy of `field` whose SubDefinition is a fresh deep copy.
  void Extend(const FieldDefinition& field);
  // As Extend; returns the new field's position.
  int ExtendIx(const FieldDefinition& field);

  // A deep copy, sub-definitions included.
  DataDefinition Clone() const;
  // A clone in which the field named `name` is replaced by a copy of `replacement` (sharing
  // the replacement's SubDefinition). The receiver never changes.
  Result<DataDefinition> WithSubstitudeField(std::string_view name,
                                             const FieldDefinition& replacement) const;
};

// Deep copy of an optional definition: none stays none.
DefinitionPtr CloneDefinition(const DefinitionPtr& def);

// One element of CreateDefinition's pair list: a name or a type.
using NameOrType = std::variant<std::string, FieldType>;

// A definition with one field per (name, type) pair; an odd list leaves the last field
// FieldTypeInteger. `base` lends only its BaseType and Source. A list element of the wrong kind
// is a programming error (std::invalid_argument).
DataDefinition CreateDefinition(const DataDefinition* base, const std::vector<NameOrType>& pairs);

// Unicode name comparison used by every lookup: equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);
// The simple case folding of `s` (invalid UTF-8 bytes become U+FFFD).
std::string FoldCase(std::string_view s);

}  // namespace tally::pipeline
