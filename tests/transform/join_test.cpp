/*
 * Exercises joinCore, which merges several streams that are each ordered on shared keys into one
 * key-ordered "Join" stream, together with the appendDataDefinition and mergeDataRecord helpers it
 * relies on. Each source is a channel that is filled and closed up front and then wrapped as an
 * ordered source. JoinRun builds the join and runs its task on one thread. Meanwhile it drains the
 * joined channel, and the failed channel when there is one, until they close. The cases cover
 * parents with and without children, orphans, duplicate keys, case-insensitive key matching, empty
 * sources, configuration errors, primary mode, bad key values and cancellation.
 */
#include "transform/join.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "test_util.h"

namespace tally::transform {
namespace {

using namespace testutil;  // NOLINT
using pipeline::FieldTypeInteger;
using pipeline::FieldTypeNested;
using pipeline::FieldTypeString;
using pipeline::RecordChannel;
using pipeline::ValueKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The parent side has an integer csvrow, the MachineID key and a Name. The default source name is
// what the joined schema's Source and the logs are checked against.
DefinitionPtr ParentSchema(std::string source = "Computer.csv") {
  return MakeSchema(
      std::move(source),
      {{"csvrow", FieldTypeInteger}, {"MachineID", FieldTypeString}, {"Name", FieldTypeString}});
}

// A grouped child stream: (MachineID, <list>) with each list holding `n` child rows.
DefinitionPtr GroupedSchema(const std::string& list, std::string source = "Kids.csv") {
  // The child schema takes the source name before it is moved into d->Source below, so the grouped
  // schema and its nested rows carry the same Source.
  auto kid = MakeSchema(source, {{"MachineID", FieldTypeString}, {"v", FieldTypeString}});
  auto d = std::make_shared<DataDefinition>();
  d->Source = std::move(source);
  // MachineID stays a plain string key while the list field nests the child schema; Grouped reads
  // that nested schema back through Fields[1].
  d->Fields = {{"MachineID", FieldTypeString, nullptr}, {list, FieldTypeNested, kid}};
  return d;
}

OrderedSource Feed(const DefinitionPtr& schema, std::vector<std::string> keys,
                   std::vector<DataRecord> records) {
  // One slot more than the record count lets every Send complete without a reader. The whole
  // stream is therefore queued and closed before the join starts, and the join sees the end of the
  // stream right after the last record.
  auto ch = std::make_shared<RecordChannel>(records.size() + 1);
  for (DataRecord& r : records) EXPECT_FALSE(ch->Send(Context::Background(), std::move(r)));
  ch->Close();
  // The key names declare the order the stream claims to be in. joinCore checks its requested keys
  // against them, which is how the refusal cases fail without reading anything.
  return pipeline::NewOrderedSource(ch, schema, "Sort", std::move(keys));
}

DataRecord Parent(const DefinitionPtr& s, std::string id, std::string name) {
  // csvrow is "1" for every parent built here; no test tells parents apart by it.
  return Rec(s, {"1", std::move(id), std::move(name)});
}

// Builds one grouped record: the key plus a list of `kids` child rows, each with the same key and
// its index as v. Summary reports the length of that list.
DataRecord Grouped(const DefinitionPtr& s, std::string id, int kids) {
  std::vector<DataRecord> list;
  auto kid = s->Fields[1].SubDefinition;
  for (int i = 0; i < kids; ++i) list.push_back(Rec(kid, {id, std::to_string(i)}));
  return DataRecord(s, ValueList{FieldValue::Text(id), FieldValue::List(std::move(list))});
}

// Collects everything one join produces: the joined and failed records, the error the task
// returned and the built JoinOutput, which the tests inspect after Run returns.
struct JoinRun {
  std::vector<DataRecord> out;
  std::vector<DataRecord> failed;
  Error err;
  Harness h{"Join:x"};
  std::optional<JoinOutput> join;

  void Run(const std::vector<std::string>& keys, const std::vector<OrderedSource>& sources,
           bool usePrimary = false, bool ignoreFailed = true) {
    // An ASSERT failure here returns from Run early, before any thread starts.
    auto j = joinCore(h.ctx, keys, usePrimary, ignoreFailed, sources);
    ASSERT_TRUE(j.ok()) << j.error().Message();
    join = std::move(*j);
    std::thread failedReader;
    // When the join builds a failed channel, it is drained on its own thread. That way neither
    // output can hold the task up while this thread reads the other.
    if (join->Failed) {
      failedReader = std::thread([this] { failed = Drain(*join->Failed->Input); });
    }
    // The task writes into the joined channel while this thread drains it. Drain returns once that
    // channel is closed, after which both helper threads can be joined.
    std::thread t([this] { err = join->Task(h.pc); });
    out = Drain(*join->Joined.Input);
    t.join();
    if (failedReader.joinable()) failedReader.join();
  }
};

// "key|name|list size" per joined record; absent values as "-".
std::vector<std::string> Summary(const std::vector<DataRecord>& records) {
  std::vector<std::string> s;
  for (const DataRecord& r : records) {
    // Fields are looked up in each record's own schema rather than by fixed position.
    int key = r.Schema->GetFieldIndex("MachineID");
    int name = r.Schema->GetFieldIndex("Name");
    int list = r.Schema->GetFieldIndex("Processors");
    auto text = [&](int i) {
      return r.Values.KindAt(static_cast<std::size_t>(i)) == ValueKind::Absent
                 ? std::string("-")
                 : Text(r, static_cast<std::size_t>(i));
    };
    // The list shows as its element count, e.g. 2 for a parent joined with a group of two
    // children, or "-" when no group matched.
    std::string l =
        r.Values.KindAt(static_cast<std::size_t>(list)) == ValueKind::Absent
            ? "-"
            : std::to_string(r.Values.At(static_cast<std::size_t>(list)).AsList().size());
    s.push_back(text(key) + "|" + text(name) + "|" + l);
  }
  return s;
}

// Parents 1, 2, 3 and groups 2, 4 interleave by key. Key 2 merges, 1 and 3 keep an absent list,
// and 4 becomes an orphan carrying only the child's values.
TEST(Join, ParentsChildrenAndOrphansInKeyOrder) {
  auto ps = ParentSchema();
  auto gs = GroupedSchema("Processors");
  JoinRun run;
  run.Run({"MachineID"},
          {Feed(ps, {"MachineID"},
                {Parent(ps, "1", "one"), Parent(ps, "2", "two"), Parent(ps, "3", "three")}),
           Feed(gs, {"MachineID"}, {Grouped(gs, "2", 2), Grouped(gs, "4", 1)})});
  ASSERT_FALSE(run.err) << run.err.Message();
  EXPECT_THAT(Summary(run.out), ElementsAre("1|one|-", "2|two|2", "3|three|-", "4|-|1"));
  // The orphan has no csvrow either: only the child's own fields and the key are set.
  EXPECT_EQ(run.out[3].Values.KindAt(0), ValueKind::Absent);

  const DataDefinition& j = *run.join->Joined.Schema;
  EXPECT_EQ(j.Source, "Computer.csv, Kids.csv");
  ASSERT_EQ(j.NumFields(), 4);  // csvrow, MachineID, Name, Processors: the key once
  EXPECT_EQ(j.Fields[3].Name, "Processors");
  EXPECT_NE(j.Fields[3].SubDefinition, gs->Fields[1].SubDefinition);  // a deep copy
  EXPECT_EQ(run.join->Joined.GetPipename(), "Join");
  EXPECT_THAT(run.join->Joined.Keys, ElementsAre("MachineID"));
  // The joined channel is built with room for 1000 records; the cancellation test relies on this
  // size to fill it.
  EXPECT_EQ(run.join->Joined.Input->Capacity(), 1000u);
  // Without primary mode no failed channel is built.
  EXPECT_FALSE(run.join->Failed);

  std::string log = run.h.Log();
  EXPECT_THAT(log, HasSubstr("msg=\"Join configured with SharedJoinKeys '[MachineID]' with 2 "
                             "source channels\""));
  EXPECT_THAT(log, HasSubstr("msg=\"Join process started\" Source=\"Computer.csv, Kids.csv\""));
  EXPECT_THAT(log, HasSubstr("All source channels have been read and are now finished"));
  // The tracing segment records the joined source names, and its per-stream child segment exists
  // and is closed once the task ends.
  EXPECT_EQ(run.h.segment->data["Sources"], "Computer.csv, Kids.csv");
  ASSERT_TRUE(run.h.segment->Kid("StreamJoin-Stream"));
  EXPECT_TRUE(run.h.segment->Kid("StreamJoin-Stream")->closed);
}

TEST(Join, DuplicatesMakeCrossProductsThatShareTheChildLists) {
  auto ps = ParentSchema();
  auto gs = GroupedSchema("Processors");
  JoinRun run;
  // Two parents share key 2 against one group of three, so each parent yields one joined record.
  run.Run({"MachineID"}, {Feed(ps, {"MachineID"}, {Parent(ps, "2", "a"), Parent(ps, "2", "b")}),
                          Feed(gs, {"MachineID"}, {Grouped(gs, "2", 3)})});
  ASSERT_FALSE(run.err);
  EXPECT_THAT(Summary(run.out), ElementsAre("2|a|3", "2|b|3"));
  EXPECT_TRUE(run.out[0].Values.At(3) == run.out[1].Values.At(3));  // the same list object

  // Two runs of several records: the first source varies slowest, records in arrival order.
  auto as = MakeSchema("a.csv", {{"id", FieldTypeString}, {"x", FieldTypeString}});
  auto bs = MakeSchema("b.csv", {{"ID", FieldTypeString}, {"y", FieldTypeString}});
  JoinRun cross;
  // Keys compare case-insensitively, so b's "K" joins a's "k". Two a-records times three b-records
  // give six outputs, and b's "z" has no partner.
  cross.Run({"id"}, {Feed(as, {"id"}, {Rec(as, {"k", "a1"}), Rec(as, {"k", "a2"})}),
                     Feed(bs, {"id"},
                          {Rec(bs, {"K", "b1"}), Rec(bs, {"k", "b2"}), Rec(bs, {"k", "b3"}),
                           Rec(bs, {"z", "b4"})})});
  ASSERT_FALSE(cross.err);
  std::vector<std::string> got;
  for (const DataRecord& r : cross.out) {
    // Positions 0 to 2 hold the shared key, a's x and b's y, because b's own key field is folded
    // into a's.
    got.push_back(Text(r, 0) + ":" + Text(r, 1) + ":" + Text(r, 2));
  }
  // The key field belongs to the first source, which writes its own value for "k".
  EXPECT_THAT(got, ElementsAre("k:a1:b1", "k:a1:b2", "k:a1:b3", "k:a2:b1", "k:a2:b2", "k:a2:b3",
                               "z:<absent>:b4"));
  // Records of a run merged in place do not touch their source's records.
  EXPECT_EQ(cross.out[0].Schema, cross.join->Joined.Schema);
}

TEST(Join, KeysCompareLikeSortKeys) {
  auto ps = ParentSchema();
  auto gs = GroupedSchema("Processors");
  JoinRun run;
  // The requested key, the declared keys and the values differ only in case, yet "ABC" and "abc"
  // still meet in one record that keeps the parent's spelling.
  run.Run({"machineid"}, {Feed(ps, {"MachineID"}, {Parent(ps, "ABC", "p")}),
                          Feed(gs, {"MACHINEID"}, {Grouped(gs, "abc", 1)})});
  ASSERT_FALSE(run.err);
  EXPECT_THAT(Summary(run.out), ElementsAre("ABC|p|1"));

  // The orphan's key comes from the child, as it wrote it.
  JoinRun orphan;
  // In byte order "XyZ" would come before "a", but keys compare lower-cased, so "a" < "xyz" and
  // the parent comes out first.
  orphan.Run({"MachineID"}, {Feed(ps, {"MachineID"}, {Parent(ps, "a", "p")}),
                             Feed(gs, {"MachineID"}, {Grouped(gs, "XyZ", 1)})});
  EXPECT_THAT(Summary(orphan.out), ElementsAre("a|p|-", "XyZ|-|1"));
}

TEST(Join, EmptySourcesAreDroppedAndAllEmptyEndsAtOnce) {
  auto ps = ParentSchema();
  auto gs = GroupedSchema("Processors");
  JoinRun some;
  // The empty parent stream is dropped, leaving the group as an orphan with an absent name.
  some.Run({"MachineID"},
           {Feed(ps, {"MachineID"}, {}), Feed(gs, {"MachineID"}, {Grouped(gs, "1", 1)})});
  ASSERT_FALSE(some.err);
  EXPECT_THAT(Summary(some.out), ElementsAre("1|-|1"));

  JoinRun none;
  // With every source empty, the task ends without logging a start or opening a stream segment.
  none.Run({"MachineID"}, {Feed(ps, {"MachineID"}, {}), Feed(gs, {"MachineID"}, {})});
  ASSERT_FALSE(none.err);
  EXPECT_TRUE(none.out.empty());
  EXPECT_THAT(none.h.Log(), Not(HasSubstr("Join process started")));
  EXPECT_THAT(none.h.Log(), Not(HasSubstr("All source channels")));
  EXPECT_FALSE(none.h.segment->Kid("StreamJoin-Stream"));
}

TEST(Join, RefusesSourcesNotOrderedOnTheKeys) {
  auto xs = MakeSchema(
      "x.csv",
      {{"id", FieldTypeString}, {"name", FieldTypeString}, {"at", pipeline::FieldTypeDateTime}});
  auto ys = MakeSchema("y.csv", {{"other", FieldTypeString}});
  // The channels stay empty and open, because each case fails while configuring.
  auto mk = [](const DefinitionPtr& s, std::vector<std::string> keys) {
    return pipeline::NewOrderedSource(std::make_shared<RecordChannel>(1), s, "Sort", keys);
  };
  // The cases are: more requested keys than the source is ordered on, a key field missing from the
  // second source, a key field of a type that cannot be sorted, and no sources at all, where the
  // error names an empty source.
  struct Case {
    std::vector<std::string> keys;
    std::vector<OrderedSource> sources;
    const char* message;
  } cases[] = {
      {{"id", "name"},
       {mk(xs, {"id"})},
       "invalid Join configuration for source 'x.csv': Could not find the keys in the order "
       "'id,name' in the set 'id'"},
      {{"id"},
       {mk(xs, {"id"}), mk(ys, {"id"})},
       "failed to resolve SharedJoinKeys in channel from y.csv: the field 'id' was not found in "
       "the source 'y.csv'"},
      {{"at"},
       {mk(xs, {"at"})},
       "failed to resolve SharedJoinKeys in channel from x.csv: field 'at' is invalid for "
       "sorting: Type '2' is not supported"},
      {{"id"}, {}, "the field 'id' was not found in the source ''"},
  };
  for (const Case& c : cases) {
    // Context::Background is enough here because no task ever runs.
    auto j = joinCore(Context::Background(), c.keys, false, true, c.sources);
    ASSERT_FALSE(j.ok()) << c.message;
    EXPECT_EQ(j.error().Message(), c.message);
  }
}

TEST(Join, PrimaryModeSendsKeysTheFirstSourceLacksToFailedJoins) {
  auto ps = ParentSchema();
  auto gs = GroupedSchema("Processors");
  // Sources are rebuilt for each run because each run drains its channels.
  auto sources = [&] {
    return std::vector<OrderedSource>{
        Feed(ps, {"MachineID"}, {Parent(ps, "1", "one"), Parent(ps, "3", "three")}),
        Feed(gs, {"MachineID"}, {Grouped(gs, "1", 1), Grouped(gs, "2", 2), Grouped(gs, "4", 1)})};
  };
  JoinRun collected;
  // In primary mode the first source decides which keys are emitted. With failed joins kept, the
  // children under keys 2 and 4, which no parent has, go to the failed channel in the child's own
  // schema. Parent 3 still comes out, with an absent list.
  collected.Run({"MachineID"}, sources(), true, false);
  ASSERT_FALSE(collected.err);
  EXPECT_THAT(Summary(collected.out), ElementsAre("1|one|1", "3|three|-"));
  EXPECT_THAT(Summary(collected.failed), ElementsAre("2|-|2", "4|-|1"));
  ASSERT_TRUE(collected.join->Failed);
  EXPECT_EQ(collected.join->Failed->GetPipename(), "FailedJoin");
  // The failed channel is built with room for 10 records.
  EXPECT_EQ(collected.join->Failed->Input->Capacity(), 10u);
  for (const DataRecord& r : collected.failed) EXPECT_EQ(r.Schema->Source, "Kids.csv");

  JoinRun ignored;
  // With ignoreFailed set, the same unmatched children are dropped and no failed channel is built
  // at all.
  ignored.Run({"MachineID"}, sources(), true, true);
  ASSERT_FALSE(ignored.err);
  EXPECT_THAT(Summary(ignored.out), ElementsAre("1|one|1", "3|three|-"));
  EXPECT_FALSE(ignored.join->Failed);
}

TEST(Join, KeyErrorsEndTheTaskAndCancellationStopsIt) {
  auto s = MakeSchema("n.csv", {{"n", FieldTypeInteger}});
  JoinRun bad;
  // The second key value "x" cannot be parsed as an integer, so the task stops with the parser's
  // error and still closes its output.
  bad.Run({"n"}, {Feed(s, {"n"}, {Rec(s, {"1"}), Rec(s, {"x"})})});
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.Message(), R"(strconv.ParseInt: parsing "x": invalid syntax)");
  EXPECT_TRUE(bad.join->Joined.Input->Closed());

  // Nobody drains the output: the join fills it and waits; cancellation ends it cleanly.
  std::vector<DataRecord> many;
  // 1500 records exceed the 1000 slots of the joined channel, so the task cannot finish on its
  // own.
  for (int i = 0; i < 1500; ++i) many.push_back(Rec(s, {std::to_string(i)}));
  Harness h;
  auto j = joinCore(h.ctx, {"n"}, false, true, {Feed(s, {"n"}, std::move(many))});
  ASSERT_TRUE(j.ok());
  Error err;
  std::thread t([&] { err = j->Task(h.pc); });
  h.Cancel();
  t.join();
  EXPECT_FALSE(err);
  EXPECT_TRUE(j->Joined.Input->Closed());
}

TEST(Join, AppendAndMergeHelpers) {
  DataDefinition base;
  auto a = MakeSchema("a.csv", {{"id", FieldTypeString}, {"x", FieldTypeString}});
  auto b = MakeSchema("b.csv", {{"ID", FieldTypeString}, {"y", FieldTypeString}});
  auto bt = std::make_shared<DataDefinition>(*b);
  bt->BaseType = "kind";
  // appendDataDefinition returns, for each appended field, its index in the combined definition,
  // so a's fields land at 0 and 1.
  EXPECT_THAT(appendDataDefinition(base, *a), ElementsAre(0, 1));
  // b's "ID", the same name as "id" in another case, is not added again and maps to -1. "y" lands
  // at 2, and BaseType is taken from b.
  EXPECT_THAT(appendDataDefinition(base, *bt), ElementsAre(-1, 2));
  EXPECT_EQ(base.Source, "a.csv, b.csv");
  EXPECT_EQ(base.BaseType, "kind");

  auto joined = std::make_shared<DataDefinition>(base);
  DataRecord dest(joined, ValueList{FieldValue::Text("keep"), FieldValue(), FieldValue()});
  // mergeDataRecord writes each source value to the index its mapping gives; -1 skips the value.
  mergeDataRecord(dest, Rec(b, {"other", std::nullopt}), {-1, 2});
  EXPECT_EQ(Text(dest, 0), "keep");                     // not this source's field
  EXPECT_EQ(dest.Values.KindAt(2), ValueKind::Absent);  // absent never overwrites
  // a maps its key to index 0, so its "new" replaces "keep".
  mergeDataRecord(dest, Rec(a, {"new", std::nullopt}), {0, 1});
  EXPECT_EQ(Text(dest, 0), "new");
}

}  // namespace
}  // namespace tally::transform
