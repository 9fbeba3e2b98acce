// RecoverableErrorGroup: runs tasks on threads of their own, keeps the first failure, cancels
// the shared context when it happens, and turns an exception that escapes a task into a
// PanicError instead of ending the process.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tally::pipeline {

// The lead of a PanicError's message, before the text of the raised value.
inline constexpr std::string_view kPanicLead = "task panicked with an error: ";

// An error of kind ErrorKind::Panic whose message is `message`.
Error PanicError(std::string message);

// The current thread's stack as text, one frame a line (from backtrace()).
std::string StackTrace();

class RecoverableErrorGroup {
 public:
  using Task = std::function<Error()>;

  // A group and its context: a cancellable child of `parent` that the group cancels on the
  // first failure and when Wait returns.
  static std::pair<std::shared_ptr<RecoverableErrorGroup>, Context> WithContext(
      const Context& parent);

  RecoverableErrorGroup(const RecoverableErrorGroup&) = delete;
  RecoverableErrorGroup& operator=(const RecoverableErrorGroup&) = delete;
  // Cancels the context and waits for tasks still running, so no thread outlives the group.
  ~RecoverableErrorGroup();

  // Starts `task` on a thread of its own; never waits. May be called while earlier tasks run.
  void Go(Task task);
  // Waits for every started task, cancels the context, and returns the first failure or none.
  Error Wait();

 private:
  explicit RecoverableErrorGroup(Context::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  void fail(Error err);

  Context::CancelFunc cancel_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::once_flag firstFailure_;
  Error err_;
};

}  // namespace tally::pipeline
