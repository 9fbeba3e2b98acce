/*
 * Exercises the record value layer: FieldValue, a 16-byte tagged value that is absent, text,
 * integer, list of records or nested record; ValueList, which keeps a row's cells packed in one
 * shared block built by PackedRowBuilder and detaches on write; and DataRecord, which pairs a
 * shared schema with a ValueList. Schema and Row build the inputs. The tests cover copy sharing,
 * fitting values to a schema, union, typed access errors, conversion to RecordMap and
 * position-based readers built by BuildRecordGetter.
 */
#include "pipeline/data_record.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tally::pipeline {
namespace {

// Returned as a shared pointer because DataRecord holds its schema that way, and several tests
// compare schema pointers for identity.
DefinitionPtr Schema(std::string source, std::vector<std::pair<std::string, FieldType>> fields) {
  auto d = std::make_shared<DataDefinition>();
  d->Source = std::move(source);
  for (auto& [n, t] : fields) d->Fields.push_back(FieldDefinition{n, t, nullptr});
  return d;
}

// Every cell goes in as text, and Build packs the whole row into one ValueList.
ValueList Row(std::vector<std::string> cells) {
  PackedRowBuilder b;
  for (auto& c : cells) b.Add(c);
  return b.Build();
}

// An accessor of the wrong kind throws std::logic_error. Empty text is still Text, not Absent.
// Copies share list storage, so both list addresses match. Equality needs the same kind, so Text
// "1" differs from Int 1.
TEST(FieldValue, KindsAreDistinctAndSmall) {
  static_assert(sizeof(FieldValue) == 16);
  FieldValue absent;
  FieldValue text = FieldValue::Text("héllo");
  FieldValue empty = FieldValue::Text("");
  FieldValue num = FieldValue::Int(-7);
  FieldValue list = FieldValue::List({DataRecord()});
  FieldValue nested = FieldValue::Nested(DataRecord());
  EXPECT_EQ(absent.Kind(), ValueKind::Absent);
  EXPECT_EQ(text.AsText(), "héllo");
  EXPECT_EQ(empty.Kind(), ValueKind::Text);  // empty text is not absent
  EXPECT_EQ(empty.AsText(), "");
  EXPECT_EQ(num.AsInt(), -7);
  EXPECT_EQ(list.AsList().size(), 1u);
  EXPECT_EQ(nested.Kind(), ValueKind::Record);
  EXPECT_THROW((void)num.AsText(), std::logic_error);
  EXPECT_THROW((void)text.AsInt(), std::logic_error);
  EXPECT_THROW((void)absent.AsList(), std::logic_error);

  FieldValue copy = list;  // shares the list
  EXPECT_EQ(&copy.AsList(), &list.AsList());
  EXPECT_TRUE(copy == list);
  EXPECT_TRUE(FieldValue::Text("a") == FieldValue::Text("a"));
  EXPECT_FALSE(FieldValue::Text("1") == FieldValue::Int(1));
}

// Cell lengths 0, 10, 300 and 70000 push the row size past each offset width. The empty cell and
// the multibyte tail must still read back exactly, and index size() must throw.
TEST(PackedRow, HoldsCellsOfEverySizeInOneBlock) {
  // Offsets are stored in 1, 2 or 4 bytes depending on the row's size.
  for (std::size_t big : {0u, 10u, 300u, 70000u}) {
    SCOPED_TRACE(big);
    std::vector<std::string> cells = {"2", "", std::string(big, 'x'), "tail é"};
    ValueList v = Row(cells);
    ASSERT_EQ(v.size(), cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
      EXPECT_EQ(v.KindAt(i), ValueKind::Text);
      EXPECT_EQ(*v.TextAt(i), cells[i]);
      EXPECT_EQ(v.At(i).AsText(), cells[i]);
    }
    EXPECT_THROW((void)v.At(cells.size()), std::out_of_range);
  }
  // AddDecimal stores the integer as its decimal text. AddCleaned removes the bytes between 'a'
  // and 'b' here, as the expected "ab" shows.
  PackedRowBuilder b;
  b.AddDecimal(-42);
  b.AddCleaned("a\xff\xef\xbf\xbd" "b");
  ValueList v = b.Build();
  EXPECT_EQ(*v.TextAt(0), "-42");
  EXPECT_EQ(*v.TextAt(1), "ab");
  EXPECT_EQ(b.size(), 0u);  // Build leaves the builder ready for the next row
}

// Text is 6 bytes plus ten 8-byte cells, 86 in all, so the footprint may be at most 86 + 16 + 11 =
// 113 bytes. Adding sizeof(DataRecord) must stay below 200.
TEST(PackedRow, AHundredByteRowStaysWellUnder200Bytes) {
  std::vector<std::string> cells = {"123456"};
  for (int i = 0; i < 10; ++i) cells.push_back("cell-" + std::to_string(i) + "xx");
  ValueList v = Row(cells);
  std::size_t text = 0;
  for (auto& c : cells) text += c.size();
  EXPECT_LE(v.FootprintBytes(), text + 16 + cells.size());
  EXPECT_LT(v.FootprintBytes() + sizeof(DataRecord), 200u);
}

// A copy shares the block until Set detaches it. Cells it did not change are still read from the
// shared block. PushBack and Resize on a third copy do not reach the second, Resize pads with
// absent values, and TextAt on an integer throws.
TEST(ValueList, ChangesNeverReachOtherHolders) {
  ValueList original = Row({"a", "b", "c"});
  ValueList copy = original;
  EXPECT_TRUE(copy.SharesWith(original));
  copy.Set(1, FieldValue::Int(5));
  EXPECT_FALSE(copy.SharesWith(original));
  EXPECT_EQ(*original.TextAt(1), "b");
  EXPECT_EQ(copy.At(1).AsInt(), 5);
  EXPECT_EQ(*copy.TextAt(0), "a");  // still a view into the shared row

  ValueList third = copy;
  third.PushBack(FieldValue::Text("d"));
  third.Resize(6);
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_EQ(third.size(), 6u);
  EXPECT_EQ(third.TextAt(5), std::nullopt);
  EXPECT_THROW(third.Set(6, FieldValue()), std::out_of_range);
  EXPECT_THROW((void)third.TextAt(1), std::logic_error);  // an integer is not text

  // The row block lives as long as any view into it.
  FieldValue kept;
  {
    // The FieldValue taken from temp keeps the block alive after temp is destroyed.
    ValueList temp = Row({"long enough to notice a dangling view"});
    kept = temp.At(0);
  }
  EXPECT_EQ(kept.AsText(), "long enough to notice a dangling view");
}

// Each thread copies its own capture on every iteration and writes to the copy, so the shared
// block's holders change concurrently. A mismatch calls std::abort inside the thread, and the
// original must still read "x" afterwards.
TEST(ValueList, SharedRowsSurviveConcurrentReadersAndWriters) {
  ValueList shared = Row({"x", "y"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([shared, t]() mutable {
      for (int i = 0; i < 2000; ++i) {
        ValueList mine = shared;
        mine.Set(0, FieldValue::Int(t));
        FieldValue y = mine.At(1);
        if (y.AsText() != "y" || mine.At(0).AsInt() != t) std::abort();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(*shared.TextAt(0), "x");
}

// Clone keeps the same schema pointer. Changing the clone's value leaves the original's "1" in
// place.
TEST(DataRecord, CloneSharesSchemaAndValuesUntilChanged) {
  auto schema = Schema("s", {{"a", FieldTypeString}, {"b", FieldTypeString}});
  DataRecord r(schema, Row({"1", "2"}));
  DataRecord c = r.Clone();
  EXPECT_EQ(c.Schema, schema);
  c.Values.Set(0, FieldValue::Text("changed"));
  EXPECT_EQ(*r.GetStringValue(0), "1");
  EXPECT_EQ(*c.GetStringValue(0), "changed");
}

// The schema is copied to a new pointer with the same Source, and values are padded with absent or
// cut to the field count: 1 value gives 3 slots, 2 of them absent, and 5 values give 3. The
// original keeps its own count.
TEST(DataRecord, CloneSchemaAndValuesFitsTheValuesToTheFields) {
  auto schema = Schema("s", {{"a", FieldTypeString}, {"b", FieldTypeString}, {"c", FieldTypeString}});
  struct Case {
    std::vector<std::string> values;
    std::vector<std::optional<std::string>> want;
  } cases[] = {
      {{"1"}, {"1", std::nullopt, std::nullopt}},
      {{"1", "2", "3"}, {"1", "2", "3"}},
      {{"1", "2", "3", "4", "5"}, {"1", "2", "3"}},
  };
  for (const Case& c : cases) {
    DataRecord r(schema, Row(c.values));
    DataRecord out = r.CloneSchemaAndValues();
    EXPECT_NE(out.Schema, schema);
    EXPECT_EQ(out.Schema->Source, "s");
    ASSERT_EQ(out.Values.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      auto got = out.GetStringValue(i);
      // An absent slot reads as nullopt and is compared as such.
      EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want[i]);
    }
    EXPECT_EQ(r.Values.size(), c.values.size());
  }
}

// Fields and values are concatenated in order. Both "beta" fields survive with their own types,
// and case-insensitive lookup still finds the first one at 1. The receiver is unchanged. An
// argument with fewer values than its schema has fields throws std::out_of_range.
TEST(DataRecord, UnionAppendsTheOtherRecordsFieldsAndValues) {
  auto left = Schema("l", {{"alpha", FieldTypeString}, {"beta", FieldTypeString}});
  auto right = Schema("r", {{"beta", FieldTypeInteger}, {"gamma", FieldTypeString}});
  DataRecord a(left, Row({"a1", "b1"}));
  DataRecord b(right, Row({"b2", "g2"}));
  DataRecord u = a.Union(b);
  ASSERT_EQ(u.Schema->NumFields(), 4);
  std::vector<std::string> names;
  for (auto& f : u.Schema->Fields) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "beta", "gamma"}));
  EXPECT_EQ(u.Schema->Fields[2].Type, FieldTypeInteger);
  EXPECT_EQ(u.Schema->GetFieldIndex("BETA"), 1);
  EXPECT_EQ(*u.GetStringValue(2), "b2");
  EXPECT_EQ(*u.GetStringValue(3), "g2");
  EXPECT_EQ(a.Schema->NumFields(), 2);
  EXPECT_EQ(a.Values.size(), 2u);

  DataRecord shortRecord(right, Row({"only one"}));
  EXPECT_THROW((void)a.Union(shortRecord), std::out_of_range);
}

// Absent gives nullopt, a list throws std::logic_error, and a position past the values throws
// std::out_of_range.
TEST(DataRecord, GetStringValueRejectsOtherKindsAndPositions) {
  auto schema = Schema("s", {{"a", FieldTypeString}, {"b", FieldTypeNested}});
  DataRecord r(schema, ValueList{FieldValue(), FieldValue::List({})});
  EXPECT_EQ(r.GetStringValue(0), std::nullopt);
  EXPECT_THROW((void)r.GetStringValue(1), std::logic_error);
  EXPECT_THROW((void)r.GetStringValue(2), std::out_of_range);
}

// Six fields give four keys. The second "name" overwrites the first, an absent string field stays
// as an absent value, and the absent nested "none" is left out. A list of records becomes a list
// of maps and a nested record becomes one map. A record shorter than its schema throws.
TEST(DataRecord, ToMapNestsRecordsAndListsAndSkipsAbsentNestedSlots) {
  auto child = Schema("c", {{"x", FieldTypeString}});
  auto schema = std::make_shared<DataDefinition>();
  schema->Fields = {
      {"name", FieldTypeString, nullptr},   {"missing", FieldTypeString, nullptr},
      {"kids", FieldTypeNested, child},     {"one", FieldTypeNested, child},
      {"none", FieldTypeNested, child},     {"name", FieldTypeString, nullptr},
  };
  DataRecord k1(child, Row({"k1"}));
  DataRecord k2(child, Row({"k2"}));
  DataRecord r(schema, ValueList{FieldValue::Text("first"), FieldValue(),
                                 FieldValue::List({k1, k2}), FieldValue::Nested(k1), FieldValue(),
                                 FieldValue::Text("second")});
  RecordMap m = r.ToMap();
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m.at("name").value.AsText(), "second");  // a later field overwrites
  EXPECT_TRUE(m.at("missing").value.IsAbsent());
  EXPECT_EQ(m.count("none"), 0u);
  ASSERT_EQ(m.at("kids").kind, MapValue::Kind::List);
  ASSERT_EQ(m.at("kids").list.size(), 2u);
  EXPECT_EQ(m.at("kids").list[1].at("x").value.AsText(), "k2");
  ASSERT_EQ(m.at("one").kind, MapValue::Kind::Map);
  EXPECT_EQ(m.at("one").map->at("x").value.AsText(), "k1");

  DataRecord shortRecord(schema, Row({"only"}));
  EXPECT_THROW((void)shortRecord.ToMap(), std::out_of_range);
}

// Names resolve once, ignoring case and taking the first match, so "ID" maps to 1 and not to "id"
// at 3. Positions follow the request order. GetStrings reads those positions and throws when a
// record is too short for position 2.
TEST(RecordGetter, ReadsTextsAtPrecomputedPositions) {
  auto schema = Schema("s.csv", {{"csvrow", FieldTypeInteger}, {"ID", FieldTypeString},
                                 {"Name", FieldTypeString}, {"id", FieldTypeString}});
  auto getter = BuildRecordGetter(*schema, {"name", "ID"});
  ASSERT_TRUE(getter.ok());
  EXPECT_EQ(getter->Positions(), (std::vector<int>{2, 1}));  // the first "id" wins
  DataRecord r(schema, Row({"2", "k", "n", "other"}));
  auto got = getter->GetStrings(r);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(*got[0], "n");
  EXPECT_EQ(*got[1], "k");

  auto missing = BuildRecordGetter(*schema, {"ID", "nope"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "field not found: nope");

  DataRecord shortRecord(schema, Row({"2", "k"}));
  EXPECT_THROW((void)getter->GetStrings(shortRecord), std::out_of_range);
}

}  // namespace
}  // namespace tally::pipeline
