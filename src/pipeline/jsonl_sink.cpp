/*
 * Writes a stream of output records as JSON Lines. Serialize builds the task that pulls records
 * from the stream's queue and drives a Serializer through Start, one Write per record, and End.
 * JSONLSerializer opens its output through the factory at Start, encodes each record into a reused
 * buffer, hands each finished line to the writer in one call, and closes and drops the writer at
 * End.
 */
#include "pipeline/jsonl_sink.h"

#include <optional>
#include <stdexcept>

#include "pipeline/json_writer.h"

namespace tally::pipeline {

Error JSONLSerializer::Start(const MappedSource&) {
  auto opened = writerFactory_();
  // On failure w_ stays empty, so a later End returns no error.
  if (!opened.ok()) return opened.error();
  w_ = std::move(*opened);
  return Error();
}

Error JSONLSerializer::Write(const MappedRecord& record) {
  if (!w_) throw std::logic_error("JSONLSerializer::Write before Start");
  enc_.clear();
  try {
    std::unique_ptr<const JsonMarshaler> value = record.Marshallable();
    JsonWriter writer(enc_, JsonOptions{/*escapeHtml=*/false, /*indent=*/0});
    if (value) {
      writer.Value(*value);
    } else {
      writer.Null();
    }
    if (!writer.Complete()) return MakeError("json: record encoded an unfinished value");
  } catch (const std::logic_error& e) {
    // Logic errors from the encoder become an ordinary failure for this record, "json: <what>",
    // instead of leaving the task.
    return Errorf("json: {}", e.what());
  }
  enc_ += '\n';
  return w_->Write(enc_);
}

Error JSONLSerializer::End() {
  if (!w_) return Error();
  Error err = w_->Close();
  // Dropping the writer makes a second End a no-op.
  w_.reset();
  return err;
}

namespace {

// Runs `f` when the scope ends, also when an exception leaves it.
template <typename F>
struct AtExit {
  F f;
  bool armed = true;
  ~AtExit() {
    if (armed) f();
  }
};
template <typename F>
AtExit(F) -> AtExit<F>;

}  // namespace

PipeAction Serialize(MappedSource in, std::shared_ptr<Serializer> serializer) {
  return [in = std::move(in), serializer = std::move(serializer)](PipeContext& pc) -> Error {
    BatchReceiver<MappedRecordPtr> input(*in.Input);
    auto first = input.Receive(pc.Ctx);
    if (!first.ok()) return first.error();  // cancelled: nothing was opened
    // Start comes after the first Receive, so a stream that ends with no records still gets Start
    // and End, with no Write.
    TALLY_TRY(serializer->Start(in));
    // Ends the output when an exception unwinds the loop below; its result cannot be reported
    // then, the exception is the task's failure.
    AtExit endOnUnwind{[&] { (void)serializer->End(); }};

    Error result;
    std::optional<MappedRecordPtr> next = std::move(*first);
    if (next) {
      std::shared_ptr<TracerCloser> sub = pc.Tracing->SubTrace("Serialize-Write");
      AtExit closeSub{[&] { sub->Close(); }};
      for (;;) {
        if (!*next) throw std::logic_error("a stream of output records carried no record");
        if (Error err = serializer->Write(**next)) {
          result = err;
          break;
        }
        auto received = input.Receive(pc.Ctx);
        if (!received.ok()) {
          result = received.error();
          break;
        }
        if (!received->has_value()) break;
        next = std::move(*received);
      }
    }
    // Disarmed so the normal path calls End exactly once and can report its result.
    endOnUnwind.armed = false;
    Error ended = serializer->End();
    // A write or receive failure outranks End's own failure.
    if (!result) result = ended;
    return result;
  };
}

}  // namespace tally::pipeline
