/*
 * Runs tasks on threads of their own, keeps the first error a task returns or throws, and cancels
 * the group's context at that moment. Go adds a thread under the mutex. Each thread turns an
 * escaped exception into a panic error that carries a stack trace, then passes any error to fail,
 * where a once flag lets only the first through. Wait joins in batches until no thread is left,
 * cancels the context and returns the stored error. The destructor cancels first and then waits,
 * so every thread ends before the group does.
 */
#include "pipeline/task_group.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace tally::pipeline {

Error PanicError(std::string message) { return Error::Make(std::move(message), ErrorKind::Panic); }

std::string StackTrace() {
  void* frames[64];
  // At most 64 frames are captured; deeper stacks are cut off at the outermost frames.
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += '\n';
    // backtrace_symbols can return null; then raw frame addresses are printed instead.
    if (symbols) {
      out += symbols[i];
    } else {
      out += fmt::format("{}", frames[i]);
    }
  }
  std::free(symbols);
  return out;
}

std::pair<std::shared_ptr<RecoverableErrorGroup>, Context> RecoverableErrorGroup::WithContext(
    const Context& parent) {
  auto [ctx, cancel] = parent.WithCancel();
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<RecoverableErrorGroup> g(new RecoverableErrorGroup(std::move(cancel)));
  return {std::move(g), std::move(ctx)};
}

RecoverableErrorGroup::~RecoverableErrorGroup() {
  cancel_();
  // The result is of no use to anyone once the group is gone; the wait only keeps threads
  // from outliving it.
  (void)Wait();
}

void RecoverableErrorGroup::fail(Error err) {
  // Later failures are dropped; only the first one is stored and triggers cancellation.
  std::call_once(firstFailure_, [&] {
    err_ = std::move(err);
    cancel_();
  });
}

namespace {

Error panicFrom(const std::string& what) {
  std::string trace = StackTrace();
  // The trace also goes to stdout at once, so it is seen even if the error is never reported.
  std::fputs((trace + "\n").c_str(), stdout);
  std::fflush(stdout);
  return PanicError(fmt::format("{}{} \nStack trace: {}", kPanicLead, what, trace));
}

}  // namespace

void RecoverableErrorGroup::Go(Task task) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, task = std::move(task)]() {
    Error err;
    try {
      err = task();
    } catch (const Error& e) {
      err = panicFrom(e.Message());
    } catch (const std::exception& e) {
      err = panicFrom(e.what());
    } catch (...) {
      err = panicFrom("unknown exception");
    }
    if (err) fail(std::move(err));
  });
}

Error RecoverableErrorGroup::Wait() {
  // Tasks may start further tasks while we wait: join until no thread is left.
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lock(mu_);
      // Swapping under the lock and joining outside it lets running tasks call Go without
      // deadlock; their threads land in the next batch.
      batch.swap(threads_);
    }
    if (batch.empty()) break;
    for (std::thread& t : batch) t.join();
  }
  cancel_();
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace tally::pipeline
