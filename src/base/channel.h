// Channel<T>: a bounded, closable queue between a producing task and its consumers.
//
// Send and Receive also return when the caller's context is cancelled, so no
// task stays blocked on a queue after its pipeline failed.
//
// Waking is kept rare: a blocked receiver is woken when the queue turns
// non-empty; a blocked sender (who only sleeps on a full queue) is woken once
// the queue has drained to half its capacity, so that it refills in a batch
// instead of sleeping and waking for every record. No wake-up is lost: a
// receiver only sleeps on an empty queue, and on the way there it passed the
// half mark.
//
// Busy stages move records in batches (SendBatch, ReceiveBatch, and the BatchSender and
// BatchReceiver below): one lock and at most one wake-up per batch instead of per record.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace tally {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while the queue is full. Fails with CancelledError() when `ctx` is
  // cancelled first. Sending on a closed channel is a programming error.
  Error Send(const Context& ctx, T item) {
    std::unique_lock lock(mu_);
    if (items_.size() >= capacity_) {
      bool room = notFull_.wait(lock, ctx.StopToken(),
                                [&] { return items_.size() < capacity_ || closed_; });
      if (!room) return CancelledError();
    }
    if (closed_) throw std::logic_error("send on a closed channel");
    if (ctx.Cancelled()) return CancelledError();
    items_.push_back(std::move(item));
    if (items_.size() == 1) notEmpty_.notify_all();
    return Error();
  }

  // Blocks while the queue is empty and open. Gives the next item, or nullopt
  // once the channel is closed and drained; CancelledError() when `ctx` is
  // cancelled first.
  Result<std::optional<T>> Receive(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (items_.empty() && !closed_) {
      bool ready = notEmpty_.wait(lock, ctx.StopToken(), [&] { return !items_.empty() || closed_; });
      if (!ready) return CancelledError();
    }
    if (ctx.Cancelled()) return CancelledError();
    if (items_.empty()) return std::optional<T>();
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    afterTaking(items_.size() + 1);
    return item;
  }

  // Receive without watching any cancellation (for the few waits that must not).
  std::optional<T> ReceiveBlocking() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    afterTaking(items_.size() + 1);
    return item;
  }

  // Moves the items of `batch` into the queue in order, waiting for room as often as needed, and
  // leaves `batch` empty. Fails with CancelledError() when `ctx` is cancelled first; what was
  // not queued by then is dropped.
  Error SendBatch(const Context& ctx, std::vector<T>& batch) {
    std::unique_lock lock(mu_);
    std::size_t next = 0;
    while (next < batch.size()) {
      if (items_.size() >= capacity_) {
        bool room = notFull_.wait(lock, ctx.StopToken(),
                                  [&] { return items_.size() < capacity_ || closed_; });
        if (!room) {
          batch.clear();
          return CancelledError();
        }
      }
      if (closed_) throw std::logic_error("send on a closed channel");
      if (ctx.Cancelled()) {
        batch.clear();
        return CancelledError();
      }
      const bool wasEmpty = items_.empty();
      while (next < batch.size() && items_.size() < capacity_) {
        items_.push_back(std::move(batch[next++]));
      }
      if (wasEmpty) notEmpty_.notify_all();
    }
    batch.clear();
    return Error();
  }

  // Waits like Receive, then moves up to `max` queued items (at least one) to the end of `out`.
  // Gives false once the channel is closed and drained.
  Result<bool> ReceiveBatch(const Context& ctx, std::vector<T>& out, std::size_t max) {
    std::unique_lock lock(mu_);
    if (items_.empty() && !closed_) {
      bool ready =
          notEmpty_.wait(lock, ctx.StopToken(), [&] { return !items_.empty() || closed_; });
      if (!ready) return CancelledError();
    }
    if (ctx.Cancelled()) return CancelledError();
    return takeLocked(out, max) > 0;
  }

  // ReceiveBatch without watching any cancellation.
  bool ReceiveBatchBlocking(std::vector<T>& out, std::size_t max) {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !items_.empty() || closed_; });
    return takeLocked(out, max) > 0;
  }

  // Without waiting: moves up to `max` queued items to the end of `out` and gives their count.
  std::size_t TryReceiveBatch(std::vector<T>& out, std::size_t max) {
    std::lock_guard lock(mu_);
    return takeLocked(out, max);
  }

  // Waits until every queued item has been taken by a receiver. Fails with CancelledError()
  // when `ctx` is cancelled first.
  Error WaitEmpty(const Context& ctx) {
    std::unique_lock lock(mu_);
    ++drainWaiters_;
    bool empty = notFull_.wait(lock, ctx.StopToken(), [&] { return items_.empty(); });
    --drainWaiters_;
    return empty ? Error() : CancelledError();
  }

  // Ends the stream: receivers drain what is queued, then see the end.
  // Closing twice is harmless.
  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Capacity() const { return capacity_; }
  // How many items a batching end moves at a time: half the queue, at most 256.
  std::size_t BatchSize() const { return std::clamp<std::size_t>(capacity_ / 2, 1, 256); }

 private:
  std::size_t takeLocked(std::vector<T>& out, std::size_t max) {
    const std::size_t before = items_.size();
    const std::size_t n = std::min(before, max == 0 ? std::size_t{1} : max);
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    afterTaking(before);
    return n;
  }

  // A sender only sleeps on a full queue: wake it once the queue crosses the half mark. Wake
  // WaitEmpty callers once the queue is empty.
  void afterTaking(std::size_t before) {
    const std::size_t half = capacity_ / 2;
    const std::size_t now = items_.size();
    if ((before > half && now <= half) || (now == 0 && drainWaiters_ > 0)) notFull_.notify_all();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::deque<T> items_;
  bool closed_ = false;
  int drainWaiters_ = 0;
};

// The receiving end of a busy stage: takes a batch of records per lock and hands them out one
// by one. Before it waits on an empty queue it runs the wait hook, where a stage passes on what
// it holds in its own BatchSender, so no record waits in a local batch while its stage sleeps.
template <typename T>
class BatchReceiver {
 public:
  explicit BatchReceiver(Channel<T>& ch) : ch_(ch), batch_(ch.BatchSize()) {}
  BatchReceiver(const BatchReceiver&) = delete;
  BatchReceiver& operator=(const BatchReceiver&) = delete;

  void OnWait(std::function<Error()> hook) { onWait_ = std::move(hook); }

  // As Channel::Receive; a failing wait hook fails the receive.
  Result<std::optional<T>> Receive(const Context& ctx) {
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
      if (ch_.TryReceiveBatch(buf_, batch_) == 0) {
        if (onWait_) {
          if (Error err = onWait_()) return err;
        }
        Result<bool> got = ch_.ReceiveBatch(ctx, buf_, batch_);
        if (!got.ok()) return got.error();
        if (!*got) return std::optional<T>();
      }
    }
    return std::optional<T>(std::move(buf_[pos_++]));
  }

  // As Channel::ReceiveBlocking; a failing wait hook ends the stream here.
  std::optional<T> ReceiveBlocking() {
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
      if (ch_.TryReceiveBatch(buf_, batch_) == 0) {
        if (onWait_ && onWait_()) return std::nullopt;
        if (!ch_.ReceiveBatchBlocking(buf_, batch_)) return std::nullopt;
      }
    }
    return std::optional<T>(std::move(buf_[pos_++]));
  }

 private:
  Channel<T>& ch_;
  const std::size_t batch_;
  std::function<Error()> onWait_;
  std::vector<T> buf_;
  std::size_t pos_ = 0;
};

// The sending end of a busy stage: collects records and queues them a batch at a time. The
// producer calls Flush before it waits for input and when its stream ends.
template <typename T>
class BatchSender {
 public:
  explicit BatchSender(Channel<T>& ch) : ch_(ch), batch_(ch.BatchSize()) { buf_.reserve(batch_); }
  BatchSender(const BatchSender&) = delete;
  BatchSender& operator=(const BatchSender&) = delete;

  Error Send(const Context& ctx, T item) {
    buf_.push_back(std::move(item));
    if (buf_.size() >= batch_) return Flush(ctx);
    return Error();
  }

  Error Flush(const Context& ctx) {
    if (buf_.empty()) return Error();
    return ch_.SendBatch(ctx, buf_);
  }

 private:
  Channel<T>& ch_;
  const std::size_t batch_;
  std::vector<T> buf_;
};

// Closes a channel when the scope ends, on every way out of a producing task.
template <typename T>
class ChannelCloser {
 public:
  explicit ChannelCloser(Channel<T>& ch) : ch_(ch) {}
  ~ChannelCloser() { ch_.Close(); }
  ChannelCloser(const ChannelCloser&) = delete;
  ChannelCloser& operator=(const ChannelCloser&) = delete;

 private:
  Channel<T>& ch_;
};

}  // namespace tally
