/*
 * Tests GroupRecords, which reads records ordered by key and emits one record per run of equal
 * values in one column. Each output holds that value and a nested list of the run's records. Group
 * sends (machine id, n) rows with csvrow numbered from 1, closes the source and runs the task on
 * its own thread while draining the output. It reduces each output record to its key, list size
 * and first row's csvrow. Cases cover run splitting, integer keys, the output schema,
 * configuration errors, trace data, value sharing, key errors and cancellation.
 */
#include "transform/group.h"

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
using ::testing::ElementsAre;

DefinitionPtr ChildSchema() {
  return MakeSchema("kid.csv", {{"csvrow", FieldTypeInteger},
                                {"MachineID", FieldTypeString},
                                {"n", FieldTypeInteger},
                                {"at", pipeline::FieldTypeDateTime}});
}

// Records go in the order they are sent; nothing here sorts them, and the keys only declare the
// order GroupRecords checks against.
OrderedSource Ordered(const DefinitionPtr& schema, std::vector<std::string> keys,
                      std::size_t cap = 100) {
  return pipeline::NewOrderedSource(std::make_shared<RecordChannel>(cap), schema, "Sort",
                                    std::move(keys));
}

// Runs the grouping over `rows` (machine id, n) and returns (key, list size, first row) triples.
struct Grouped {
  // The group's key as text.
  std::string key;
  std::size_t size;
  std::string firstRow;
};

// Pass taskErr to inspect the task's error; otherwise any error fails the test.
std::vector<Grouped> Group(const std::string& column,
                           std::vector<std::pair<std::string, std::string>> rows, Harness& h,
                           Error* taskErr = nullptr) {
  auto schema = ChildSchema();
  // Capacity rows+1 lets every row be sent and the channel closed before the task starts.
  OrderedSource src = Ordered(schema, {"MachineID", "n"}, rows.size() + 1);
  int i = 0;
  for (auto& [id, n] : rows) {
    EXPECT_FALSE(src.Input->Send(Context::Background(),
                                 Rec(schema, {std::to_string(++i), id, n, std::nullopt})));
  }
  src.Input->Close();
  auto g = GroupRecords(h.ctx, src, column, "Processors");
  EXPECT_TRUE(g.ok()) << g.error().Message();
  Error err;
  // The task runs on its own thread because Drain blocks until the output closes.
  std::thread t([&] { err = g->Task(h.pc); });
  std::vector<Grouped> out;
  for (const DataRecord& r : Drain(*g->Source.Input)) {
    EXPECT_EQ(r.Schema, g->Source.Schema);
    const auto& list = r.Values.At(1).AsList();
    // The list is field 1; its first record's csvrow shows which row opened the run.
    out.push_back({Text(r, 0), list.size(), Text(list.front(), 0)});
  }
  t.join();
  if (taskErr) {
    *taskErr = err;
  } else {
    EXPECT_FALSE(err) << err.Message();
  }
  return out;
}

// Only adjacent equal keys form a run, so a, a, b, a gives three runs. Column names match without
// regard to case, string keys compare without regard to case and keep the first record's spelling,
// and empty strings group like any other value.
TEST(GroupRecords, RunsAreDecidedByTheKeyAndCarryTheFirstRecordsValue) {
  struct Case {
    const char* column;
    std::vector<std::pair<std::string, std::string>> rows;
    std::vector<std::string> want;  // "key:size:first csvrow"
  } cases[] = {
      {"MachineID", {{"a", "1"}, {"a", "2"}, {"b", "3"}, {"a", "4"}}, {"a:2:1", "b:1:3", "a:1:4"}},
      {"machineid", {{"X1", "1"}, {"x1", "1"}, {"X2", "1"}}, {"X1:2:1", "X2:1:3"}},
      {"MachineID", {{"", "1"}, {"", "1"}, {"z", "1"}}, {":2:1", "z:1:3"}},
      {"MachineID", {{"only", "1"}}, {"only:1:1"}},
  };
  for (const Case& c : cases) {
    Harness h("GroupRecords:kid.csv");
    std::vector<std::string> got;
    for (const Grouped& g : Group(c.column, c.rows, h)) {
      got.push_back(fmt::format("{}:{}:{}", g.key, g.size, g.firstRow));
    }
    EXPECT_EQ(got, c.want) << c.column;
  }
}

// Integer keys compare by parsed value, so 7, 007 and +7 form one run of 3, and 8 forms a second.
TEST(GroupRecords, IntegerColumnsGroupByNumber) {
  auto schema = ChildSchema();
  OrderedSource src = Ordered(schema, {"n"});
  for (const char* n : {"7", "007", "+7", "8"}) {
    ASSERT_FALSE(src.Input->Send(Context::Background(), Rec(schema, {"1", "m", n, std::nullopt})));
  }
  src.Input->Close();
  Harness h;
  auto g = GroupRecords(h.ctx, src, "N", "Kids");
  ASSERT_TRUE(g.ok());
  // The task runs to the end before draining, so the output queue must hold both groups.
  ASSERT_FALSE(g->Task(h.pc));
  std::vector<DataRecord> out = Drain(*g->Source.Input);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(Text(out[0], 0), "7");
  EXPECT_EQ(out[0].Values.At(1).AsList().size(), 3u);
}

TEST(GroupRecords, OutputSchemaAndStream) {
  auto schema = ChildSchema();
  OrderedSource src = Ordered(schema, {"MachineID"});
  auto g = GroupRecords(Context::Background(), src, "MACHINEID", "Processors");
  ASSERT_TRUE(g.ok());
  const DataDefinition& gs = *g->Source.Schema;
  EXPECT_EQ(gs.Source, "kid.csv");
  EXPECT_EQ(gs.BaseType, "");
  ASSERT_EQ(gs.NumFields(), 2);
  EXPECT_EQ(gs.Fields[0].Name, "MACHINEID");  // as the caller wrote it
  EXPECT_EQ(gs.Fields[0].Type, FieldTypeString);
  EXPECT_EQ(gs.Fields[1].Name, "Processors");
  EXPECT_EQ(gs.Fields[1].Type, FieldTypeNested);
  ASSERT_TRUE(gs.Fields[1].SubDefinition);
  EXPECT_NE(gs.Fields[1].SubDefinition, schema);  // a deep copy
  EXPECT_EQ(gs.Fields[1].SubDefinition->NumFields(), 4);
  EXPECT_EQ(g->Source.GetPipename(), "Group");
  EXPECT_THAT(g->Source.Keys, ElementsAre("MACHINEID"));
  EXPECT_EQ(g->Source.Input->Capacity(), kGroupOutputCapacity);
}

// A column missing from the source keys, a field missing from the schema, and a field of an
// unsortable type are each refused with the shown message.
TEST(GroupRecords, RefusesBadConfigurations) {
  auto schema = ChildSchema();
  struct Case {
    std::vector<std::string> keys;
    const char* column;
    const char* message;
  } cases[] = {
      {{"id"},
       "x",
       "invalid GroupRecords configuration: Could not find the keys in the order 'x' in the set "
       "'id'"},
      {{"nope"}, "nope", "field nope was not found in definition 'kid.csv' for GroupRecords"},
      {{"at"},
       "at",
       "failed to resolve SharedJoinKeys in channel from kid.csv: field 'at' is invalid for "
       "sorting: Type '2' is not supported"},
  };
  for (const Case& c : cases) {
    auto g = GroupRecords(Context::Background(), Ordered(schema, c.keys), c.column, "L");
    ASSERT_FALSE(g.ok()) << c.column;
    EXPECT_EQ(g.error().Message(), c.message);
  }
}

// Reading one record creates a Stream trace child with processed and output counts; an empty input
// creates none.
TEST(GroupRecords, TraceRecordsCountsOnlyForAStreamThatWasRead) {
  {
    Harness h("GroupRecords:kid.csv");
    auto got = Group("MachineID", {{"a", "1"}}, h);
    ASSERT_EQ(got.size(), 1u);
    auto sub = h.segment->Kid("GroupRecords:kid.csv-Stream");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->data["RecordsProcessed"], "1");
    EXPECT_EQ(sub->data["GroupedOutput"], "1");
    EXPECT_TRUE(sub->closed);
    EXPECT_EQ(h.segment->data["Source"], "kid.csv");
  }
  {
    Harness h("GroupRecords:kid.csv");
    EXPECT_TRUE(Group("MachineID", {}, h).empty());
    EXPECT_TRUE(h.segment->kids.empty());
  }
}

TEST(GroupRecords, GroupedRecordsShareTheirValues) {
  auto schema = ChildSchema();
  OrderedSource src = Ordered(schema, {"MachineID"});
  DataRecord r = Rec(schema, {"1", "m", "1", std::nullopt});
  ASSERT_FALSE(src.Input->Send(Context::Background(), r));
  src.Input->Close();
  Harness h;
  auto g = GroupRecords(h.ctx, src, "MachineID", "L");
  ASSERT_FALSE(g->Task(h.pc));
  auto out = Drain(*g->Source.Input);
  ASSERT_EQ(out.size(), 1u);
  // The nested record shares its values storage with the input record and keeps the input schema.
  EXPECT_TRUE(out[0].Values.At(1).AsList()[0].Values.SharesWith(r.Values));
  EXPECT_EQ(out[0].Values.At(1).AsList()[0].Schema, schema);
}

TEST(GroupRecords, KeyErrorsAndCancellation) {
  {
    Harness h;
    Error err;
    auto schema = ChildSchema();
    OrderedSource src = Ordered(schema, {"n"});
    // An empty value for the integer key in the second record fails the task with the shown
    // message and still closes the output.
    ASSERT_FALSE(src.Input->Send(Context::Background(), Rec(schema, {"1", "m", "1", {}})));
    ASSERT_FALSE(src.Input->Send(Context::Background(), Rec(schema, {"2", "m", {}, {}})));
    src.Input->Close();
    auto g = GroupRecords(h.ctx, src, "n", "L");
    err = g->Task(h.pc);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "field 'n' of type Integer should have a value in the source 'kid.csv'");
    EXPECT_TRUE(g->Source.Input->Closed());
  }
  {
    // Cancelled while waiting for input: the cancellation is the task's result.
    Harness h;
    auto schema = ChildSchema();
    OrderedSource src = Ordered(schema, {"MachineID"});
    auto g = GroupRecords(h.ctx, src, "MachineID", "L");
    std::thread t([&] {
      // Cancels after one record while the input stays open, so the task is waiting for more
      // input.
      ASSERT_FALSE(src.Input->Send(Context::Background(), Rec(schema, {"1", "m", "1", {}})));
      h.Cancel();
    });
    Error err = g->Task(h.pc);
    t.join();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(ErrorKind::Cancelled));
    EXPECT_TRUE(g->Source.Input->Closed());
  }
  {
    // Cancelled while sending a run: the task ends without error. With 101 keys and a closed
    // input, the task reads everything, queues 100 runs and then waits to send the last one.
    Harness h;
    auto schema = ChildSchema();
    OrderedSource src = Ordered(schema, {"MachineID"}, 1000);
    for (int i = 0; i < 101; ++i) {
      ASSERT_FALSE(src.Input->Send(Context::Background(),
                                   Rec(schema, {"1", fmt::format("m{:03d}", i), "1", {}})));
    }
    src.Input->Close();
    auto g = GroupRecords(h.ctx, src, "MachineID", "L");
    Error err;
    std::thread t([&] { err = g->Task(h.pc); });
    // The sleep gives the task time to reach the blocked send before the cancellation.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    h.Cancel();
    t.join();
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(g->Source.Input->Closed());
  }
}

}  // namespace
}  // namespace tally::transform
