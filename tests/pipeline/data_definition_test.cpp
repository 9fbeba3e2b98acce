/*
 * Exercises DataDefinition's case-insensitive field lookup, selection by name lists with their
 * error messages, lookup of a field's index by address, and deep versus shared copying of nested
 * sub-definitions. It also covers building definitions from name/type sequences and reflecting
 * definitions from record types described through RecordDescription. Most tests start from Def, a
 * flat definition whose duplicate names differ only in case, so that "first match wins" can be
 * observed. The last test drives the type-erased accessors that a described record exposes for
 * filling its members.
 */
#include "pipeline/data_definition.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/record_description.h"

namespace tally::pipeline {
namespace {

// Every field gets FieldTypeString and no sub-definition. Names keep their given order and
// duplicates are kept, which the first-match lookups below depend on.
DataDefinition Def(std::string source, std::vector<std::string> names) {
  DataDefinition d;
  d.Source = std::move(source);
  for (auto& n : names) d.Fields.push_back(FieldDefinition{n, FieldTypeString, nullptr});
  return d;
}

// "Straße" must not equal "STRASSE" because simple folding maps one character to one, so the sharp
// s cannot grow into two letters. The "\xff" cases show that bytes which are not valid UTF-8 are
// compared as they are, while letters beside them still fold.
TEST(EqualFold, MatchesUnderUnicodeSimpleFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"MachineID", "MACHINEID", true},
      {"MachineID", "machineid", true},
      {"MachineID", "MachineI", false},
      {"", "", true},
      {"Straße", "STRASSE", false},  // simple folding maps one character to one
      {"ÄRGER", "ärger", true},
      {"ΣΊΣΥΦΟΣ", "σίσυφος", true},
      {"\u212A", "k", true},  // KELVIN SIGN folds to k
      {"ſ", "S", true},       // LONG S folds to s
      {"a\xff", "A\xff", true},
      {"a\xff", "a\xfe", false},
  };
  // Each pair is checked in both orders, so EqualFold must be symmetric.
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
  // FoldCase lowers non-ASCII letters as well as ASCII ones.
  EXPECT_EQ(FoldCase("MachineÄ"), "machineä");
}

TEST(DataDefinition, LookupsTakeTheFirstMatchIgnoringCase) {
  // "MachineID" sits at 1 and "machineid" at 3, so every lookup of that name must answer index 1.
  DataDefinition d = Def("x.csv", {"csvrow", "MachineID", "Name", "machineid"});
  EXPECT_EQ(d.NumFields(), 4);
  EXPECT_EQ(d.GetFieldIndex("MACHINEID"), 1);
  EXPECT_EQ(d.GetFieldIndex("nope"), -1);
  ASSERT_TRUE(d.GetField("machineID"));
  EXPECT_EQ(d.GetField("machineID")->Name, "MachineID");
  EXPECT_FALSE(d.GetField("nope"));
  // FindIndex returns an expected-like result; on a miss its error text is matched exactly.
  EXPECT_EQ(*d.FindIndex("name"), 2);
  EXPECT_EQ(d.FindIndex("gamma").error().Message(),
            "failed to find field 'gamma' in the given definition");

  // Results follow the request order and repeat a field that is asked for twice. They are pointers
  // into d.Fields, so they stay valid only while Fields is not reallocated.
  auto sel = d.SelectFields({"name", "MACHINEID", "name"});
  ASSERT_TRUE(sel.ok());
  ASSERT_EQ(sel->size(), 3u);
  EXPECT_EQ((*sel)[0], &d.Fields[2]);
  EXPECT_EQ((*sel)[1], &d.Fields[1]);
  EXPECT_EQ((*sel)[2], &d.Fields[2]);

  // positions and fields are parallel. "machineid" resolves to 1, the first match, and not to 3.
  auto withIx = d.SelectFieldWithIndex({"machineid", "csvrow"});
  ASSERT_TRUE(withIx.ok());
  EXPECT_EQ(withIx->positions, (std::vector<int>{1, 0}));
  EXPECT_EQ(withIx->fields[0], &d.Fields[1]);
}

// SelectFields reports only the first missing name ("beta"), so "gamma" never reaches the message.
// FindFields drops missing names and returns only the hits.
TEST(DataDefinition, SelectFailsAtTheFirstMissingNameWhileFindSkipsIt) {
  DataDefinition d = Def("src.csv", {"alpha"});
  auto sel = d.SelectFields({"alpha", "beta", "gamma"});
  ASSERT_FALSE(sel.ok());
  EXPECT_EQ(sel.error().Message(), "the field 'beta' was not found in the source 'src.csv'");
  EXPECT_EQ(d.SelectFieldWithIndex({"beta"}).error().Message(),
            "the field 'beta' was not found in the source 'src.csv'");
  auto found = d.FindFields({"alpha", "beta"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], &d.Fields[0]);
}

// GetField returns a copy by value, so the copy's address is not in Fields and GetIndex, which
// compares addresses, fails. A pointer from SelectFields points into Fields and yields 1.
TEST(DataDefinition, GetIndexGoesByIdentityNotName) {
  DataDefinition d = Def("s", {"alpha", "beta"});
  std::optional<FieldDefinition> copy = d.GetField("beta");
  EXPECT_EQ(d.GetIndex(&*copy).error().Message(),
            "could not find the field definition in the data definition");
  auto sel = d.SelectFields({"beta"});
  EXPECT_EQ(*d.GetIndex((*sel)[0]), 1);
}

// Clone and FieldDefinition::Clone give a nested field a new SubDefinition with the same content.
// GetField keeps the same pointer, and ExtendIx appends a deep copy.
TEST(DataDefinition, CopiesAreDeepExceptWhereSharingIsPromised) {
  auto sub = std::make_shared<DataDefinition>(Def("child", {"x"}));
  DataDefinition d = Def("parent", {"id"});
  d.BaseType = "base";
  d.Fields.push_back(FieldDefinition{"kids", FieldTypeNested, sub});

  DataDefinition clone = d.Clone();
  EXPECT_EQ(clone.BaseType, "base");
  EXPECT_EQ(clone.Source, "parent");
  ASSERT_TRUE(clone.Fields[1].SubDefinition);
  EXPECT_NE(clone.Fields[1].SubDefinition, sub);
  EXPECT_EQ(clone.Fields[1].SubDefinition->Fields[0].Name, "x");

  EXPECT_EQ(d.GetField("kids")->SubDefinition, sub);  // GetField shares
  EXPECT_NE(d.Fields[1].Clone().SubDefinition, sub);

  DataDefinition ext;
  // ExtendIx returns the index of the appended field: 0 on the empty definition, then 1.
  EXPECT_EQ(ext.ExtendIx(d.Fields[1]), 0);
  EXPECT_EQ(ext.ExtendIx(d.Fields[0]), 1);
  EXPECT_NE(ext.Fields[0].SubDefinition, sub);  // Extend deep-copies

  EXPECT_EQ(CloneDefinition(nullptr), nullptr);
}

// "B" finds "b" ignoring case. The result is a modified clone in which the replacement's
// SubDefinition pointer is kept as is. The receiver keeps "b" and its two fields, even when the
// name is missing and an error is returned.
TEST(DataDefinition, WithSubstitudeFieldReplacesACloneAndLeavesTheReceiver) {
  auto sub = std::make_shared<DataDefinition>(Def("child", {"x"}));
  DataDefinition d = Def("s.csv", {"a", "b"});
  FieldDefinition replacement{"B2", FieldTypeNested, sub};
  auto out = d.WithSubstitudeField("B", replacement);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->Fields[1].Name, "B2");
  EXPECT_EQ(out->Fields[1].SubDefinition, sub);  // shared, not copied
  EXPECT_EQ(d.Fields[1].Name, "b");

  auto missing = d.WithSubstitudeField("zzz", replacement);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "field 'zzz' was not found in Source 's.csv' for substitution");
  EXPECT_EQ(d.NumFields(), 2);
}

// The argument is a flat sequence in which each name may be followed by its type. A trailing name
// with no type ("beta") becomes FieldTypeInteger. A type with no name before it, or a name
// followed by another name, throws std::invalid_argument.
TEST(CreateDefinition, BuildsOneFieldPerPair) {
  DataDefinition none = CreateDefinition(nullptr, {std::string("alpha"), FieldTypeString,
                                                   std::string("beta")});
  ASSERT_EQ(none.NumFields(), 2);
  EXPECT_EQ(none.Fields[0].Name, "alpha");
  EXPECT_EQ(none.Fields[0].Type, FieldTypeString);
  EXPECT_EQ(none.Fields[1].Name, "beta");
  EXPECT_EQ(none.Fields[1].Type, FieldTypeInteger);
  EXPECT_EQ(none.BaseType, "");
  EXPECT_EQ(none.Source, "");

  // With a base, only Source and BaseType are taken over; its "ignored" field is not. A nested
  // field made here has no sub-definition.
  DataDefinition base = Def("b.csv", {"ignored"});
  base.BaseType = "kind";
  DataDefinition lent = CreateDefinition(&base, {std::string("k"), FieldTypeNested});
  EXPECT_EQ(lent.Source, "b.csv");
  EXPECT_EQ(lent.BaseType, "kind");
  ASSERT_EQ(lent.NumFields(), 1);
  EXPECT_EQ(lent.Fields[0].SubDefinition, nullptr);

  EXPECT_THROW(CreateDefinition(nullptr, {FieldTypeString, FieldTypeString}), std::invalid_argument);
  EXPECT_THROW(CreateDefinition(nullptr, {std::string("a"), std::string("b")}),
               std::invalid_argument);
}

// ---- ReflectDefinition over described record types ----

struct Leaf {
  // The tag "host_id,omitempty" gives the reflected name, which is the part before the comma.
  std::optional<std::string> Host;
  static const RecordDescription& Describe() {
    static const RecordDescription d =
        DescribeRecord<Leaf>("Leaf", {DescribeField<&Leaf::Host>("Host", "host_id,omitempty")});
    return d;
  }
};

// One member per reflection rule: integer widths, optionals, containers, record types, and tags
// that rename, blank or mark a field.
struct Everything {
  std::string MachineID;
  std::int32_t I32 = 0;
  std::uint32_t U32 = 0;
  std::int16_t I16 = 0;
  std::int64_t I64 = 0;
  std::uint8_t U8 = 0;
  std::int8_t I8 = 0;
  std::optional<std::int64_t> OptI64;
  std::optional<std::optional<std::int64_t>> OptOptI64;
  bool Flag = false;
  double Ratio = 0;
  std::vector<std::string> Texts;
  std::vector<std::int32_t> Ints;
  std::vector<std::uint32_t> Uints;
  std::vector<std::optional<std::int64_t>> OptInts;
  std::vector<Leaf> Leaves;
  std::optional<std::vector<std::string>> MaybeTexts;
  Leaf Embedded;
  std::unique_ptr<Leaf> OptLeaf;
  std::map<std::string, int> Tags;
  std::array<int, 3> Fixed{};
  std::string Hidden;
  std::string Dash;
  std::string Plain;

  // A function-local static builds the description once and keeps the returned reference valid for
  // the whole run.
  static const RecordDescription& Describe() {
    using E = Everything;
    static const RecordDescription d = DescribeRecord<E>(
        "Everything",
        {
            DescribeField<&E::MachineID>("MachineID"),
            DescribeField<&E::I32>("I32"),
            DescribeField<&E::U32>("U32"),
            DescribeField<&E::I16>("I16"),
            DescribeField<&E::I64>("I64", "i64"),
            DescribeField<&E::U8>("U8"),
            DescribeField<&E::I8>("I8"),
            DescribeField<&E::OptI64>("OptI64"),
            DescribeField<&E::OptOptI64>("OptOptI64"),
            DescribeField<&E::Flag>("Flag"),
            DescribeField<&E::Ratio>("Ratio"),
            DescribeField<&E::Texts>("Texts"),
            DescribeField<&E::Ints>("Ints"),
            DescribeField<&E::Uints>("Uints"),
            DescribeField<&E::OptInts>("OptInts"),
            DescribeField<&E::Leaves>("Leaves"),
            DescribeField<&E::MaybeTexts>("MaybeTexts"),
            DescribeField<&E::Embedded>("Leaf"),  // embedded: named after its type
            DescribeField<&E::OptLeaf>("OptLeaf"),
            DescribeField<&E::Tags>("Tags"),
            DescribeField<&E::Fixed>("Fixed"),
            DescribeField<&E::Hidden>("Hidden", ",omitempty"),
            DescribeField<&E::Dash>("Dash", "-"),
            DescribeField<&E::Plain>("Plain", "plain_name,omitempty,string"),
        });
    return d;
  }
};

// Expected mapping: 16-, 32- and 64-bit integers and a single optional int64 become Integer. 8-bit
// integers, bool, double, a doubly optional int64, map and array become String. A vector, or an
// optional vector, becomes Nested with one "val" field typed by its element (uint32 elements give
// String). A record type becomes Nested with the record's own fields. Tag names are used when
// given, ",omitempty" yields an empty name and "-" stays literal.
TEST(ReflectDefinition, FollowsTheTypeRules) {
  Everything e;
  DataDefinition d = ReflectDefinition(e);
  EXPECT_EQ(d.BaseType, "");
  EXPECT_EQ(d.Source, "");
  struct Want {
    const char* name;
    FieldType type;
    // Left empty for record-typed fields, whose sub-definition is Leaf's rather than a "val"
    // wrapper.
    std::optional<FieldType> val;  // element type of a `val` sub-definition
  } want[] = {
      {"MachineID", FieldTypeString, {}},  {"I32", FieldTypeInteger, {}},
      {"U32", FieldTypeInteger, {}},       {"I16", FieldTypeInteger, {}},
      {"i64", FieldTypeInteger, {}},       {"U8", FieldTypeString, {}},
      {"I8", FieldTypeString, {}},         {"OptI64", FieldTypeInteger, {}},
      {"OptOptI64", FieldTypeString, {}},  {"Flag", FieldTypeString, {}},
      {"Ratio", FieldTypeString, {}},      {"Texts", FieldTypeNested, FieldTypeString},
      {"Ints", FieldTypeNested, FieldTypeInteger}, {"Uints", FieldTypeNested, FieldTypeString},
      {"OptInts", FieldTypeNested, FieldTypeInteger}, {"Leaves", FieldTypeNested, {}},
      {"MaybeTexts", FieldTypeNested, FieldTypeString}, {"Leaf", FieldTypeNested, {}},
      {"OptLeaf", FieldTypeNested, {}},    {"Tags", FieldTypeString, {}},
      {"Fixed", FieldTypeString, {}},      {"", FieldTypeString, {}},
      {"-", FieldTypeString, {}},          {"plain_name", FieldTypeString, {}},
  };
  ASSERT_EQ(d.Fields.size(), std::size(want));
  for (std::size_t i = 0; i < d.Fields.size(); ++i) {
    const FieldDefinition& f = d.Fields[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(f.Name, want[i].name);
    EXPECT_EQ(f.Type, want[i].type);
    // Only nested fields may carry a sub-definition.
    if (f.Type != FieldTypeNested) {
      EXPECT_EQ(f.SubDefinition, nullptr);
    } else if (want[i].val) {
      ASSERT_TRUE(f.SubDefinition);
      ASSERT_EQ(f.SubDefinition->Fields.size(), 1u);
      EXPECT_EQ(f.SubDefinition->Fields[0].Name, "val");
      EXPECT_EQ(f.SubDefinition->Fields[0].Type, *want[i].val);
    } else {
      // vector<Leaf>, Leaf and unique_ptr<Leaf> all reflect Leaf, whose only field is the
      // tag-named "host_id" of type String.
      ASSERT_TRUE(f.SubDefinition);
      ASSERT_EQ(f.SubDefinition->Fields.size(), 1u);
      EXPECT_EQ(f.SubDefinition->Fields[0].Name, "host_id");
      EXPECT_EQ(f.SubDefinition->Fields[0].Type, FieldTypeString);
    }
  }
  // Every stored sub-definition is its own copy.
  EXPECT_NE(d.Fields[15].SubDefinition, d.Fields[17].SubDefinition);
}

// A FieldDescription's access gives a mutable pointer to the member inside a record. The type's
// emplace, get, reset, append and size then work on that pointer without knowing the concrete C++
// type.
TEST(RecordDescription, GivesSettersWhatTheyNeed) {
  Everything e;
  const RecordDescription& desc = Everything::Describe();
  const FieldDescription* opt = desc.Find("OptI64");
  ASSERT_NE(opt, nullptr);
  ASSERT_EQ(opt->type->kind, TypeKind::Pointer);
  // emplace fills the optional and returns the address of its payload, so writing 42 through it
  // sets e.OptI64.
  void* slot = opt->type->emplace(opt->access(&e));
  *static_cast<std::int64_t*>(slot) = 42;
  EXPECT_EQ(e.OptI64, 42);
  EXPECT_NE(opt->type->get(opt->Get(&e)), nullptr);
  // reset empties the optional again.
  opt->type->reset(opt->access(&e));
  EXPECT_FALSE(e.OptI64);

  const FieldDescription* leaves = desc.Find("Leaves");
  ASSERT_EQ(leaves->type->kind, TypeKind::List);
  // append pushes a default Leaf and returns its address. elem()->record() then gives Leaf's
  // description, so its fields can be set through the same accessors.
  void* leaf = leaves->type->append(leaves->access(&e));
  const RecordDescription& leafDesc = leaves->type->elem()->record();
  const FieldDescription* host = leafDesc.Find("Host");
  *static_cast<std::string*>(host->type->emplace(host->access(leaf))) = "h1";
  ASSERT_EQ(e.Leaves.size(), 1u);
  EXPECT_EQ(e.Leaves[0].Host, "h1");
  EXPECT_EQ(leaves->type->size(leaves->Get(&e)), 1u);

  const FieldDescription* optLeaf = desc.Find("OptLeaf");
  // For unique_ptr<Leaf> emplace is present and allocates the pointee, leaving e.OptLeaf non-null.
  ASSERT_NE(optLeaf->type->emplace, nullptr);
  optLeaf->type->emplace(optLeaf->access(&e));
  EXPECT_TRUE(e.OptLeaf);
  EXPECT_EQ(desc.Find("missing"), nullptr);
}

}  // namespace
}  // namespace tally::pipeline
