/*
 * Drives the stage that ValidateMapped builds: mapped records arrive through a channel, each one
 * passes to the output, and date-time problems are gathered and returned as one error once the
 * input ends. Each problem line names the root CSV file and the row of its record, both read from
 * the record's kept text. The stage also sets an "errors" count annotation on its trace. When
 * cancelled while its output is full, it ends with the cancellation and closes the output.
 */
#include "ingest/validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "ingest/mapped_records.h"
#include "ingest_test_util.h"
#include "pipeline/tracing.h"

namespace tally::ingest {
namespace {

using pipeline::MappedRecordChannel;
using pipeline::MappedRecordPtr;
using testing::TextRecord;

// The first file is the root source that names each problem location.
constexpr char kComputerSource[] =
    "Computer.csv, Computer-Processors.csv, Computer-NetworkInfo.csv, "
    "Computer-VirtualizationInfo.csv";

// The csvrow column holds the row number, which appears as line= in the report, so row 4 is
// reported as line=4.
MappedRecordPtr computer(int row, const std::string& date) {
  auto m = std::make_unique<MappedComputerRecord>();
  m->Envelope =
      ComputerEnvelope{"Computer", StandardComputer{}, "M" + std::to_string(row), "update"};
  m->Envelope.Computer->InventoryDate = date;
  m->Record = TextRecord(kComputerSource, {"MachineID", "csvrow"},
                         {"M" + std::to_string(row), std::to_string(row)});
  return m;
}

// Records the annotations a stage sets on its trace.
struct RecordingSegment final : pipeline::TraceSegment {
  // Guards the map because the stage sets annotations from its own thread.
  std::mutex mu;
  std::map<std::string, std::int64_t> ints;
  void AddAnnotation(std::string_view, std::string_view) override {}
  void AddBoolMetadata(std::string_view, bool) override {}
  void AddInt64Annotation(std::string_view name, std::int64_t value) override {
    std::lock_guard lock(mu);
    ints[std::string(name)] = value;
  }
  void AddInt64Metadata(std::string_view, std::int64_t) override {}
  void AddMetadata(std::string_view, std::string_view) override {}
  std::string Name() const override { return "Validate"; }
  std::shared_ptr<pipeline::TraceSegment> BeginSubsegment(std::string_view) override {
    return nullptr;
  }
  void AddError(const Error&) override {}
  void Flush() override {}
  void Close() override {}
};

struct StageRun {
  Error result;
  std::vector<MappedRecordPtr> passed;
  // Stays -1 when the stage never sets "errors".
  std::int64_t errorsAnnotation = -1;
};

// Feeds `records` through the stage on a producer thread and drains its output.
StageRun runStage(std::vector<MappedRecordPtr> records, const std::string& source) {
  auto in = std::make_shared<MappedRecordChannel>(1000);
  pipeline::MappedSource input = pipeline::NewMappedSource(in, source, "Actualize");
  ValidationStage stage = ValidateMapped(Context::Background(), input);
  EXPECT_EQ(stage.Output.Source, source);
  EXPECT_EQ(stage.Output.Pipename, "Validate");

  auto segment = std::make_shared<RecordingSegment>();
  pipeline::PipeContext pc{Context::Background(), pipeline::NewTracer("Validate", segment)};
  // The producer, the stage and the reader run on separate threads, so a full channel on either
  // side cannot stall the test.
  std::thread producer([&] {
    for (auto& r : records) (void)in->Send(Context::Background(), std::move(r));
    in->Close();
  });
  StageRun run;
  std::thread task([&] { run.result = stage.Task(pc); });
  while (auto r = stage.Output.Input->ReceiveBlocking()) run.passed.push_back(std::move(*r));
  producer.join();
  task.join();
  std::lock_guard lock(segment->mu);
  if (segment->ints.count("errors")) run.errorsAnnotation = segment->ints["errors"];
  return run;
}

TEST(ValidationStage, NoRecordsEndsCleanly) {
  StageRun run = runStage({}, kComputerSource);
  EXPECT_TRUE(run.result.Ok());
  EXPECT_TRUE(run.passed.empty());
  EXPECT_EQ(run.errorsAnnotation, 0);
}

// Rows 2 to 1001 give 1000 records. All of them pass through, rows 4, 500 and 1001 are reported in
// input order, and the count annotation is 3.
TEST(ValidationStage, PassesEveryRecordThenReportsEachProblem) {
  std::vector<MappedRecordPtr> records;
  for (int row = 2; row < 1002; ++row) {
    const bool bad = row == 4 || row == 500 || row == 1001;
    records.push_back(computer(row, bad ? "2021-03-04 05:06:07" : "2021-03-04T05:06:07Z"));
  }
  StageRun run = runStage(std::move(records), kComputerSource);
  EXPECT_EQ(run.passed.size(), 1000u);
  EXPECT_EQ(run.errorsAnnotation, 3);
  // Position 11 is the space, the eleventh character counting from one.
  const std::string detail = std::string(
      "body.inventory_date must be formatted as a date-time but got value \"2021-03-04 05:06:07\", "
      "cannot parse \"2021-03-04 05:06:07\" as an RFC 3339 date-time "
      "(YYYY-MM-DDThh:mm:ss[.fraction] followed by Z, +hh:mm or -hh:mm): expected date and time "
      "separator 'T' at position 11\n");
  EXPECT_EQ(run.result.Message(), std::string("Validation of ") + kComputerSource +
                                      " encountered errors that must be resolved:\n"
                                      "Root Source=Computer.csv,line=4:" +
                                      detail + "Root Source=Computer.csv,line=500:" + detail +
                                      "Root Source=Computer.csv,line=1001:" + detail);
}

// Every item is checked, the empty date included, while OS evidence and business service records
// pass on with no check.
TEST(ValidationStage, InstallerEvidenceItemsAndUncheckedKinds) {
  auto ie = std::make_unique<MappedIERecord>();
  ie->Envelope =
      InstallerEvidenceEnvelope{"InstallerEvidence", StandardInstallerEvidence{}, "M1", "update"};
  ie->Envelope.InstallerEvidence->Items.resize(2);
  ie->Envelope.InstallerEvidence->Items[0].InstallDate = "bad";
  ie->Envelope.InstallerEvidence->Items[1].InstallDate = "";
  // No rows kept: the lines still come, with an empty location before the colon.
  auto os = std::make_unique<MappedOSEvidenceRecord>();
  os->Envelope.OsEvidence.emplace();
  auto bs = std::make_unique<MappedBusinessServiceRecord>();
  bs->Envelope.BusinessService.emplace();
  std::vector<MappedRecordPtr> records;
  records.push_back(std::move(ie));
  records.push_back(std::move(os));
  records.push_back(std::move(bs));
  StageRun run = runStage(std::move(records), "InstallerEvidence-Items.csv");
  EXPECT_EQ(run.passed.size(), 3u);
  EXPECT_THAT(run.result.Message(),
              ::testing::MatchesRegex("Validation of InstallerEvidence-Items.csv encountered "
                                      "errors that must be resolved:\n"
                                      ":body.install_date [^\n]*\"bad\"[^\n]*\n"
                                      ":body.install_date [^\n]*\"\"[^\n]*\n"));
}

TEST(ValidationStage, CancelledWhileTheOutputIsFullEndsWithTheCancellation) {
  // Half again the output's capacity, so the output fills and the stage blocks while records
  // remain.
  const int records = static_cast<int>(kValidateCapacity) * 3 / 2;
  auto in = std::make_shared<MappedRecordChannel>(static_cast<std::size_t>(records));
  for (int i = 0; i < records; ++i) (void)in->Send(Context::Background(), computer(i + 2, "bad"));
  in->Close();
  ValidationStage stage =
      ValidateMapped(Context::Background(), pipeline::NewMappedSource(in, "Computer.csv", "Map"));
  auto [ctx, cancel] = Context::Background().WithCancel();
  pipeline::PipeContext pc{ctx, pipeline::NewTracer("Validate")};
  Error result;
  std::thread task([&] { result = stage.Task(pc); });
  // The output holds fewer than the input; the stage then waits for room until cancelled.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Cancelling must wake the blocked send; the result then carries Cancelled and the output is
  // closed, so readers are not left waiting.
  cancel();
  task.join();
  EXPECT_TRUE(result.Is(ErrorKind::Cancelled)) << result.Message();
  EXPECT_TRUE(stage.Output.Input->Closed());
}

}  // namespace
}  // namespace tally::ingest
