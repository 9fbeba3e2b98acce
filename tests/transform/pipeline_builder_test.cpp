/*
 * Drives BasicPipelineBuilder end to end. Two in-memory CSV inputs are read and sorted, one is
 * grouped, the two are joined and mapped, and a collecting serializer gathers the mapped lines
 * after the pipeline runs. Each builder call shown registers a named task and marks its input
 * source consumed, so the order of calls fixes the task list and a second use of a source is
 * refused. Assembly errors surface as PipelineAssemblyError, which Raised catches so their
 * messages can be compared. The chain runs once with the in-memory sort and once with a small
 * external file sort.
 */
#include "transform/pipeline_builder.h"

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "test_util.h"

namespace tally::transform {
namespace {

using namespace testutil;  // NOLINT
using pipeline::MappedRecord;
using pipeline::MappedRecordPtr;
using pipeline::Pipeline;
using pipeline::PipelineAssemblyError;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// Serves the same text through a fresh reader on every OpenReader; the descriptor becomes the
// source name in task names.
class StringFactory : public pipeline::ReaderFactory {
 public:
  StringFactory(std::string name, std::string data)
      : name_(std::move(name)), data_(std::move(data)) {}
  std::string GetDescriptor() const override { return name_; }
  Result<std::unique_ptr<io::ReadCloser>> OpenReader(const Context&) override {
    std::unique_ptr<io::ReadCloser> r = std::make_unique<io::StringReader>(data_);
    return r;
  }

 private:
  std::string name_, data_;
};

// A mapped record that is just its text: the text serves as both hash and resource ID, and Collect
// stores the resource ID.
class TextRecord : public MappedRecord {
 public:
  explicit TextRecord(std::string t) : t_(std::move(t)) {}
  std::optional<std::string> GetEventType() const override { return std::nullopt; }
  Result<std::string> Hash() const override { return t_; }
  std::int64_t ItemsCount() const override { return 1; }
  Result<pipeline::MarshaledRecord> Marshal() const override {
    return pipeline::MarshaledRecord{t_, "json"};
  }
  std::unique_ptr<const pipeline::JsonMarshaler> Marshallable() const override { return nullptr; }
  std::string ResourceID() const override { return t_; }

 private:
  std::string t_;
};

// "id name [model,model,...]" for a joined computer record.
class ComputerMapper : public pipeline::Mapper {
 public:
  // Fields are found by name in the joined schema. An absent key or name prints "-", as in the
  // orphan line "m9 - [orphan]".
  MappedRecordPtr Map(const DataRecord& r) const override {
    const auto& s = *r.Schema;
    auto text = [&](const char* f) {
      auto v = r.Values.TextAt(static_cast<std::size_t>(s.GetFieldIndex(f)));
      return v ? std::string(*v) : std::string("-");
    };
    std::string models;
    std::size_t list = static_cast<std::size_t>(s.GetFieldIndex("Processors"));
    // A computer with no matching processors has an absent list and prints empty brackets, e.g.
    // "m3 gamma []".
    if (r.Values.KindAt(list) != pipeline::ValueKind::Absent) {
      std::vector<std::string> m;
      for (const DataRecord& p : r.Values.At(list).AsList()) {
        m.push_back(std::string(
            *p.Values.TextAt(static_cast<std::size_t>(p.Schema->GetFieldIndex("Model")))));
      }
      std::sort(m.begin(), m.end());  // equal keys leave a sort in no fixed order
      models = fmt::format("{}", fmt::join(m, ","));
    }
    return std::make_unique<TextRecord>(text("MachineID") + " " + text("Name") + " [" + models +
                                        "]");
  }
};

// Keeps the text of each written record in write order; the other hooks do nothing.
class Collect : public pipeline::Serializer {
 public:
  Error End() override { return Error(); }
  Error Start(const pipeline::MappedSource&) override { return Error(); }
  Error Write(const MappedRecord& r) override {
    lines->push_back(r.ResourceID());
    return Error();
  }
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
};

// Only PipelineAssemblyError is caught; any other exception propagates to the test.
std::string Raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const PipelineAssemblyError& e) {
    return e.what();
  }
  return "<nothing raised>";
}

struct Fixture {
  // cfg carries the sort settings; the default is a plain SortPipe.
  explicit Fixture(std::shared_ptr<SortPipe> cfg = std::make_shared<SortPipe>())
      : b(pipe, pipe->Context, std::move(cfg)) {}
  // pipe is declared before b, so it is built before b's initializer reads it. Swapping the two
  // members would hand b a member that is not yet constructed.
  std::shared_ptr<Pipeline> pipe = Pipeline::NewPipeline(Context::Background(), "CSVConvert");
  BasicPipelineBuilder b;
  pipeline::CSVSource csv;
};

// The keys are unsorted, and "M1" differs in case from the processors' "m1", which tests
// case-insensitive sorting and joining.
const char* kComputers =
    "MachineID,Name\n"
    "m3,gamma\n"
    "M1,alpha\n"
    "m2,beta\n";
// m1 appears twice, not adjacently, so grouping depends on the sort first; m9 has no computer.
const char* kProcessors =
    "MachineID,Model\n"
    "m2,x2\n"
    "m1,x1a\n"
    "m9,orphan\n"
    "m1,x1b\n";

std::vector<std::string> RunChain(Fixture& f) {
  TypedSource comp =
      f.b.AddSource(std::make_shared<StringFactory>("Computer.csv", kComputers), f.csv);
  TypedSource procs =
      f.b.AddSource(std::make_shared<StringFactory>("Processors.csv", kProcessors), f.csv);
  // Computers are sorted on "MachineID" and processors on "machineid", yet grouping and joining on
  // "MachineID" accept both.
  OrderedSource sortedComp = f.b.Sort(comp, {"MachineID"});
  OrderedSource sortedProcs = f.b.Sort(procs, {"machineid"});
  OrderedSource grouped = f.b.GroupRecords(sortedProcs, "MachineID", "Processors");
  OrderedSource joined = f.b.Join({"MachineID"}, {sortedComp, grouped});
  // Actualize takes an unordered source, so the join's ordering is dropped before mapping.
  auto mapped = f.b.Actualize(joined.IgnoreOrder(), std::make_shared<ComputerMapper>());
  auto sink = std::make_shared<Collect>();
  f.b.Serialize(mapped, sink);

  std::vector<std::string> names;
  for (const auto& t : f.pipe->Tasks) names.push_back(t.Name);
  // Task names read as operation plus source, and a join's source is the list of its inputs.
  EXPECT_THAT(names, ElementsAre("ReadCSV:Computer.csv", "ReadCSV:Processors.csv",
                                 "Sort:Computer.csv", "Sort:Processors.csv",
                                 "GroupRecords:Processors.csv", "Join:Computer.csv, Processors.csv",
                                 "Actualize:Computer.csv, Processors.csv",
                                 "Serialize:Computer.csv, Processors.csv"));
  // Once the pipeline has finished, the sink holds every mapped line.
  Error err = f.pipe->WaitForPipeline(f.pipe->Context);
  EXPECT_FALSE(err) << err.Message();
  return *sink->lines;
}

TEST(TransformBuilder, ChainsCsvSortGroupJoinAndMap) {
  // M1 collects both m1 processors despite the case difference, m3 has none, and m9 becomes an
  // orphan with no name.
  const std::vector<std::string> want = {"M1 alpha [x1a,x1b]", "m2 beta [x2]", "m3 gamma []",
                                         "m9 - [orphan]"};
  {
    Fixture f;
    EXPECT_THAT(RunChain(f), UnorderedElementsAreArray(want));
  }
  {
    // The same chain through the external sort: runs of two records, all removed afterwards.
    TempDirScope tmp;
    auto cfg = std::make_shared<SortPipe>();
    // A limit of 2 records per run splits the four processor rows and the three computer rows into
    // several run files each.
    cfg->FileSortRecordLimit = 2;
    cfg->CompressionLevel = -1;
    cfg->pool = NewConcurrencyPool(2);
    Fixture f(cfg);
    EXPECT_THAT(RunChain(f), UnorderedElementsAreArray(want));
    EXPECT_TRUE(tmp.RunFiles().empty());
  }
}

TEST(TransformBuilder, RegistrationsAndRaisedErrors) {
  Fixture f;
  auto rf = std::make_shared<StringFactory>("Computer.csv", "MachineID,When\n1,x\n");
  TypedSource comp = f.b.AddSource(rf, f.csv);

  // A producer's error is raised unchanged and adds nothing.
  EXPECT_EQ(Raised([&] { f.b.Sort(comp, {"nope"}); }),
            "the field 'nope' was not found in the source 'Computer.csv'");
  // Only the ReadCSV task is registered; the sort with the missing field added none.
  EXPECT_EQ(f.pipe->Tasks.size(), 1u);

  OrderedSource sorted = f.b.Sort(comp, {"MachineID"});
  EXPECT_TRUE(f.pipe->Sources.at(comp.GetId()).Consumed);
  EXPECT_FALSE(f.pipe->Sources.at(sorted.GetId()).Consumed);
  // comp is now consumed, so sorting it again is refused, naming the source by its kind and
  // descriptor.
  EXPECT_EQ(Raised([&] { f.b.Sort(comp, {"MachineID"}); }),
            "attempt to consume already consumed source detected: CSVSource:Computer.csv");
  // Unlike the sort with the missing field, the refused sort registered its task before failing.
  f.pipe->Tasks.pop_back();  // the refused second sort's task

  // Grouping needs its key among the stream's sort keys, and When is not one of them.
  EXPECT_EQ(Raised([&] { f.b.GroupRecords(sorted, "When", "L"); }),
            "invalid GroupRecords configuration: Could not find the keys in the order 'When' in "
            "the set 'MachineID'");
  OrderedSource grouped = f.b.GroupRecords(sorted, "MachineID", "L");
  EXPECT_TRUE(f.pipe->Sources.at(sorted.GetId()).Consumed);
  EXPECT_FALSE(f.pipe->Sources.at(grouped.GetId()).Consumed);

  // A join over three ordered streams consumes all three.
  std::vector<OrderedSource> three;
  // Streams made outside the builder are registered with ProducedSource so the pipeline tracks
  // them and Join can mark them consumed.
  for (const char* name : {"a.csv", "b.csv", "c.csv"}) {
    auto s = MakeSchema(name, {{"id", pipeline::FieldTypeString}});
    three.push_back(pipeline::NewOrderedSource(std::make_shared<pipeline::RecordChannel>(1), s,
                                               "Sort", {"id"}));
    f.pipe->ProducedSource(three.back());
  }
  OrderedSource joined = f.b.Join({"id"}, three);
  EXPECT_EQ(f.pipe->Tasks.back().Name, "Join:a.csv, b.csv, c.csv");
  for (const OrderedSource& s : three) EXPECT_TRUE(f.pipe->Sources.at(s.GetId()).Consumed);
  EXPECT_FALSE(f.pipe->Sources.at(joined.GetId()).Consumed);

  auto mapped = f.b.Actualize(joined.IgnoreOrder(), std::make_shared<ComputerMapper>());
  EXPECT_TRUE(f.pipe->Sources.at(joined.GetId()).Consumed);
  // Actualize's output channel also holds 1000 records.
  EXPECT_EQ(mapped.Input->Capacity(), 1000u);
  EXPECT_EQ(f.pipe->Tasks.back().Name, "Actualize:a.csv, b.csv, c.csv");
}

}  // namespace
}  // namespace tally::transform
