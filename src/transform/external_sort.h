// The sort stage: turns an unordered record stream into one ordered on a list of key fields.
//
// With no record limit (the conversion's configuration) the whole input is sorted in memory.
// With a positive limit, every full batch is sorted and written by a background task as a
// compressed run to a temporary file ("sortTemp-..."), at most a pool's worth at a time, and at
// the end the runs are merged through a binary min-heap while one read-ahead task per run
// decodes it. Run files live only while the sort task runs: they are closed and deleted on
// every way out, before the output queue is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"
#include "pipeline/pipeline.h"
#include "pipeline/task_group.h"
#include "transform/run_file.h"
#include "transform/sort_key.h"

namespace tally::transform {

using pipeline::OrderedSource;
using pipeline::PipeAction;
using pipeline::PipeContext;
using pipeline::TypedSource;

// Queues between busy stages hold 1000 records, so batches of 256 move with one wake-up each.
inline constexpr std::size_t kSortOutputCapacity = 1000;
inline constexpr std::size_t kRunReadAheadCapacity = 100;
// The in-memory sort sorts what it received so far whenever this many more records arrived.
inline constexpr std::size_t kInMemorySortStretch = 1 << 16;

// A counting semaphore bounding how many batches are sorted and written at once: a run-writing
// task holds one token of PoolChannel while it runs.
struct poolToken {};
struct concurrencyPool {
  std::shared_ptr<Channel<poolToken>> PoolChannel;
  std::int64_t PoolSize = 0;
  // Tokens taken, for the log entries.
  std::atomic<std::int64_t> used{0};
};

// A pool of `size` tokens (at least one).
std::shared_ptr<concurrencyPool> NewConcurrencyPool(std::int64_t size);

struct SortOutput {
  OrderedSource Source;
  PipeAction Task;
};

// Configuration shared by every sort of a conversion.
class SortPipe {
 public:
  // Records per batch; 0 or less sorts everything in memory and writes no file.
  std::int64_t FileSortRecordLimit = 0;
  // Deflate level of the run files: -1 default, 0 stored, 1 fastest .. 9 smallest.
  std::int64_t CompressionLevel = 0;
  // Needed, with at least one token, when FileSortRecordLimit is positive.
  std::shared_ptr<concurrencyPool> pool;

  // Checks the request and returns the "Sort" stream over a queue of 10 records, with the
  // source's schema object and `keys` as passed, and the task that fills it. Fails with the
  // schema's selection error or the key generator's error.
  Result<SortOutput> Sort(const tally::Context& ctx, const TypedSource& source,
                          const std::vector<std::string>& keys) const;
};

// ---- the external path's pieces, exposed for tests ----

// Reads one run during the merge: a read-ahead task decodes containers into `buffer`; the
// merge takes them into `top`.
class sortedFileReader {
 public:
  ~sortedFileReader();
  // Takes the next container into `top`; false (and EOF) once the run is exhausted.
  bool Next();
  // Closes the file (idempotent).
  Error Close();

  int file = -1;
  std::string name;
  std::optional<sortContainer> top;
  bool EOF_ = false;
  std::shared_ptr<gzipRunReader> decoder;
  std::shared_ptr<Channel<sortContainer>> buffer;
};

// Opens the run file `name`, checks its gzip header and starts its read-ahead task in `group`
// (whose context is `gctx`); then waits for the first container.
Result<std::unique_ptr<sortedFileReader>> createSortedFileReader(
    const tally::Context& gctx, pipeline::RecoverableErrorGroup& group, const std::string& name);

// Min-heap of run readers on their head containers.
class fileReaderPriorityQueue {
 public:
  std::vector<sortedFileReader*> readers;

  std::size_t Len() const { return readers.size(); }
  bool Less(std::size_t i, std::size_t j) const {
    return compareSortContainer(*readers[i]->top, *readers[j]->top) < 0;
  }
  void Swap(std::size_t i, std::size_t j) { std::swap(readers[i], readers[j]); }
  void Push(sortedFileReader* r) { readers.push_back(r); }
  sortedFileReader* Pop();

  void Init();
  void Fix(std::size_t i);
  // Removes and returns the minimum.
  sortedFileReader* PopMin();

 private:
  void down(std::size_t i, std::size_t n);
  bool up(std::size_t i);
};

// Total size of the named files; a file whose size cannot be read is logged and counts nothing.
std::uint64_t measureFileConsumption(const tally::Context& ctx,
                                     const std::vector<std::string>& names);

// Writes one sorted run: sorts `batch`, compresses it into `fd` and closes `fd`.
Error writeRun(const tally::Context& ctx, int level, int& fd, const std::string& name,
               sortContainerArray& batch);

}  // namespace tally::transform
