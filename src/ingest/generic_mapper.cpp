#include "ingest/generic_mapper.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "ingest/rfc3339.h"

namespace tally::ingest {

using pipeline::DataDefinition;
using pipeline::DataRecord;
using pipeline::FieldDefinition;
using pipeline::FieldDescription;
using pipeline::TypeDescription;
using pipeline::TypeKind;
using pipeline::ValueKind;

namespace {

// A source text became no value of the destination kind. Callers ignore step results, so these
// never reach the user; they exist to say why a field stayed unset.
Error notConvertible() { return MakeError("value does not convert"); }
Error notAText() { return MakeError("slot holds no text"); }

template <typename Int>
std::optional<Int> parseStrict(std::string_view text) {
  // from_chars takes a leading minus but no plus, and no blanks: exactly the strict form once
  // the plus is handled here.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return std::nullopt;
  }
  if (digits.empty()) return std::nullopt;
  Int v{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // from_chars already refuses "-" alone; a lone sign after a plus ("+-1") was refused above.
  return v;
}

enum class converter { Text, Int32, Int64 };

std::optional<converter> converterFor(const TypeDescription* t) {
  switch (t->kind) {
    case TypeKind::String: return converter::Text;
    case TypeKind::Int32: return converter::Int32;
    case TypeKind::Int64: return converter::Int64;
    default: return std::nullopt;
  }
}

// Converts `text` and stores it at `addr`, an object of the converter's kind.
bool convertInto(converter c, std::string_view text, void* addr) {
  switch (c) {
    case converter::Text: *static_cast<std::string*>(addr) = std::string(text); return true;
    case converter::Int32: {
      auto v = parseStrict<std::int32_t>(text);
      if (!v) return false;
      *static_cast<std::int32_t*>(addr) = *v;
      return true;
    }
    case converter::Int64: {
      auto v = parseStrict<std::int64_t>(text);
      if (!v) return false;
      *static_cast<std::int64_t*>(addr) = *v;
      return true;
    }
  }
  return false;
}

// Checks that `text` converts without storing it, so that an optional field is made present only
// for a value it can hold.
bool converts(converter c, std::string_view text) {
  switch (c) {
    case converter::Text: return true;
    case converter::Int32: return parseStrict<std::int32_t>(text).has_value();
    case converter::Int64: return parseStrict<std::int64_t>(text).has_value();
  }
  return false;
}

const char* kindName(TypeKind k) {
  switch (k) {
    case TypeKind::Bool: return "bool";
    case TypeKind::Int8: return "int8";
    case TypeKind::Int16: return "int16";
    case TypeKind::Int32: return "int32";
    case TypeKind::Int64: return "int64";
    case TypeKind::Uint8: return "uint8";
    case TypeKind::Uint16: return "uint16";
    case TypeKind::Uint32: return "uint32";
    case TypeKind::Uint64: return "uint64";
    case TypeKind::Float: return "float";
    case TypeKind::String: return "string";
    case TypeKind::Record: return "record";
    case TypeKind::List: return "list";
    case TypeKind::Array: return "array";
    case TypeKind::Map: return "map";
    case TypeKind::Pointer: return "pointer";
    case TypeKind::Interface: return "interface";
    case TypeKind::Func: return "func";
    case TypeKind::Other: return "other";
  }
  return "other";
}

const TypeDescription* throughReferences(const TypeDescription* t) {
  while (t->kind == TypeKind::Pointer) t = t->elem();
  return t;
}

// The object behind `obj` (of type `t`), made present through every level of optional
// reference; nullptr when a level cannot own an object.
void* presentObject(const TypeDescription* t, void* obj) {
  while (obj && t->kind == TypeKind::Pointer) {
    obj = t->emplace ? t->emplace(obj) : nullptr;
    t = t->elem();
  }
  return obj;
}

// The text in slot `pos`, or none when the slot is absent or beyond the record's values.
// Another kind of value fails.
Result<std::optional<std::string_view>> slotText(const DataRecord& src, std::size_t pos) {
  if (pos >= src.Values.size()) return std::optional<std::string_view>();
  ValueKind kind = src.Values.KindAt(pos);
  if (kind == ValueKind::Absent) return std::optional<std::string_view>();
  if (kind != ValueKind::Text) return notAText();
  return src.Values.TextAt(pos);
}

// The list of records in slot `pos`, or nullptr when the slot holds none.
const std::vector<DataRecord>* slotList(const DataRecord& src, std::size_t pos,
                                        pipeline::FieldValue& keep) {
  if (pos >= src.Values.size() || src.Values.KindAt(pos) != ValueKind::List) return nullptr;
  keep = src.Values.At(pos);
  return &keep.AsList();
}

// Sets a scalar field (text or integer, optional or required) from a text slot; with
// `dateTime`, the text is first normalised as an RFC 3339 date-time.
class valueStep final : public fieldStep {
 public:
  valueStep(std::size_t pos, const FieldDescription* field, converter conv, bool dateTime)
      : pos_(pos), field_(field), conv_(conv), dateTime_(dateTime) {}

  Error Apply(void* dest, const DataRecord& src) const override {
    Result<std::optional<std::string_view>> text = slotText(src, pos_);
    if (!text.ok()) return text.error();
    if (!*text) return Error();
    std::string normalised;
    std::string_view value = **text;
    if (dateTime_) {
      if (value.empty()) return Error();
      Result<Timestamp> ts = ParseRfc3339(value);
      if (!ts.ok()) return ts.error();
      normalised = FormatRfc3339(*ts);
      value = normalised;
    }
    if (!converts(conv_, value)) return notConvertible();
    void* addr = presentObject(field_->type, field_->access(dest));
    if (!addr) return MakeError("field cannot hold a value");
    convertInto(conv_, value, addr);
    return Error();
  }

 private:
  std::size_t pos_;
  const FieldDescription* field_;
  converter conv_;
  bool dateTime_;
};

// The single step of a plain-value destination (an element of a list of texts): the `val` slot's
// text, converted, becomes the value itself.
class plainStep final : public fieldStep {
 public:
  plainStep(std::size_t pos, converter conv) : pos_(pos), conv_(conv) {}

  Error Apply(void* dest, const DataRecord& src) const override {
    Result<std::optional<std::string_view>> text = slotText(src, pos_);
    if (!text.ok()) return text.error();
    if (!*text) return Error();
    if (!convertInto(conv_, **text, dest)) return notConvertible();
    return Error();
  }

 private:
  std::size_t pos_;
  converter conv_;
};

// Replaces a list field by one element per record of a list slot, each filled by the element
// mapper.
class listStep final : public fieldStep {
 public:
  listStep(std::size_t pos, const FieldDescription* field, const TypeDescription* listType,
           std::shared_ptr<const GenericMapper> element)
      : pos_(pos), field_(field), listType_(listType), element_(std::move(element)) {}

  Error Apply(void* dest, const DataRecord& src) const override {
    pipeline::FieldValue keep;
    const std::vector<DataRecord>* rows = slotList(src, pos_, keep);
    if (!rows) return notConvertible();
    void* list = presentObject(field_->type, field_->access(dest));
    if (!list || !listType_->append) return MakeError("field cannot hold a list");
    listType_->clear(list);
    // Elements are large records: growing the list step by step would move them many times.
    if (listType_->reserve) listType_->reserve(list, rows->size());
    const TypeDescription* elemType = listType_->elem();
    for (const DataRecord& row : *rows) {
      void* elem = presentObject(elemType, listType_->append(list));
      if (elem) element_->MapInto(row, elem);
    }
    return Error();
  }

 private:
  std::size_t pos_;
  const FieldDescription* field_;
  const TypeDescription* listType_;
  std::shared_ptr<const GenericMapper> element_;
};

// Sets a single nested record from a list slot that holds exactly one record; none or several
// leave the field as it is.
class singleRecordStep final : public fieldStep {
 public:
  singleRecordStep(std::size_t pos, const FieldDescription* field,
                   std::shared_ptr<const GenericMapper> element)
      : pos_(pos), field_(field), element_(std::move(element)) {}

  Error Apply(void* dest, const DataRecord& src) const override {
    pipeline::FieldValue keep;
    const std::vector<DataRecord>* rows = slotList(src, pos_, keep);
    if (!rows) return notConvertible();
    if (rows->size() != 1) return rows->empty() ? Error() : MakeError("more than one record");
    void* obj = presentObject(field_->type, field_->access(dest));
    if (!obj) return MakeError("field cannot hold a record");
    element_->MapInto(rows->front(), obj);
    return Error();
  }

 private:
  std::size_t pos_;
  const FieldDescription* field_;
  std::shared_ptr<const GenericMapper> element_;
};

Result<std::shared_ptr<const GenericMapper>> buildElementMapper(const FieldDefinition& source,
                                                                const TypeDescription* elem) {
  DataDefinition empty;
  const DataDefinition& sub = source.SubDefinition ? *source.SubDefinition : empty;
  Result<GenericMapper> m = BuildGenericMapper(elem, sub);
  if (!m.ok()) return Wrapf(m.error(), "failed to build a mapper for {}", source.Name);
  return std::make_shared<const GenericMapper>(std::move(m).value());
}

Result<fieldStepPtr> buildStep(std::size_t pos, const FieldDefinition& source,
                               const FieldDescription* dest) {
  const TypeDescription* kind = dest->type;
  if (kind->kind == TypeKind::Pointer) kind = kind->elem();
  switch (source.Type) {
    case pipeline::FieldTypeInteger:
    case pipeline::FieldTypeString:
    case pipeline::FieldTypeDateTime: {
      std::optional<converter> conv = converterFor(kind);
      if (!conv) return Errorf("unsupported destination type: {}", kindName(kind->kind));
      return fieldStepPtr(std::make_shared<valueStep>(
          pos, dest, *conv, source.Type == pipeline::FieldTypeDateTime));
    }
    case pipeline::FieldTypeNested:
      if (kind->kind == TypeKind::List) {
        Result<std::shared_ptr<const GenericMapper>> elem = buildElementMapper(source, kind->elem());
        if (!elem.ok()) return elem.error();
        return fieldStepPtr(std::make_shared<listStep>(pos, dest, kind, std::move(elem).value()));
      }
      if (kind->kind == TypeKind::Record) {
        Result<std::shared_ptr<const GenericMapper>> elem = buildElementMapper(source, kind);
        if (!elem.ok()) return elem.error();
        return fieldStepPtr(std::make_shared<singleRecordStep>(pos, dest, std::move(elem).value()));
      }
      return Errorf("unsupported source type '{}'", static_cast<std::int32_t>(source.Type));
  }
  return MakeError("unsupported");
}

}  // namespace

std::optional<std::int32_t> ParseInt32(std::string_view text) {
  return parseStrict<std::int32_t>(text);
}

std::optional<std::int64_t> ParseInt64(std::string_view text) {
  return parseStrict<std::int64_t>(text);
}

void* GenericMapper::MapInto(const DataRecord& src, void* dest) const {
  for (const fieldStepPtr& step : Mappings) {
    // Mapping is lenient: a field whose value does not convert stays unset.
    (void)step->Apply(dest, src);
  }
  return dest;
}

Result<GenericMapper> BuildGenericMapper(const TypeDescription* destination,
                                         const DataDefinition& def) {
  const TypeDescription* type = throughReferences(destination);
  GenericMapper mapper;
  if (type->kind == TypeKind::Record) {
    const pipeline::RecordDescription& desc = type->record();
    for (std::size_t i = 0; i < def.Fields.size(); ++i) {
      const FieldDefinition& source = def.Fields[i];
      const FieldDescription* dest = desc.Find(source.Name);
      if (!dest) continue;  // extra columns, row numbers and child keys have no field
      Result<fieldStepPtr> step = buildStep(i, source, dest);
      if (!step.ok()) return step.error();
      mapper.Mappings.push_back(std::move(step).value());
    }
    return mapper;
  }
  int pos = def.GetFieldIndex("val");
  if (pos < 0) return Errorf("expected column 'val' in {}", def.Source);
  std::optional<converter> conv = converterFor(type);
  if (!conv) return Errorf("unsupported destination type: {}", kindName(type->kind));
  mapper.Mappings.push_back(std::make_shared<plainStep>(static_cast<std::size_t>(pos), *conv));
  return mapper;
}

Result<envelopeHandler> buildEnvelopeHandler(pipeline::MappedRecord& m,
                                             const std::string& recordFieldName) {
  const Error missing = MakeError("some needed fields were missing in envelope template");
  auto* described = dynamic_cast<DescribedMappedRecord*>(&m);
  if (!described) return missing;
  const pipeline::RecordDescription& desc = described->Description();
  std::size_t next = 0;
  envelopeHandler h;
  if (!desc.fields.empty() && desc.fields[0].name == "Record" &&
      desc.fields[0].type == pipeline::TypeOf<DataRecord>()) {
    const FieldDescription* recordField = &desc.fields[0];
    h.recordSetter = [recordField](DescribedMappedRecord& r, const DataRecord& src) {
      *static_cast<DataRecord*>(recordField->access(r.Object())) = src;
    };
    next = 1;
  }
  if (next >= desc.fields.size()) return missing;
  const FieldDescription* envField = &desc.fields[next];
  const TypeDescription* envType = throughReferences(envField->type);
  if (envType->kind != TypeKind::Record) return missing;
  const pipeline::RecordDescription& env = envType->record();
  const FieldDescription* value = env.Find(recordFieldName);
  const FieldDescription* key = env.Find("Key");
  if (!value || !key || key->type->kind != TypeKind::String) return missing;

  h.valueType = throughReferences(value->type);
  h.mappedValue = [envField, value](DescribedMappedRecord& r) -> void* {
    void* envObj = presentObject(envField->type, envField->access(r.Object()));
    return envObj ? presentObject(value->type, value->access(envObj)) : nullptr;
  };
  h.keySetter = [envField, key](DescribedMappedRecord& r, std::string_view k) {
    void* envObj = presentObject(envField->type, envField->access(r.Object()));
    if (envObj) *static_cast<std::string*>(key->access(envObj)) = std::string(k);
  };
  return h;
}

pipeline::MappedRecordPtr EnvelopedGenericMapper::Map(const DataRecord& record) const {
  pipeline::MappedRecordPtr out = EnvelopeFactory();
  // The factory made a record of the type the handler was built for.
  auto& described = static_cast<DescribedMappedRecord&>(*out);
  if (void* value = EnvHandler.mappedValue(described)) Generic.MapInto(record, value);
  // The join sets every key slot; an absent key leaves the envelope's key empty.
  std::vector<std::optional<std::string_view>> key = KeyGetter.GetStrings(record);
  if (!key.empty() && key.front()) EnvHandler.keySetter(described, *key.front());
  if (EnvHandler.recordSetter) EnvHandler.recordSetter(described, record);
  return out;
}

Result<std::shared_ptr<EnvelopedGenericMapper>> BuildEnvelopedGenericMapper(
    EnvelopeFactoryFn factory, const std::string& recordFieldName, const std::string& keyColumn,
    const DataDefinition& joined) {
  pipeline::MappedRecordPtr templ = factory();
  if (!templ) return MakeError("some needed fields were missing in envelope template");
  Result<envelopeHandler> handler = buildEnvelopeHandler(*templ, recordFieldName);
  if (!handler.ok()) return handler.error();
  Result<pipeline::RecordGetter> keyGetter = pipeline::BuildRecordGetter(joined, {keyColumn});
  if (!keyGetter.ok()) return keyGetter.error();
  Result<GenericMapper> generic = BuildGenericMapper(handler->valueType, joined);
  if (!generic.ok()) return generic.error();
  auto mapper = std::make_shared<EnvelopedGenericMapper>();
  mapper->Generic = std::move(generic).value();
  mapper->EnvelopeFactory = std::move(factory);
  mapper->EnvHandler = std::move(handler).value();
  mapper->KeyGetter = std::move(keyGetter).value();
  return mapper;
}

}  // namespace tally::ingest
