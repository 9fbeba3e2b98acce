/*
 * Builds the mapping stage: a bounded channel of mapped records and the task that fills it. The
 * task maps the first record on its own thread. It then starts a group of workers that share the
 * input and output through batching receivers and senders. A worker error cancels the group's
 * context, stopping the others, and Wait returns that error. The closer closes the output channel
 * on every way out.
 */
#include "transform/actualize.h"

#include <algorithm>
#include <thread>

#include "pipeline/task_group.h"
#include "pipeline/tracing.h"

namespace tally::transform {

using pipeline::DataRecord;
using pipeline::MappedRecordChannel;
using pipeline::MappedRecordPtr;
using pipeline::PipeContext;
using pipeline::RecoverableErrorGroup;
using pipeline::TracerCloser;

int actualizeWorkers(std::int64_t queueSize, unsigned cores) {
  // Example: queue 10 on 8 cores gives (10+1)/2 = 5 workers. Queue 0 counts as 1 and gives 1.
  // Queue 100 on 4 cores is capped at 4. A core count of 0 (unknown) means one worker.
  std::int64_t wanted = (std::max<std::int64_t>(queueSize, 1) + 1) / 2;
  std::int64_t limit = cores == 0 ? 1 : static_cast<std::int64_t>(cores);
  return static_cast<int>(std::max<std::int64_t>(1, std::min(wanted, limit)));
}

Result<ActualizeOutput> Actualize(const tally::Context& ctx, const TypedSource& source,
                                  std::shared_ptr<const Mapper> mapper, std::int64_t queueSize,
                                  countCallback count) {
  (void)ctx;  // the task works with the pipeline's context it is given when it runs
  std::size_t capacity = static_cast<std::size_t>(std::max<std::int64_t>(queueSize, 1));
  auto out = std::make_shared<MappedRecordChannel>(capacity);
  const int workers = actualizeWorkers(queueSize, std::thread::hardware_concurrency());
  ActualizeOutput result{
      pipeline::NewMappedSource(out, source.Schema ? source.Schema->Source : "", "Actualize"),
      nullptr};
  result.Task = [in = source.Input, out, mapper = std::move(mapper), count = std::move(count),
                 workers](PipeContext& pc) -> Error {
    ChannelCloser<MappedRecordPtr> closer(*out);
    Result<std::optional<DataRecord>> first = in->Receive(pc.Ctx);
    // Input closed or cancelled before any record: the stream ends empty and the task reports no
    // error.
    if (!first.ok() || !first->has_value()) return Error();

    std::shared_ptr<TracerCloser> sub = pc.Tracing->SubTrace("Actualize-Stream");
    struct CloseSub {
      TracerCloser& t;
      ~CloseSub() { t.Close(); }
    } closeSub{*sub};

    MappedRecordPtr mapped = mapper->Map(**first);
    std::int64_t items = mapped ? mapped->ItemsCount() : 0;
    if (count) count(items);
    // A failed send means the run was cancelled, which is not this task's failure.
    if (out->Send(pc.Ctx, std::move(mapped))) return Error();

    // The group's context is a child of the pipeline's, so outside cancellation also stops the
    // workers.
    auto [group, gctx] = RecoverableErrorGroup::WithContext(pc.Ctx);
    for (int i = 0; i < workers; ++i) {
      group->Go([in, out, mapper, count, gctx]() -> Error {
        BatchSender<MappedRecordPtr> sender(*out);
        BatchReceiver<DataRecord> receiver(*in);
        // Flushing before blocking on input keeps a partial batch from sitting unsent while input
        // is slow.
        receiver.OnWait([&] { return sender.Flush(gctx); });
        for (;;) {
          Result<std::optional<DataRecord>> next = receiver.Receive(gctx);
          if (!next.ok()) return next.error();
          if (!next->has_value()) break;
          MappedRecordPtr m = mapper->Map(**next);
          std::int64_t n = m ? m->ItemsCount() : 0;
          if (sender.Send(gctx, std::move(m))) return Error();
          if (count) count(n);
        }
        (void)sender.Flush(gctx);  // a cancelled run reports its cause elsewhere
        return Error();
      });
    }
    return group->Wait();
  };
  return result;
}

}  // namespace tally::transform
