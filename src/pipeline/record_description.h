// Static descriptions of record types: C++ has no reflection, so every record type that is
// turned into a schema (ReflectDefinition) or filled by name (the generic mapper's setters)
// describes its declared fields once, in one table:
//
//   struct Processor {
//     std::optional<std::string> Name;
//     std::int32_t ClockSpeedMax = 0;
//     static const RecordDescription& Describe() {
//       static const RecordDescription d = DescribeRecord<Processor>("Processor", {
//           DescribeField<&Processor::Name>("Name", "name,omitempty"),
//           DescribeField<&Processor::ClockSpeedMax>("ClockSpeedMax", "clock_speed_max"),
//       });
//       return d;
//     }
//   };
//
// The member's C++ type gives the kind, the reference level (std::optional and smart pointers
// are one level of optional reference), the element type of a list (std::vector) and the nested
// record type (any type with a static Describe()). Each type description also carries the few
// type-erased operations a setter needs (make an optional present, append to a list), so code
// that fills records by field name works from the same table.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "pipeline/data_definition.h"

namespace tally::pipeline {

enum class TypeKind : std::uint8_t {
  Bool,
  Int8,
  Int16,
  Int32,
  Int64,  // also the platform word size
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Float,
  String,
  Record,
  List,       // a growable sequence (std::vector)
  Array,      // a fixed-size sequence (std::array)
  Map,
  Pointer,    // one level of optional reference (std::optional, T*, unique_ptr, shared_ptr)
  Interface,  // a polymorphic (abstract) class
  Func,
  Other,
};

struct RecordDescription;

struct TypeDescription {
  TypeKind kind = TypeKind::Other;
  // Pointer: the referenced type; List, Array, Map: the element type.
  const TypeDescription* (*elem)() = nullptr;
  // Record: the record's description.
  const RecordDescription& (*record)() = nullptr;

  // Pointer kind. `get` gives the referenced object or nullptr; `emplace` makes a default one
  // present and returns it (nullptr for raw pointers, which cannot own); `reset` clears it.
  const void* (*get)(const void* obj) = nullptr;
  void* (*emplace)(void* obj) = nullptr;
  void (*reset)(void* obj) = nullptr;

  // List kind.
  std::size_t (*size)(const void* obj) = nullptr;
  const void* (*at)(const void* obj, std::size_t i) = nullptr;
  void* (*append)(void* obj) = nullptr;  // appends a default element and returns it
  void (*reserve)(void* obj, std::size_t n) = nullptr;  // makes room for n elements in all
  void (*clear)(void* obj) = nullptr;

  bool IsSignedInteger() const {
    return kind == TypeKind::Int16 || kind == TypeKind::Int32 || kind == TypeKind::Int64;
  }
  bool IsUnsignedInteger() const {
    return kind == TypeKind::Uint16 || kind == TypeKind::Uint32 || kind == TypeKind::Uint64;
  }
};

struct FieldDescription {
  std::string_view name;                    // the declared name, e.g. "MachineID"
  std::optional<std::string_view> jsonTag;  // the whole tag text, e.g. "machine_id,omitempty"
  const TypeDescription* type = nullptr;
  // The address of this field inside a record object of the described type.
  void* (*access)(void* record) = nullptr;

  const void* Get(const void* record) const { return access(const_cast<void*>(record)); }
};

struct RecordDescription {
  std::string_view name;  // the type's name; an embedded record field is named after it
  std::vector<FieldDescription> fields;

  // The declared field named exactly `n`, or nullptr.
  const FieldDescription* Find(std::string_view n) const {
    for (const FieldDescription& f : fields) {
      if (f.name == n) return &f;
    }
    return nullptr;
  }
};

// A record type: one that describes its fields.
template <typename T>
concept DescribedRecord = requires {
  { T::Describe() } -> std::same_as<const RecordDescription&>;
};

template <typename T>
const TypeDescription* TypeOf();

namespace describe_detail {

template <typename T>
struct Classify {
  static TypeDescription Make() {
    TypeDescription d;
    if constexpr (std::is_same_v<T, bool>) {
      d.kind = TypeKind::Bool;
    } else if constexpr (std::is_integral_v<T>) {
      constexpr bool s = std::is_signed_v<T>;
      switch (sizeof(T)) {
        case 1: d.kind = s ? TypeKind::Int8 : TypeKind::Uint8; break;
        case 2: d.kind = s ? TypeKind::Int16 : TypeKind::Uint16; break;
        case 4: d.kind = s ? TypeKind::Int32 : TypeKind::Uint32; break;
        default: d.kind = s ? TypeKind::Int64 : TypeKind::Uint64; break;
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      d.kind = TypeKind::Float;
    } else if constexpr (std::is_same_v<T, std::string>) {
      d.kind = TypeKind::String;
    } else if constexpr (DescribedRecord<T>) {
      d.kind = TypeKind::Record;
      d.record = &T::Describe;
    } else if constexpr (std::is_polymorphic_v<T>) {
      d.kind = TypeKind::Interface;
    } else {
      d.kind = TypeKind::Other;
    }
    return d;
  }
};

template <typename T>
TypeDescription pointerTo() {
  TypeDescription d;
  d.kind = TypeKind::Pointer;
  d.elem = &TypeOf<T>;
  return d;
}

template <typename T>
struct Classify<std::optional<T>> {
  static TypeDescription Make() {
    TypeDescription d = pointerTo<T>();
    d.get = [](const void* o) -> const void* {
      auto* p = static_cast<const std::optional<T>*>(o);
      return p->has_value() ? &**p : nullptr;
    };
    d.emplace = [](void* o) -> void* { return &static_cast<std::optional<T>*>(o)->emplace(); };
    d.reset = [](void* o) { static_cast<std::optional<T>*>(o)->reset(); };
    return d;
  }
};

template <typename P, typename T>
TypeDescription smartPointer() {
  TypeDescription d = pointerTo<T>();
  d.get = [](const void* o) -> const void* { return static_cast<const P*>(o)->get(); };
  if constexpr (std::is_default_constructible_v<T>) {
    d.emplace = [](void* o) -> void* {
      auto* p = static_cast<P*>(o);
      *p = P(new T());
      return p->get();
    };
  }
  d.reset = [](void* o) { static_cast<P*>(o)->reset(); };
  return d;
}

template <typename T>
struct Classify<std::unique_ptr<T>> {
  static TypeDescription Make() { return smartPointer<std::unique_ptr<T>, T>(); }
};
template <typename T>
struct Classify<std::shared_ptr<T>> {
  static TypeDescription Make() { return smartPointer<std::shared_ptr<T>, T>(); }
};
template <typename T>
struct Classify<T*> {
  static TypeDescription Make() {
    TypeDescription d = pointerTo<T>();
    d.get = [](const void* o) -> const void* { return *static_cast<T* const*>(o); };
    d.reset = [](void* o) { *static_cast<T**>(o) = nullptr; };
    return d;
  }
};

template <typename T, typename A>
struct Classify<std::vector<T, A>> {
  using V = std::vector<T, A>;
  static TypeDescription Make() {
    TypeDescription d;
    d.kind = TypeKind::List;
    d.elem = &TypeOf<T>;
    d.size = [](const void* o) { return static_cast<const V*>(o)->size(); };
    if constexpr (!std::is_same_v<T, bool>) {
      d.at = [](const void* o, std::size_t i) -> const void* { return &(*static_cast<const V*>(o))[i]; };
      d.append = [](void* o) -> void* { return &static_cast<V*>(o)->emplace_back(); };
      d.reserve = [](void* o, std::size_t n) { static_cast<V*>(o)->reserve(n); };
    }
    d.clear = [](void* o) { static_cast<V*>(o)->clear(); };
    return d;
  }
};

template <typename T, std::size_t N>
struct Classify<std::array<T, N>> {
  static TypeDescription Make() {
    TypeDescription d;
    d.kind = TypeKind::Array;
    d.elem = &TypeOf<T>;
    return d;
  }
};

template <typename K, typename V, typename... R>
struct Classify<std::map<K, V, R...>> {
  static TypeDescription Make() {
    TypeDescription d;
    d.kind = TypeKind::Map;
    d.elem = &TypeOf<V>;
    return d;
  }
};
template <typename K, typename V, typename... R>
struct Classify<std::unordered_map<K, V, R...>> {
  static TypeDescription Make() { return Classify<std::map<K, V>>::Make(); }
};

template <typename F>
struct Classify<std::function<F>> {
  static TypeDescription Make() {
    TypeDescription d;
    d.kind = TypeKind::Func;
    return d;
  }
};

template <typename M>
struct MemberTraits;
template <typename C, typename F>
struct MemberTraits<F C::*> {
  using Class = C;
  using Field = F;
};

}  // namespace describe_detail

// The description of a C++ type, made once per type.
template <typename T>
const TypeDescription* TypeOf() {
  static const TypeDescription d = describe_detail::Classify<std::remove_cv_t<T>>::Make();
  return &d;
}

// One row of a record type's field table: the member, its declared name and its json tag.
template <auto Member>
FieldDescription DescribeField(std::string_view name,
                               std::optional<std::string_view> jsonTag = std::nullopt) {
  using Traits = describe_detail::MemberTraits<decltype(Member)>;
  using C = typename Traits::Class;
  FieldDescription f;
  f.name = name;
  f.jsonTag = jsonTag;
  f.type = TypeOf<typename Traits::Field>();
  f.access = [](void* record) -> void* { return &(static_cast<C*>(record)->*Member); };
  return f;
}

template <typename T>
RecordDescription DescribeRecord(std::string_view name, std::vector<FieldDescription> fields) {
  return RecordDescription{name, std::move(fields)};
}

// The schema of a record type, from its description: one field per declared field, in order,
// named by the json tag's text before its first comma when there is a tag, else by the declared
// name. After looking through one level of optional reference: 16- to 64-bit whole numbers are
// FieldTypeInteger; records are FieldTypeNested with their own schema; lists are
// FieldTypeNested with the element record's schema, or a one-field schema `val` that is
// FieldTypeInteger for signed whole-number elements and FieldTypeString for any other element;
// everything else (8-bit numbers included) is FieldTypeString. BaseType and Source stay empty.
DataDefinition ReflectDefinition(const RecordDescription& desc);

// Only the record's type counts, never its contents.
template <DescribedRecord T>
DataDefinition ReflectDefinition(const T&) {
  return ReflectDefinition(T::Describe());
}

}  // namespace tally::pipeline
