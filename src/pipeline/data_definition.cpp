/*
 * Implements name matching and copying for record schemas. Field lookups all run through
 * GetFieldIndex, a linear scan that compares names with EqualFold and returns the first match.
 * FindIndex, GetField, the selection methods and WithSubstitudeField build on it and differ only
 * in how a miss is reported. Copies are deep: DataDefinition::Clone clones each field, and
 * FieldDefinition::Clone reaches nested schemas through CloneDefinition, which recurses back into
 * DataDefinition::Clone.
 */
#include "pipeline/data_definition.h"

#include <unicode/uchar.h>

#include <stdexcept>

#include "base/text.h"

namespace tally::pipeline {

namespace {

char32_t foldRune(char32_t r) {
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[j]);
    // Pairs of ASCII bytes are compared without decoding. When either byte is non-ASCII, both
    // sides are decoded, so "K" against U+212A reaches foldRune and matches as k.
    if (ca < 0x80 && cb < 0x80) {
      // ASCII letters fold to ASCII, except that K and S also have non-ASCII folding partners
      // (KELVIN SIGN, LONG S); those only meet here when the other side is non-ASCII.
      if (asciiLower(static_cast<char>(ca)) != asciiLower(static_cast<char>(cb))) return false;
      ++i;
      ++j;
      continue;
    }
    text::DecodedRune ra = text::DecodeRune(a, i);
    text::DecodedRune rb = text::DecodeRune(b, j);
    // A size of 1 marks a byte that is not UTF-8. A real U+FFFD is three bytes long and is
    // compared by its rune like any other character.
    bool invalidA = ra.rune == text::kRuneError && ra.size == 1;
    bool invalidB = rb.rune == text::kRuneError && rb.size == 1;
    if (invalidA || invalidB) {
      // Bytes that are not UTF-8 match only themselves.
      if (!(invalidA && invalidB && a[i] == b[j])) return false;
    } else if (ra.rune != rb.rune && foldRune(ra.rune) != foldRune(rb.rune)) {
      return false;
    }
    // The two sides may advance by different sizes, because folding partners can differ in encoded
    // length: K is one byte, U+212A is three.
    i += ra.size;
    j += rb.size;
  }
  // When one name is a prefix of the other, one index stops short of its end, so "Id" does not
  // match "IdX".
  return i == a.size() && j == b.size();
}

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    text::DecodedRune r = text::DecodeRune(s, i);
    text::AppendRune(out, foldRune(r.rune));
    i += r.size;
  }
  return out;
}

FieldDefinition FieldDefinition::Clone() const {
  FieldDefinition f{Name, Type, nullptr};
  f.SubDefinition = CloneDefinition(SubDefinition);
  return f;
}

DefinitionPtr CloneDefinition(const DefinitionPtr& def) {
  if (!def) return nullptr;
  // The recursion ends at fields whose SubDefinition is null.
  return std::make_shared<const DataDefinition>(def->Clone());
}

int DataDefinition::GetFieldIndex(std::string_view name) const {
  for (std::size_t i = 0; i < Fields.size(); ++i) {
    if (EqualFold(Fields[i].Name, name)) return static_cast<int>(i);
  }
  return -1;
}

std::optional<FieldDefinition> DataDefinition::GetField(std::string_view name) const {
  int ix = GetFieldIndex(name);
  if (ix < 0) return std::nullopt;
  return Fields[static_cast<std::size_t>(ix)];
}

Result<int> DataDefinition::FindIndex(std::string_view name) const {
  int ix = GetFieldIndex(name);
  if (ix < 0) return Errorf("failed to find field '{}' in the given definition", name);
  return ix;
}

Result<int> DataDefinition::GetIndex(const FieldDefinition* field) const {
  for (std::size_t i = 0; i < Fields.size(); ++i) {
    // Fields are compared by address, so a pointer into a clone or into another definition is not
    // found, even when its contents are equal.
    if (&Fields[i] == field) return static_cast<int>(i);
  }
  return MakeError("could not find the field definition in the data definition");
}

Result<std::vector<const FieldDefinition*>> DataDefinition::SelectFields(
    const std::vector<std::string>& names) const {
  auto sel = SelectFieldWithIndex(names);
  if (!sel.ok()) return sel.error();
  // The positions are dropped. A missing name fails with SelectFieldWithIndex's message, which
  // quotes Source, not with FindIndex's message.
  return std::move(sel->fields);
}

std::vector<const FieldDefinition*> DataDefinition::FindFields(
    const std::vector<std::string>& names) const {
  std::vector<const FieldDefinition*> out;
  for (const std::string& n : names) {
    int ix = GetFieldIndex(n);
    if (ix >= 0) out.push_back(&Fields[static_cast<std::size_t>(ix)]);
  }
  return out;
}

Result<DataDefinition::Selection> DataDefinition::SelectFieldWithIndex(
    const std::vector<std::string>& names) const {
  Selection sel;
  for (const std::string& n : names) {
    int ix = GetFieldIndex(n);
    if (ix < 0) return Errorf("the field '{}' was not found in the source '{}'", n, Source);
    sel.fields.push_back(&Fields[static_cast<std::size_t>(ix)]);
    sel.positions.push_back(ix);
  }
  return sel;
}

void DataDefinition::Extend(const FieldDefinition& field) { Fields.push_back(field.Clone()); }

int DataDefinition::ExtendIx(const FieldDefinition& field) {
  // The index is taken before Extend, so it is the old field count: a definition with 3 fields
  // returns 3.
  int ix = NumFields();
  Extend(field);
  return ix;
}

DataDefinition DataDefinition::Clone() const {
  DataDefinition d;
  d.BaseType = BaseType;
  d.Source = Source;
  d.Fields.reserve(Fields.size());
  for (const FieldDefinition& f : Fields) d.Fields.push_back(f.Clone());
  return d;
}

Result<DataDefinition> DataDefinition::WithSubstitudeField(
    std::string_view name, const FieldDefinition& replacement) const {
  int ix = GetFieldIndex(name);
  if (ix < 0) {
    return Errorf("field '{}' was not found in Source '{}' for substitution", name, Source);
  }
  // Every field is deep-copied first, and only the slot at ix is then overwritten with a plain
  // copy.
  DataDefinition d = Clone();
  d.Fields[static_cast<std::size_t>(ix)] = replacement;  // shares the replacement's SubDefinition
  return d;
}

DataDefinition CreateDefinition(const DataDefinition* base, const std::vector<NameOrType>& pairs) {
  DataDefinition d;
  if (base) {
    d.BaseType = base->BaseType;
    d.Source = base->Source;
  }
  // Elements are read in steps of two: {"a", FieldTypeString, "b"} gives a as a string field and b
  // as an integer field. A type at element 0 throws, naming element 0.
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    const auto* name = std::get_if<std::string>(&pairs[i]);
    if (!name) {
      throw std::invalid_argument(
          fmt::format("CreateDefinition: element {} must be a field name", i));
    }
    FieldDefinition f{*name, FieldTypeInteger, nullptr};
    if (i + 1 < pairs.size()) {
      const auto* type = std::get_if<FieldType>(&pairs[i + 1]);
      if (!type) {
        throw std::invalid_argument(
            fmt::format("CreateDefinition: element {} must be a field type", i + 1));
      }
      f.Type = *type;
    }
    d.Fields.push_back(std::move(f));
  }
  return d;
}

}  // namespace tally::pipeline
