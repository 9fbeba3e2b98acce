/*
 * Checks how sort keys are built and compared. sortKeyGen turns a record's chosen fields into a
 * byte string: integers as eight big-endian bytes, strings lower-cased and ended by a zero byte.
 * Plain unsigned byte comparison of these strings then orders records. sortContainer pairs such a
 * key with the record's values, and compares, sorts and marshals to and from a compact binary
 * form. isKeySequenceValid checks that requested keys follow a stream's sort keys in order, and
 * sortedRangesMerger walks several separately sorted stretches of one array as one sorted
 * sequence.
 */
#include "transform/sort_key.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_util.h"

namespace tally::transform {
namespace {

using namespace testutil;                   // NOLINT
using namespace std::string_literals;       // NOLINT
using namespace std::string_view_literals;  // NOLINT
using pipeline::FieldTypeDateTime;
using pipeline::FieldTypeInteger;
using pipeline::FieldTypeNested;
using pipeline::FieldTypeString;
using pipeline::ValueKind;

// Renders a key as lowercase hex through sortContainer::String, which prints only the key.
std::string Hex(std::string_view s) {
  sortContainer c;
  c.SortValues = std::string(s);
  return c.String();
}

// SelectFields resolves names to the schema's own field definitions, which createSortKeyGen
// requires; a failure is recorded as a test failure.
sortKeyGen Gen(const DefinitionPtr& schema, std::vector<std::string> names) {
  auto fields = schema->SelectFields(names);
  EXPECT_TRUE(fields.ok());
  auto gen = createSortKeyGen(schema, *fields);
  EXPECT_TRUE(gen.ok()) << gen.error().Message();
  return std::move(gen.value());
}

// Returns an empty key after recording a failure, so one bad case does not stop the rest.
std::string KeyOf(const sortKeyGen& gen, const DataRecord& r) {
  auto k = gen.GetSortKey(r);
  EXPECT_TRUE(k.ok()) << k.error().Message();
  return k.ok() ? *k : "";
}

TEST(SortKey, IntegerPartsAreBigEndianTwosComplement) {
  auto schema = MakeSchema("x.csv", {{"n", FieldTypeInteger}});
  sortKeyGen gen = Gen(schema, {"n"});
  // Leading zeros and a plus sign parse away, -0 equals 0, and the int64 extremes fill the range
  // exactly.
  struct Case {
    const char* text;
    const char* hex;
  } cases[] = {
      {"5", "0000000000000005"},
      {"007", "0000000000000007"},
      {"+7", "0000000000000007"},
      {"-1", "ffffffffffffffff"},
      {"-2", "fffffffffffffffe"},
      {"9223372036854775807", "7fffffffffffffff"},
      {"-9223372036854775808", "8000000000000000"},
      {"-0", "0000000000000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(KeyOf(gen, Rec(schema, {c.text}))), c.hex) << c.text;
  }
  // Unsigned byte order: negatives after every non-negative number, and in order among
  // themselves.
  auto key = [&](const char* t) { return KeyOf(gen, Rec(schema, {t})); };
  // In bytes, 5 starts with 00 and -1 with ff. 9 and 10 compare correctly because every integer
  // takes the same eight bytes.
  EXPECT_LT(key("5"), key("-1"));
  EXPECT_LT(key("-2"), key("-1"));
  EXPECT_LT(key("9"), key("10"));
}

TEST(SortKey, IntegerTextsThatAreNotDecimalNumbersFailWithTheParsersError) {
  auto schema = MakeSchema("x.csv", {{"csvrow", FieldTypeInteger}});
  sortKeyGen gen = Gen(schema, {"csvrow"});
  // Only an optional sign followed by decimal digits parses. Blanks, a decimal point, a 0x prefix
  // or separators fail, and one past either int64 end is out of range; each message quotes the
  // input text.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {" 7", R"(strconv.ParseInt: parsing " 7": invalid syntax)"},
      {"7 ", R"(strconv.ParseInt: parsing "7 ": invalid syntax)"},
      {"7.0", R"(strconv.ParseInt: parsing "7.0": invalid syntax)"},
      {"+", R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {"0x10", R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"1_000", R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"9223372036854775808",
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809",
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
  };
  for (const Case& c : cases) {
    auto k = gen.GetSortKey(Rec(schema, {c.text}));
    ASSERT_FALSE(k.ok()) << c.text;
    EXPECT_EQ(k.error().Message(), c.message);
  }
  // An absent integer is refused rather than given a key, and the error names the field, its type
  // and the source.
  auto absent = gen.GetSortKey(Rec(schema, {std::nullopt}));
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().Message(),
            "field 'csvrow' of type Integer should have a value in the source 'x.csv'");
}

TEST(SortKey, StringPartsAreLowercasedAndTerminated) {
  auto schema = MakeSchema("x.csv", {{"a", FieldTypeString}, {"b", FieldTypeString}});
  sortKeyGen one = Gen(schema, {"a"});
  // Each record gets a fixed second field "z", which the one-field generator ignores.
  auto key = [&](std::optional<std::string> t) { return KeyOf(one, Rec(schema, {t, "z"})); };
  EXPECT_EQ(key("ABC"), key("abc"));
  EXPECT_EQ(Hex(key("ab")), "616200");
  // "ab" sorts first because its terminator 00 is below the byte 63 of "c".
  EXPECT_LT(key("ab"), key("abc"));
  EXPECT_EQ(key(std::nullopt), std::string(1, '\0'));
  // An empty text and an absent value both give the same single zero byte.
  EXPECT_EQ(key(""), key(std::nullopt));
  // Unicode simple lower-casing, one code point at a time.
  EXPECT_EQ(key("ÄÖÜ"), key("äöü"));
  // Each code point is lower-cased on its own, so the final sigma becomes the plain σ as well.
  EXPECT_EQ(key("ΣΑΣ"), key("σασ"));
  EXPECT_EQ(key("\xC4\xB0"), "i" + std::string(1, '\0'));  // U+0130 maps to plain i

  sortKeyGen two = Gen(schema, {"a", "b"});
  // Terminators keep field boundaries. "a","bc" gives 61 00 62 63 00 and "ab","c" gives 61 62 00
  // 63 00. At the second byte 00 < 62, so the shorter first field sorts first.
  std::string abc = KeyOf(two, Rec(schema, {"a", "bc"}));
  std::string abC = KeyOf(two, Rec(schema, {"ab", "c"}));
  EXPECT_EQ(Hex(abc), "6100626300");
  EXPECT_EQ(Hex(abC), "6162006300");
  EXPECT_LT(abc, abC);
  // Keys name their fields in key order, not schema order.
  EXPECT_EQ(Hex(KeyOf(Gen(schema, {"B", "a"}), Rec(schema, {"x", "y"}))), "79007800");
}

TEST(SortKey, UnderlyingValuesAreTheRecordsOwn) {
  auto schema = MakeSchema("x.csv", {{"id", FieldTypeInteger}, {"Name", FieldTypeString}});
  // Key names match the schema regardless of case: "name" finds Name.
  sortKeyGen gen = Gen(schema, {"name", "id"});
  // Values come back in key order and untouched: "007" is not parsed and "MiXeD" is not
  // lower-cased.
  auto values = gen.GetUnderlyingKeyValues(Rec(schema, {"007", "MiXeD"}));
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].AsText(), "MiXeD");
  EXPECT_EQ(values[1].AsText(), "007");
}

TEST(SortKey, ConstructionRefusesUnsortableAndForeignFields) {
  auto nested = std::make_shared<DataDefinition>();
  auto schema = std::make_shared<DataDefinition>();
  schema->Source = "x.csv";
  // The fields are a date-time, a nested list and a sortable string.
  schema->Fields = {{"d", FieldTypeDateTime, nullptr},
                    {"kids", FieldTypeNested, nested},
                    {"id", FieldTypeString, nullptr}};
  // The second case passes a valid field first, showing that fields after the first are checked
  // too.
  struct Case {
    std::vector<const FieldDefinition*> fields;
    const char* message;
  } cases[] = {
      {{&schema->Fields[0]}, "field 'd' is invalid for sorting: Type '2' is not supported"},
      {{&schema->Fields[2], &schema->Fields[1]},
       "field 'kids' is invalid for sorting: Type '3' is not supported"},
  };
  for (const Case& c : cases) {
    auto gen = createSortKeyGen(schema, c.fields);
    ASSERT_FALSE(gen.ok());
    EXPECT_EQ(gen.error().Message(), c.message);
  }
  // A copy is not the schema's own field, even with the same name.
  std::optional<FieldDefinition> copy = schema->GetField("id");
  auto gen = createSortKeyGen(schema, {&*copy});
  ASSERT_FALSE(gen.ok());
  EXPECT_EQ(gen.error().Message(),
            "unable to create SortKeyGen: 'id' field was not resolved: could not find the field "
            "definition in the data definition");
}

TEST(SortContainer, ComparesKeysAsUnsignedBytesWithPrefixesFirst) {
  auto c = [](std::string k) { return sortContainer{std::move(k), {}}; };
  // compareSortContainer returns -1, 0 or 1, and a prefix sorts first. Bytes compare unsigned, so
  // 0x80 follows 0x7f and 0xff follows 0x01, and zero bytes inside a key compare like any other.
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"ab", "abc", -1},
      {"abc", "ab", 1},
      {"", "", 0},
      {"", "a", -1},
      {"\x7f", "\x80", -1},
      {"\xff", "\x01", 1},
      {std::string("a\0b", 3), std::string("a\0b", 3), 0},
  };
  for (const Case& t : cases) {
    EXPECT_EQ(compareSortContainer(c(t.a), c(t.b)), t.want) << Hex(t.a) << " vs " << Hex(t.b);
  }
  // Less, Swap and Get work on item indices, and Sort orders the whole array. After "c" and "a"
  // swap places, the sort still leaves "c" last.
  sortContainerArray arr;
  for (const char* k : {"c", "a", "b"}) arr.items.push_back(c(k));
  EXPECT_TRUE(arr.Less(1, 0));
  arr.Swap(0, 1);
  EXPECT_EQ(arr.Get(0).SortValues, "a");
  arr.Sort();
  EXPECT_EQ(arr.Get(2).SortValues, "c");
}

TEST(SortContainer, BinaryFormMatchesTheLayoutByteForByte) {
  sortContainer c{std::string("ab\0", 3),
                  ValueList{FieldValue::Text("x"), FieldValue(), FieldValue::Int(5)}};
  // The binary form holds the key length, the key bytes and the value count, then a tag and
  // payload for each value, as the bad-input cases below cut it apart.
  auto bin = c.MarshalBinary();
  ASSERT_TRUE(bin.ok());
  EXPECT_EQ(Hex(*bin), "06616200067302786e690a");
  EXPECT_EQ(c.String(), "616200");

  auto empty = sortContainer{}.MarshalBinary();
  ASSERT_TRUE(empty.ok());
  // An empty container encodes as a zero key length followed by a zero value count.
  EXPECT_EQ(Hex(*empty), "0000");

  // Signed varints interleave the signs, so -1 is 01 and 1 is 02. Each byte holds seven bits, low
  // bits first, with a high continuation bit, so 64 and -65 need two bytes and the int64 ends need
  // ten.
  struct Case {
    std::int64_t n;
    const char* hex;
  } varints[] = {{0, "00"},
                 {-1, "01"},
                 {1, "02"},
                 {3, "06"},
                 {63, "7e"},
                 {64, "8001"},
                 {-65, "8101"},
                 {INT64_MAX, "feffffffffffffffff01"},
                 {INT64_MIN, "ffffffffffffffffff01"}};
  for (const Case& v : varints) {
    std::string out;
    writeVarint(out, v.n);
    EXPECT_EQ(Hex(out), v.hex) << v.n;
    std::size_t pos = 0;
    auto back = readVarint(out, pos);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, v.n);
    // The reader advances pos past exactly the bytes that were written.
    EXPECT_EQ(pos, out.size());
  }
}

TEST(SortContainer, RoundTripKeepsKeyValuesAndKinds) {
  // 300 characters need a two-byte length; the last text also holds a zero byte and non-ASCII
  // characters.
  std::string big(300, 'q');
  sortContainer c{
      std::string("\x00\xff key", 6),
      ValueList{FieldValue::Text(""), FieldValue(), FieldValue::Int(INT64_MIN), FieldValue::Int(-1),
                FieldValue::Text(big), FieldValue::Text("ünï\0x"sv)}};
  auto bin = c.MarshalBinary();
  ASSERT_TRUE(bin.ok());
  sortContainer back;
  // UnmarshalBinary returns an empty error on success.
  ASSERT_FALSE(back.UnmarshalBinary(*bin));
  EXPECT_EQ(back.SortValues, c.SortValues);
  ASSERT_EQ(back.RecordValues.size(), c.RecordValues.size());
  for (std::size_t i = 0; i < c.RecordValues.size(); ++i) {
    EXPECT_EQ(back.RecordValues.KindAt(i), c.RecordValues.KindAt(i)) << i;
    // Kinds survive the round trip, so the empty text stays text and the absent value stays
    // absent.
    EXPECT_TRUE(back.RecordValues.At(i) == c.RecordValues.At(i)) << i;
  }
}

TEST(SortContainer, BadBinaryFormsFailAndKeepNothing) {
  // A well-formed encoding: key length 06, which is 3 by the varint table above, covers "ab\0",
  // followed by the value count and three tagged values.
  std::string good =
      "\x06"
      "ab" +
      std::string(1, '\0') +
      "\x06"
      "s\x02xni\x0a";
  // Counts follow the varint table. In "\x00\x02" the key is empty and 02 announces one value
  // whose tag is missing. "\x01" is a length of -1, and an unknown tag is reported by its value.
  struct Case {
    std::string data;
    const char* message;
  } cases[] = {
      {""s, "EOF"},
      {"\x06"
       "ab"s,
       "EOF"},               // key cut short
      {"\x00"s, "EOF"},      // no value count
      {"\x00\x02"s, "EOF"},  // no tag
      {"\x00\x02x"s, "unexpected signature 120"},
      {"\x00\x02\xc3\xa9"s, "unexpected signature 233"},  // a two-byte tag
      {"\x00\x02i"s, "EOF"},                              // integer missing
      {"\x00\x02s\x0a"
       "ab"s,
       "EOF"},                    // text cut short
      {"\x00\x02i\x80"s, "EOF"},  // varint cut short
      {"\x01"s, "invalid length -1"},
      {good.substr(0, good.size() - 1), "EOF"},
  };
  for (const Case& c : cases) {
    // Each decode starts from a filled container, so the test sees that a failure leaves both key
    // and values as they were.
    sortContainer keep{"old", ValueList{FieldValue::Text("v")}};
    Error err = keep.UnmarshalBinary(c.data);
    ASSERT_TRUE(err) << Hex(c.data);
    EXPECT_EQ(err.Message(), c.message) << Hex(c.data);
    EXPECT_EQ(keep.SortValues, "old");
    EXPECT_EQ(keep.RecordValues.size(), 1u);
  }
  sortContainer ok;
  EXPECT_FALSE(ok.UnmarshalBinary(good));

  // Values with no binary form.
  auto schema = MakeSchema("kid.csv", {{"id", FieldTypeString}});
  // A nested list of records has no binary form, so marshaling fails and the message counts the
  // records.
  sortContainer nested{"", ValueList{FieldValue::List({Rec(schema, {"1"}), Rec(schema, {"2"})})}};
  auto bin = nested.MarshalBinary();
  ASSERT_FALSE(bin.ok());
  EXPECT_EQ(bin.error().Message(), "type not supported: list of 2 records");
}

TEST(KeySequence, RequestedKeysMustAppearInOrder) {
  // Requested keys must appear among the base keys in the same order, not necessarily adjacent,
  // matching regardless of case. Each base key serves one requested key, so a repeated request
  // needs a repeated base key, and an empty request is valid against any base.
  struct Case {
    std::vector<std::string> base, requested;
    const char* message;  // nullptr: valid
  } cases[] = {
      {{"Id", "Name"}, {"id"}, nullptr},
      {{"a", "b", "c"}, {"a", "c"}, nullptr},
      {{"a", "b"}, {}, nullptr},
      {{}, {}, nullptr},
      {{"MachineID"}, {"machineid"}, nullptr},
      {{"Id", "Name"},
       {"name", "id"},
       "Could not find the keys in the order 'name,id' in the set 'Id,Name'"},
      {{"id"}, {"id", "name"}, "Could not find the keys in the order 'id,name' in the set 'id'"},
      {{"id"}, {"id", "id"}, "Could not find the keys in the order 'id,id' in the set 'id'"},
      {{"id", "id"}, {"id", "id"}, nullptr},
      {{}, {"x"}, "Could not find the keys in the order 'x' in the set ''"},
  };
  for (const Case& c : cases) {
    Error err = isKeySequenceValid(c.base, c.requested);
    if (c.message) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.message);
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
  }
}

TEST(SortKey, NewContainerSharesTheRecordsValues) {
  auto schema = MakeSchema("x.csv", {{"id", FieldTypeString}});
  sortKeyGen gen = Gen(schema, {"id"});
  DataRecord r = Rec(schema, {"Q"});
  // NewContainer keeps the record's value list rather than a separate one, and its key is the
  // lower-cased "q" plus its terminator.
  auto c = gen.NewContainer(r);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->RecordValues.SharesWith(r.Values));
  EXPECT_EQ(c->String(), "7100");
}

}  // namespace
}  // namespace tally::transform

namespace tally::transform {
namespace {

// Keys that tie on their first 16 bytes and differ later, duplicates across stretches, empty
// stretches: the merged walk must give every position once, in key order.
TEST(SortedRanges, SortingStretchesAndMergingThemEqualsOneSort) {
  // Sixteen 'p' bytes before the number push the first difference past the first 16 bytes.
  const std::string longPrefix(16, 'p');
  std::vector<std::string> keys;
  for (int i = 0; i < 500; ++i) {
    // 500 values drawn from 0..210 must repeat.
    int v = (i * 7919) % 211;  // many duplicates, out of order
    // Every third key gets the long prefix and the rest are four-digit numbers, so both shapes mix
    // in one order.
    keys.push_back(i % 3 == 0 ? longPrefix + std::to_string(v) : fmt::format("{:04d}", v));
  }
  struct Case {
    const char* name;
    // Each entry ends a stretch, and the next stretch starts where the previous one ended.
    std::vector<std::size_t> ends;
  };
  // The ends 0 and 1,1 make empty stretches at the start and in the middle, and 499 to 500 is a
  // one-item stretch.
  const std::vector<Case> cases = {
      {"one stretch", {500}},
      {"even stretches", {100, 200, 300, 400, 500}},
      {"uneven with empty ones", {0, 1, 1, 250, 499, 500}},
  };
  std::vector<std::string> expected = keys;
  std::sort(expected.begin(), expected.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sortContainerArray array;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto original = static_cast<std::int64_t>(i);
      // Each item's original index rides along as its value, so the test can check that values
      // move with their keys.
      array.items.push_back(sortContainer{keys[i], ValueList{FieldValue::Int(original)}});
    }
    std::size_t from = 0;
    for (std::size_t end : c.ends) {
      array.SortRange(from, end);
      from = end;
    }
    // The merger gets the sorted array and the same ends, and yields item indices until every
    // stretch is used up.
    sortedRangesMerger merged(array, c.ends);
    std::vector<std::string> got;
    std::vector<bool> seen(keys.size(), false);
    while (std::optional<std::size_t> next = merged.Next()) {
      const sortContainer& item = array.items[*next];
      got.push_back(item.SortValues);
      // The values still travel with their key.
      std::int64_t original = item.RecordValues.At(0).AsInt();
      EXPECT_EQ(keys[static_cast<std::size_t>(original)], item.SortValues);
      ASSERT_FALSE(seen[*next]);
      seen[*next] = true;
    }
    EXPECT_EQ(got, expected);
    // Once exhausted, the merger keeps returning nothing.
    EXPECT_FALSE(merged.Next());
  }
}

}  // namespace
}  // namespace tally::transform
