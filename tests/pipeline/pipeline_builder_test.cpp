/*
 * Tests BasicPipelineBuilder, which adds tasks to a Pipeline and registers the streams each task
 * produces or consumes. Fixture makes a fresh pipeline and a builder that shares its context.
 * StringFactory serves in-memory CSV text, and FailingSourceFactory returns a chosen error or an
 * empty creation. Assembly problems surface as PipelineAssemblyError exceptions, whose text Raised
 * captures. The tests cover source registration, when a missing source counts as optional,
 * wrapping of other failures, detection of double consumption, and an end-to-end run from CSV
 * through a mapping stage to JSON lines.
 */
#include "pipeline/pipeline_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace tally::pipeline {
namespace {

class StringFactory : public ReaderFactory {
 public:
  // The name serves as the descriptor, which appears in task names and error messages.
  StringFactory(std::string name, std::string data) : name_(std::move(name)), data_(std::move(data)) {}
  std::string GetDescriptor() const override { return name_; }
  Result<std::unique_ptr<io::ReadCloser>> OpenReader(const Context&) override {
    std::unique_ptr<io::ReadCloser> r = std::make_unique<io::StringReader>(data_);
    return r;
  }

 private:
  std::string name_, data_;
};

// A source factory that fails with a given error, or makes nothing.
class FailingSourceFactory : public SourceFactory {
 public:
  explicit FailingSourceFactory(Error err) : err_(std::move(err)) {}
  Result<SourceCreation> CreateFromReader(const Context&, const ReaderFactoryPtr&) override {
    // A set error is returned as is. An empty one yields a SourceCreation holding neither a stream
    // nor an action.
    if (err_) return err_;
    return SourceCreation{};
  }

 private:
  Error err_;
};

// Only PipelineAssemblyError is caught; any other exception type propagates to the test.
std::string Raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const PipelineAssemblyError& e) {
    return e.what();
  }
  return "<nothing raised>";
}

struct Fixture {
  std::shared_ptr<Pipeline> pipe = Pipeline::NewPipeline(Context::Background(), "CSVConvert");
  // The builder shares the pipeline's context, so tasks it adds run under that context.
  BasicPipelineBuilder b{pipe, pipe->Context};
  CSVSource csv;
};

TEST(BasicPipelineBuilder, AddSourceAddsTheReadTaskAndRegistersTheStream) {
  Fixture f;
  auto rf = std::make_shared<StringFactory>("Computer.csv", "MachineID,Name\n1,a\n");
  // AddSource is expected to add one task named "ReadCSV:" plus the descriptor, and to register
  // one unconsumed stream whose schema names the descriptor as its source.
  TypedSource s = f.b.AddSource(rf, f.csv);
  ASSERT_EQ(f.pipe->Tasks.size(), 1u);
  EXPECT_EQ(f.pipe->Tasks[0].Name, "ReadCSV:Computer.csv");
  ASSERT_EQ(f.pipe->Sources.size(), 1u);
  EXPECT_FALSE(f.pipe->Sources.at(s.GetId()).Consumed);
  EXPECT_EQ(s.Schema->Source, "Computer.csv");
}

TEST(BasicPipelineBuilder, UnavailableSourcesAreReportedOrRaised) {
  auto rf = std::make_shared<StringFactory>("Computer.csv", "");
  struct Case {
    const char* name;
    Error err;
  } cases[] = {
      {"member missing", MemberMissingError("no such member")},
      {"member missing, wrapped twice",
       Wrap(Wrap(MemberMissingError("no such member"), "opening"), "reading")},
      {"no stream and no action", Error()},
  };
  // A missing-member error, whether direct or wrapped twice, and an empty creation each make
  // TryAddSource return false and AddSource raise. Neither call leaves a task or a stream behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    FailingSourceFactory factory(c.err);
    EXPECT_FALSE(f.b.TryAddSource(rf, factory));
    EXPECT_EQ(Raised([&] { f.b.AddSource(rf, factory); }),
              "source Computer.csv was not available, but was compulsory");
    EXPECT_TRUE(f.pipe->Tasks.empty());
    EXPECT_TRUE(f.pipe->Sources.empty());
  }
}

TEST(BasicPipelineBuilder, OtherSourceFailuresRaiseWrapped) {
  Fixture f;
  auto empty = std::make_shared<StringFactory>("Empty.csv", "");
  // This is the message for a header-read failure on empty CSV input.
  std::string inner = "Failed to read header row in CSV Empty.csv: EOF";
  // The raised text shows the inner message twice: once in quotes and once after the colon.
  EXPECT_EQ(Raised([&] { f.b.AddSource(empty, f.csv); }),
            fmt::format("Error reading zip member: '{}': {}", inner, inner));
  // A member-missing error that is not the root cause does not make the source optional.
  FailingSourceFactory notRoot(Error::Wrap(MakeError("disk"), "member gone", ErrorKind::MemberMissing));
  // TryAddSource raises here too, because the member-missing kind sits on the outer wrapper while
  // the root cause is the plain "disk" error.
  EXPECT_EQ(Raised([&] { (void)f.b.TryAddSource(empty, notRoot); }),
            "Error reading zip member: 'member gone: disk': member gone: disk");
  try {
    f.b.AddSource(empty, f.csv);
  } catch (const PipelineAssemblyError& e) {
    // Error() keeps the whole chain, so Root() reaches the EndOfFile from the empty input.
    EXPECT_EQ(e.error().Root().Kind(), ErrorKind::EndOfFile);  // the cause stays inspectable
  }
}

TEST(BasicPipelineBuilder, StagesRegisterInOrderAndCatchDoubleConsumption) {
  Fixture f;
  auto rf = std::make_shared<StringFactory>("Computer.csv", "MachineID\n1\n");
  TypedSource csv = f.b.AddSource(rf, f.csv);
  using R = BasicPipelineBuilder::Registration;
  // This helper mimics a sorting stage. It registers its output as produced and its input as
  // consumed, and names the task after the source.
  auto sortLike = [&](const TypedSource& in) {
    OrderedSource out = NewOrderedSource(std::make_shared<RecordChannel>(10), in.Schema, "Sort",
                                         {"MachineID"});
    f.b.AddStage(fmt::format("Sort:{}", out.Schema->Source), [](PipeContext&) { return Error(); },
                 {{R::Produced, &out}, {R::Consumed, &in}});
    return out;
  };
  OrderedSource sorted = sortLike(csv);
  EXPECT_TRUE(f.pipe->Sources.at(csv.GetId()).Consumed);
  EXPECT_FALSE(f.pipe->Sources.at(sorted.GetId()).Consumed);
  EXPECT_EQ(f.pipe->Tasks.back().Name, "Sort:Computer.csv");
  // A second consumption of csv raises. The stream is named as pipename:source, here
  // "CSVSource:Computer.csv".
  EXPECT_EQ(Raised([&] { sortLike(csv); }),
            "attempt to consume already consumed source detected: CSVSource:Computer.csv");
  EXPECT_EQ(f.pipe->Tasks.size(), 3u);  // the task was added before the registration failed
}

// A record whose JSON form is {"id":<text>}.
class IdRecord : public MappedRecord {
 public:
  explicit IdRecord(std::string id) : id_(std::move(id)) {}
  std::optional<std::string> GetEventType() const override { return std::nullopt; }
  Result<std::string> Hash() const override { return std::string(); }
  std::int64_t ItemsCount() const override { return 1; }
  // The expected JSON lines below match Marshallable's form.
  Result<MarshaledRecord> Marshal() const override { return MakeError("unused"); }
  std::unique_ptr<const JsonMarshaler> Marshallable() const override {
    struct Body : JsonMarshaler {
      std::string id;
      void MarshalJSON(JsonWriter& w) const override {
        w.BeginObject();
        w.Key("id");
        w.String(id);
        w.EndObject();
      }
    };
    auto b = std::make_unique<Body>();
    b->id = id_;
    return b;
  }
  std::string ResourceID() const override { return id_; }

 private:
  std::string id_;
};

// 3000 rows pass through a mapped channel that holds 1000, so Actualize and the sink must run at
// the same time for the pipeline to finish.
TEST(BasicPipelineBuilder, AssembledPipelineRunsFromCsvToJsonLines) {
  Fixture f;
  std::string csvText = "MachineID,Name\n";
  std::string want;
  for (int i = 0; i < 3000; ++i) {
    csvText += fmt::format("m{},n{}\n", i, i);
    // The doubled braces produce literal braces in the expected JSON.
    want += fmt::format("{{\"id\":\"m{}\"}}\n", i);
  }
  auto rf = std::make_shared<StringFactory>("Computer.csv", csvText);
  TypedSource csv = f.b.AddSource(rf, f.csv);

  MappedSource mapped = NewMappedSource(std::make_shared<MappedRecordChannel>(1000),
                                        csv.Schema->Source, "Actualize");
  using R = BasicPipelineBuilder::Registration;
  f.b.AddStage("Actualize:Computer.csv",
               [in = csv, out = mapped](PipeContext& pc) -> Error {
                 // The closer closes the output channel when the stage returns. Without it, the
                 // sink would wait for more records indefinitely.
                 ChannelCloser<MappedRecordPtr> closer(*out.Input);
                 // The field is looked up as "machineid", although the header spells it MachineID.
                 int key = in.Schema->GetFieldIndex("machineid");
                 for (;;) {
                   auto r = in.Input->Receive(pc.Ctx);
                   // A receive error, such as cancellation, ends the stage with that error.
                   if (!r.ok()) return r.error();
                   // An empty optional means the input channel was closed and drained, so the
                   // stage ends successfully.
                   if (!r->has_value()) return Error();
                   std::string id(*(*r)->GetStringValue(static_cast<std::size_t>(key)));
                   // TALLY_TRY returns any send error, such as cancellation, from the stage.
                   TALLY_TRY(out.Input->Send(pc.Ctx, std::make_unique<IdRecord>(id)));
                 }
               },
               {{R::Consumed, &csv}, {R::Produced, &mapped}});

  auto out = std::make_shared<io::StringWriter>();
  // The writer forwards into a shared StringWriter, and its Close does nothing, so the text is
  // still readable after the sink closes it.
  f.b.Serialize(mapped, std::make_shared<JSONLSerializer>([out]() -> Result<std::unique_ptr<io::WriteCloser>> {
    struct Fwd : io::WriteCloser {
      std::shared_ptr<io::StringWriter> w;
      Error Write(std::string_view d) override { return w->Write(d); }
      Error Close() override { return Error(); }
    };
    auto fwd = std::make_unique<Fwd>();
    fwd->w = out;
    return std::unique_ptr<io::WriteCloser>(std::move(fwd));
  }));
  EXPECT_EQ(f.pipe->Tasks.back().Name, "Serialize:Computer.csv");
  // A second sink on the same stream is refused, with the stream named "Actualize:Computer.csv".
  EXPECT_EQ(Raised([&] { f.b.Serialize(mapped, nullptr); }),
            "attempt to consume already consumed source detected: Actualize:Computer.csv");
  f.pipe->Tasks.pop_back();  // drop the task of the refused second sink

  // This runs the read, Actualize and Serialize tasks together, and returns the first failure if
  // one occurs.
  Error err = f.pipe->WaitForPipeline(f.pipe->Context);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out->out, want);
}

}  // namespace
}  // namespace tally::pipeline
