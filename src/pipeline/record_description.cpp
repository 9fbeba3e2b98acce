/*
 * Turns a record's static field table into a DataDefinition, recursing into nested records and
 * list elements.
 */
#include "pipeline/record_description.h"

#include <memory>

namespace tally::pipeline {

namespace {

DefinitionPtr valueDefinition(FieldType type) {
  auto d = std::make_shared<DataDefinition>();
  d->Fields.push_back(FieldDefinition{"val", type, nullptr});
  return d;
}

const TypeDescription* throughOneReference(const TypeDescription* t) {
  // Strips only one level: an optional of an optional stays Pointer and so becomes a string field.
  return t->kind == TypeKind::Pointer ? t->elem() : t;
}

FieldDefinition reflectField(std::string name, const TypeDescription* declared) {
  FieldDefinition f{std::move(name), FieldTypeString, nullptr};
  const TypeDescription* t = throughOneReference(declared);
  // Int8 and Uint8 are not counted as integers here, so 8-bit members fall through to the string
  // default.
  if (t->IsSignedInteger() || t->IsUnsignedInteger()) {
    f.Type = FieldTypeInteger;
  } else if (t->kind == TypeKind::Record) {
    f.Type = FieldTypeNested;
    f.SubDefinition = std::make_shared<DataDefinition>(ReflectDefinition(t->record()));
  } else if (t->kind == TypeKind::List) {
    f.Type = FieldTypeNested;
    const TypeDescription* e = throughOneReference(t->elem());
    if (e->kind == TypeKind::Record) {
      f.SubDefinition = std::make_shared<DataDefinition>(ReflectDefinition(e->record()));
    } else {
      // Unsigned list elements take FieldTypeString, since only signed ones are checked.
      f.SubDefinition = valueDefinition(e->IsSignedInteger() ? FieldTypeInteger : FieldTypeString);
    }
  }
  return f;
}

}  // namespace

DataDefinition ReflectDefinition(const RecordDescription& desc) {
  DataDefinition d;
  d.Fields.reserve(desc.fields.size());
  for (const FieldDescription& f : desc.fields) {
    std::string name(f.name);
    // For a tag "machine_id,omitempty" the name is "machine_id"; a tag with no comma is used
    // whole, since find gives npos.
    if (f.jsonTag) name = std::string(f.jsonTag->substr(0, f.jsonTag->find(',')));
    d.Fields.push_back(reflectField(std::move(name), f.type));
  }
  return d;
}

}  // namespace tally::pipeline
