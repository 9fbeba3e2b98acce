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
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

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
    if (items_.size() == capacity_ / 2) notFull_.notify_all();
    return item;
  }

  // Receive without watching any cancellation (for the few waits that must not).
  std::optional<T> ReceiveBlocking() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    if (items_.size() == capacity_ / 2) notFull_.notify_all();
    return item;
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

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::deque<T> items_;
  bool closed_ = false;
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
