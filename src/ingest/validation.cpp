#include "ingest/validation.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "ingest/mapped_records.h"

namespace tally::ingest {

namespace {

struct validatorError {
  Error err;
  std::string location;
};

}  // namespace

ValidationStage ValidateMapped(const Context&, const pipeline::MappedSource& input) {
  auto out = std::make_shared<pipeline::MappedRecordChannel>(kValidateCapacity);
  pipeline::MappedSource output = pipeline::NewMappedSource(out, input.Source, "Validate");
  pipeline::PipeAction task = [in = input.Input, out,
                               source = input.Source](pipeline::PipeContext& pc) -> Error {
    std::vector<validatorError> problems;
    // On every way out: the count of problems on the trace, then the output closed.
    struct Finish {
      pipeline::PipeContext& pc;
      pipeline::MappedRecordChannel& out;
      const std::vector<validatorError>& problems;
      ~Finish() {
        const auto count = static_cast<std::int64_t>(problems.size());
        pc.Tracing->SetTrace(
            [count](pipeline::Trace& t) { t.AddInt64Annotation("errors", count); });
        out.Close();
      }
    } finish{pc, *out, problems};

    BatchSender<pipeline::MappedRecordPtr> sender(*out);
    BatchReceiver<pipeline::MappedRecordPtr> receiver(*in);
    receiver.OnWait([&] { return sender.Flush(pc.Ctx); });
    for (;;) {
      auto received = receiver.Receive(pc.Ctx);
      if (!received.ok()) return received.error();
      if (!*received) break;
      pipeline::MappedRecordPtr record = std::move(**received);
      if (auto* v = dynamic_cast<const Validatable*>(record.get())) {
        for (ValidationError& e : v->Validate()) {
          problems.push_back(validatorError{std::move(e.Error), std::move(e.Location)});
        }
      }
      TALLY_TRY(sender.Send(pc.Ctx, std::move(record)));
    }
    TALLY_TRY(sender.Flush(pc.Ctx));
    if (problems.empty()) return Error();
    // The report fails the run, and the failure cancels every other task. Wait until the sink
    // has taken every record, so that the output file still holds them all, the bad ones too.
    (void)out->WaitEmpty(pc.Ctx);
    std::string lines;
    for (const validatorError& p : problems) {
      lines += fmt::format("{}:{}\n", p.location, p.err.Message());
    }
    return Errorf("Validation of {} encountered errors that must be resolved:\n{}", source, lines);
  };
  return ValidationStage{std::move(output), std::move(task)};
}

}  // namespace tally::ingest
