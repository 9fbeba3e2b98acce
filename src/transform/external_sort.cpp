#include "transform/external_sort.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include "log/logger.h"

namespace tally::transform {

using pipeline::DataRecord;
using pipeline::DefinitionPtr;
using pipeline::RecordChannel;
using pipeline::RecordChannelPtr;
using pipeline::RecoverableErrorGroup;
using pipeline::Trace;
using pipeline::TracerCloser;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
std::int64_t nanos(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace

std::shared_ptr<concurrencyPool> NewConcurrencyPool(std::int64_t size) {
  auto p = std::make_shared<concurrencyPool>();
  p->PoolSize = size < 1 ? 1 : size;
  p->PoolChannel = std::make_shared<Channel<poolToken>>(static_cast<std::size_t>(p->PoolSize));
  return p;
}

// ---- run writing ----

Error writeRun(const tally::Context& ctx, int level, int& fd, const std::string& name,
               sortContainerArray& batch) {
  log::Debug(ctx, "msg", fmt::format("Started sorting before writing to temp file {}", name));
  Clock::time_point t0 = Clock::now();
  batch.Sort();
  log::Debug(ctx, "msg",
             fmt::format("Finished sorting ({:.3f}s elapsed), started encoding to temp file {}",
                         seconds(Clock::now() - t0), name));

  Clock::time_point t1 = Clock::now();
  Error failure;
  {
    gzipRunWriter writer(fd, level);
    failure = writer.Init();
    std::string scratch;
    for (std::size_t i = 0; !failure && i < batch.Len(); ++i) {
      scratch.clear();
      failure = batch.Get(i).appendBinary(scratch);
      if (!failure) failure = writer.WriteFrame(scratch);
    }
    if (!failure) {
      log::Debug(ctx, "msg",
                 fmt::format("Finished encoding ({:.3f}s elapsed) to sort temp file {}",
                             seconds(Clock::now() - t1), name));
    }
    // Closing flushes the compressor: a run whose tail never reached the file is as lost as one
    // that failed mid-way, so a failed flush fails the run too.
    Error closed = writer.Close();
    if (!failure) failure = closed;
  }
  Error fileClosed = closeFd(fd);
  if (!failure) failure = fileClosed;
  if (failure) failure = Wrap(failure, "error occured during encoding");

  Result<std::int64_t> size = fileSize(name);
  if (size.ok()) {
    log::Debug(ctx, "msg", fmt::format("{} files size = {}", name, *size));
  } else {
    log::Error(ctx, "msg", "Error encountered when getting file statistics", "err", size.error());
  }
  return failure;
}

namespace {

// Claims a pool token (waiting while the pool is full) and starts the task that writes `batch`
// as a run into `file`; the task owns the batch and the descriptor from here on.
void sortAndStore(const tally::Context& ctx, int level, runFile file,
                  std::shared_ptr<sortContainerArray> batch, RecoverableErrorGroup& group,
                  const std::shared_ptr<concurrencyPool>& pool) {
  log::Debug(ctx, "msg", "Claiming sort pool channel", "used", pool->used.load(), "max",
             pool->PoolSize);
  // The claim does not watch cancellation: every token is given back by a task that always
  // ends, so the wait is bounded by the writing of the runs in flight. Without a context to
  // cancel it, the send cannot fail.
  (void)pool->PoolChannel->Send(tally::Context::Background(), poolToken{});
  pool->used.fetch_add(1);
  group.Go([ctx, level, file, batch = std::move(batch), pool]() mutable -> Error {
    Error err = writeRun(ctx, level, file.fd, file.name, *batch);
    // The batch is no longer needed; give its memory back before the next batch is admitted.
    batch.reset();
    log::Debug(ctx, "msg", "Returning sort pool channel", "used", pool->used.load(), "max",
               pool->PoolSize);
    pool->used.fetch_sub(1);
    // The token queue holds one token per running task, so this take never waits.
    (void)pool->PoolChannel->ReceiveBlocking();
    return err;
  });
}

}  // namespace

// ---- run reading ----

sortedFileReader::~sortedFileReader() {
  // A destructor has no one to report to; the sort task closes readers explicitly first.
  (void)Close();
}

Error sortedFileReader::Close() { return closeFd(file); }

bool sortedFileReader::Next() {
  std::optional<sortContainer> c = buffer->ReceiveBlocking();
  if (!c) {
    top.reset();
    EOF_ = true;
    return false;
  }
  top = std::move(*c);
  return true;
}

Result<std::unique_ptr<sortedFileReader>> createSortedFileReader(const tally::Context& gctx,
                                                                 RecoverableErrorGroup& group,
                                                                 const std::string& name) {
  auto reader = std::make_unique<sortedFileReader>();
  reader->name = name;
  reader->file = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (reader->file < 0) return OsError("open", name, errno);
  reader->decoder = std::make_shared<gzipRunReader>(reader->file);
  if (Error err = reader->decoder->Open()) return err;
  reader->buffer = std::make_shared<Channel<sortContainer>>(kRunReadAheadCapacity);

  group.Go([gctx, decoder = reader->decoder, buffer = reader->buffer]() -> Error {
    ChannelCloser<sortContainer> closer(*buffer);
    std::string frame;
    for (;;) {
      Result<bool> more = decoder->NextFrame(frame);
      if (!more.ok()) return more.error();
      if (!*more) return Error();
      sortContainer c;
      TALLY_TRY(c.UnmarshalBinary(frame));
      // A cancelled merge is not this task's failure.
      if (buffer->Send(gctx, std::move(c))) return Error();
    }
  });
  reader->Next();
  return reader;
}

// ---- the heap ----

void fileReaderPriorityQueue::down(std::size_t i, std::size_t n) {
  for (;;) {
    std::size_t l = 2 * i + 1;
    if (l >= n) return;
    std::size_t m = l;
    if (l + 1 < n && Less(l + 1, l)) m = l + 1;
    if (!Less(m, i)) return;
    Swap(i, m);
    i = m;
  }
}

bool fileReaderPriorityQueue::up(std::size_t i) {
  std::size_t start = i;
  while (i > 0) {
    std::size_t p = (i - 1) / 2;
    if (!Less(i, p)) break;
    Swap(i, p);
    i = p;
  }
  return i != start;
}

void fileReaderPriorityQueue::Init() {
  std::size_t n = Len();
  for (std::size_t i = n / 2; i-- > 0;) down(i, n);
}

void fileReaderPriorityQueue::Fix(std::size_t i) {
  if (!up(i)) down(i, Len());
}

sortedFileReader* fileReaderPriorityQueue::Pop() {
  sortedFileReader* r = readers.back();
  readers.pop_back();
  return r;
}

sortedFileReader* fileReaderPriorityQueue::PopMin() {
  std::size_t n = Len() - 1;
  Swap(0, n);
  down(0, n);
  return Pop();
}

std::uint64_t measureFileConsumption(const tally::Context& ctx,
                                     const std::vector<std::string>& names) {
  std::uint64_t total = 0;
  for (const std::string& name : names) {
    Result<std::int64_t> size = fileSize(name);
    if (!size.ok()) {
      log::Error(ctx, "msg", "Error encountered when getting file statistics", "err", size.error());
      continue;
    }
    total += static_cast<std::uint64_t>(*size);
  }
  return total;
}

// ---- the sort task ----

namespace {

std::string percent(Clock::duration part, Clock::duration whole) {
  return fmt::format("{:f}",
                     static_cast<double>(nanos(part)) / static_cast<double>(nanos(whole)) * 100.0);
}

class sortTask {
 public:
  sortTask(DefinitionPtr schema, std::shared_ptr<const sortKeyGen> gen, RecordChannelPtr in,
           RecordChannelPtr out, std::int64_t limit, int level,
           std::shared_ptr<concurrencyPool> pool)
      : schema_(std::move(schema)),
        gen_(std::move(gen)),
        in_(std::move(in)),
        out_(std::move(out)),
        limit_(limit),
        level_(level),
        pool_(std::move(pool)) {}

  Error Run(PipeContext& pc) {
    ctx_ = pc.Ctx;
    Error err;
    try {
      err = run(pc);
    } catch (...) {
      finish();
      throw;
    }
    finish();
    return err;
  }

 private:
  Error run(PipeContext& pc);
  // Spills `batch_` as a run; the failure to create its file ends the sort.
  Error spill(const tally::Context& sctx);
  void finish();

  DefinitionPtr schema_;
  std::shared_ptr<const sortKeyGen> gen_;
  RecordChannelPtr in_, out_;
  std::int64_t limit_;
  int level_;
  std::shared_ptr<concurrencyPool> pool_;

  tally::Context ctx_ = tally::Context::Background();
  std::shared_ptr<RecoverableErrorGroup> sortGroup_;
  std::shared_ptr<RecoverableErrorGroup> mergeGroup_;
  tally::Context::CancelFunc cancelMerge_;
  std::shared_ptr<sortContainerArray> batch_ = std::make_shared<sortContainerArray>();
  // In memory: the ends of the stretches of batch_ sorted so far.
  std::vector<std::size_t> sortedEnds_;
  std::vector<std::string> runNames_;
  std::vector<std::unique_ptr<sortedFileReader>> readers_;
  std::shared_ptr<TracerCloser> streamOut_;
  bool inputBegun_ = false;
  std::int64_t outputCount_ = 0;
};

Error sortTask::spill(const tally::Context& sctx) {
  Result<runFile> file = createRunFile();
  if (!file.ok()) {
    log::Error(ctx_, "msg", "Cannot create temporary file", "err", file.error());
    return file.error();
  }
  runNames_.push_back(file->name);
  sortAndStore(sctx, level_, std::move(*file), std::move(batch_), *sortGroup_, pool_);
  batch_ = std::make_shared<sortContainerArray>();
  batch_->items.reserve(static_cast<std::size_t>(limit_));
  return Error();
}

Error sortTask::run(PipeContext& pc) {
  auto [group, sctx] = RecoverableErrorGroup::WithContext(pc.Ctx);
  sortGroup_ = group;

  BatchReceiver<DataRecord> input(*in_);
  Result<std::optional<DataRecord>> next = input.Receive(sctx);
  if (!next.ok()) return Error();  // cancelled before anything was read
  inputBegun_ = true;

  pc.Tracing->SetTrace([&](Trace& t) { t.AddAnnotation("Source", schema_->Source); });
  std::shared_ptr<TracerCloser> streamIn = pc.Tracing->SubTrace("Sort-StreamIn");
  struct CloseIn {
    TracerCloser& t;
    ~CloseIn() { t.Close(); }
  } closeIn{*streamIn};
  log::Debug(ctx_, "msg", "Started Sorting");
  Clock::time_point started = Clock::now();
  Clock::duration waiting{};
  std::int64_t read = 0;

  std::optional<DataRecord> record = std::move(*next);
  while (record) {
    if (limit_ > 0 && static_cast<std::int64_t>(batch_->Len()) >= limit_) {
      TALLY_TRY(spill(sctx));
    }
    Result<sortContainer> c = gen_->NewContainer(*record);
    if (!c.ok()) return c.error();
    batch_->items.push_back(std::move(*c));
    ++read;
    if (limit_ == 0) {
      // Sorting a stretch at a time uses the time this task would spend waiting for input.
      const std::size_t from = sortedEnds_.empty() ? 0 : sortedEnds_.back();
      if (batch_->Len() - from >= kInMemorySortStretch) {
        batch_->SortRange(from, batch_->Len());
        sortedEnds_.push_back(batch_->Len());
      }
    }

    Clock::time_point w = Clock::now();
    next = input.Receive(sctx);
    if (!next.ok()) {
      // Cancelled, from outside or by a failed run-writing task: only the latter is ours.
      Error failed = sortGroup_->Wait();
      if (failed) {
        log::Error(ctx_, "msg", "One of sort tasks failed", "err", failed);
        return failed;
      }
      return Error();
    }
    record = std::move(*next);
    if (record) waiting += Clock::now() - w;
  }

  Clock::duration reading = Clock::now() - started;
  streamIn->SetTrace([&](Trace& t) {
    t.AddInt64Metadata("TotalTimeReadingNS", nanos(reading));
    t.AddInt64Metadata("TotalTimeWaitingNS", nanos(waiting));
    if (reading.count() != 0) t.AddMetadata("PercentTimeBlocked", percent(waiting, reading));
    t.AddInt64Metadata("TotalRecords", read);
  });
  streamIn->Close();
  streamOut_ = pc.Tracing->SubTrace("Sort-StreamOut");

  if (runNames_.empty()) {
    log::Debug(ctx_, "msg", "Data received. Starting sort", "InputCount", read);
    const std::size_t from = sortedEnds_.empty() ? 0 : sortedEnds_.back();
    batch_->SortRange(from, batch_->Len());
    sortedEnds_.push_back(batch_->Len());
    log::Debug(ctx_, "msg", "Data sorted. Streaming started");
    BatchSender<DataRecord> output(*out_);
    sortedRangesMerger merged(*batch_, sortedEnds_);
    while (std::optional<std::size_t> next = merged.Next()) {
      sortContainer& c = batch_->items[*next];
      if (output.Send(sctx, DataRecord(schema_, std::move(c.RecordValues)))) return Error();
      ++outputCount_;
    }
    (void)output.Flush(sctx);  // cancelled: the cause is reported by whoever cancelled
    return Error();
  }

  TALLY_TRY(spill(sctx));
  batch_.reset();
  streamOut_->SetTrace([&](Trace& t) {
    t.AddInt64Metadata("SortTempFileCount", static_cast<std::int64_t>(runNames_.size()));
  });
  log::Debug(ctx_, "msg", "Sort has finished receiving data. Waiting for sort tasks to finish",
             "InputCount", read);
  if (Error failed = sortGroup_->Wait()) {
    log::Error(ctx_, "msg", "One of sort tasks failed", "err", failed);
    return failed;
  }

  auto [mctx, cancelMerge] = pc.Ctx.WithCancel();
  cancelMerge_ = std::move(cancelMerge);
  auto [mgroup, mgctx] = RecoverableErrorGroup::WithContext(mctx);
  mergeGroup_ = mgroup;

  std::uint64_t diskUsed = measureFileConsumption(ctx_, runNames_);
  log::Debug(ctx_, "msg", "Sort will now start to feed results", "FileCount", runNames_.size(),
             "TotalDiskUsedBytes", diskUsed);

  fileReaderPriorityQueue heap;
  for (const std::string& name : runNames_) {
    Result<std::unique_ptr<sortedFileReader>> reader =
        createSortedFileReader(mgctx, *mergeGroup_, name);
    if (!reader.ok()) {
      log::Error(ctx_, "msg", "Cannot create sorted File Reader", "err", reader.error());
      return reader.error();
    }
    readers_.push_back(std::move(*reader));
    if (!readers_.back()->EOF_) heap.Push(readers_.back().get());
  }
  heap.Init();

  Clock::time_point streaming = Clock::now();
  Clock::duration outWaiting{};
  bool stopped = false;
  BatchSender<DataRecord> output(*out_);
  while (heap.Len() > 0) {
    sortedFileReader* head = heap.readers[0];
    Clock::time_point s = Clock::now();
    if (output.Send(mgctx, DataRecord(schema_, std::move(head->top->RecordValues)))) {
      stopped = true;
      break;
    }
    ++outputCount_;
    outWaiting += Clock::now() - s;
    if (head->Next()) {
      heap.Fix(0);
    } else {
      heap.PopMin();
    }
  }
  if (!stopped && output.Flush(mgctx)) stopped = true;
  if (!stopped) {
    Clock::duration total = Clock::now() - streaming;
    streamOut_->SetTrace([&](Trace& t) {
      t.AddInt64Metadata("TotalTimeStreamingOutNS", nanos(total));
      t.AddInt64Metadata("TotalTimeWaitingNS", nanos(outWaiting));
      if (total.count() != 0) t.AddMetadata("PercentTimeBlocked", percent(outWaiting, total));
    });
  }
  // Read-ahead tasks end by themselves when the merge is done or was cancelled.
  Error failed = mergeGroup_->Wait();
  mergeGroup_.reset();
  return failed;
}

void sortTask::finish() {
  // No background task may outlive the sort or touch a run file after it is closed: stop and
  // join the readers, then let the writers finish. Their results were collected where they
  // matter; on the other ways out the sort's own result is the one that counts.
  if (mergeGroup_) {
    cancelMerge_();
    (void)mergeGroup_->Wait();
  }
  if (sortGroup_) (void)sortGroup_->Wait();

  for (auto it = readers_.rbegin(); it != readers_.rend(); ++it) {
    if (Error err = (*it)->Close()) {
      log::Error(ctx_, "msg", "Failed to close file", "File", (*it)->name, "Reason", err);
    }
  }
  if (streamOut_) streamOut_->Close();
  if (inputBegun_) log::Debug(ctx_, "msg", "Completed Sort", "OutputCount", outputCount_);
  if (!runNames_.empty()) {
    log::Debug(ctx_, "msg", "Removing Sort temp files", "FileCount", runNames_.size());
    for (const std::string& name : runNames_) {
      if (::unlink(name.c_str()) != 0) {
        log::Error(ctx_, "msg", "Failed to delete file", "File", name, "Reason",
                   OsError("remove", name, errno));
      }
    }
  }
  out_->Close();
}

}  // namespace

Result<SortOutput> SortPipe::Sort(const tally::Context& ctx, const TypedSource& source,
                                  const std::vector<std::string>& keys) const {
  (void)ctx;  // the task logs through the pipeline's context it is given when it runs
  Result<std::vector<const FieldDefinition*>> fields = source.Schema->SelectFields(keys);
  if (!fields.ok()) return fields.error();
  Result<sortKeyGen> gen = createSortKeyGen(source.Schema, *fields);
  if (!gen.ok()) return gen.error();
  if (FileSortRecordLimit > 0) {
    if (!pool || !pool->PoolChannel || pool->PoolSize < 1) {
      return MakeError("a sort with a record limit needs a pool of at least one token");
    }
    if (CompressionLevel < -1 || CompressionLevel > 9) {
      return Errorf("invalid compression level {}: use -1 to 9", CompressionLevel);
    }
  }

  auto out = std::make_shared<RecordChannel>(kSortOutputCapacity);
  SortOutput result{pipeline::NewOrderedSource(out, source.Schema, "Sort", keys), nullptr};
  auto sharedGen = std::make_shared<const sortKeyGen>(std::move(*gen));
  result.Task = [schema = source.Schema, sharedGen, in = source.Input, out,
                 limit = FileSortRecordLimit, level = static_cast<int>(CompressionLevel),
                 pool = pool](PipeContext& pc) -> Error {
    sortTask task(schema, sharedGen, in, out, limit, level, pool);
    return task.Run(pc);
  };
  return result;
}

}  // namespace tally::transform
