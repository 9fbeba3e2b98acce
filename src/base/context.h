// Context: a cancellation token that also carries values (the logger).
//
// Contexts are immutable handles. A child made by WithCancel has its own stop
// source and is cancelled when its parent is; a child made by WithValue shares
// its parent's cancellation and adds one key/value pair to the lookup chain.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

#include "base/error.h"

namespace tally {

// A key for context values: compare by address, so declare one static
// instance per key (`inline const ContextKey kLoggerKey{"logger"};`).
struct ContextKey {
  const char* name;
};

class Context {
 public:
  using CancelFunc = std::function<void()>;

  // The root context: never cancelled, carries no values.
  static Context Background();

  // A child that is cancelled when `cancel` is called or the parent is cancelled.
  std::pair<Context, CancelFunc> WithCancel() const;

  // A child carrying `value` under `key`, sharing this context's cancellation.
  Context WithValue(const ContextKey& key, std::shared_ptr<const void> value) const;

  // The nearest value stored under `key`, or nullptr.
  std::shared_ptr<const void> RawValue(const ContextKey& key) const;
  template <typename T>
  std::shared_ptr<const T> Value(const ContextKey& key) const {
    return std::static_pointer_cast<const T>(RawValue(key));
  }

  bool Cancelled() const;
  // CancelledError() once cancelled, else no error.
  Error Err() const;
  // For waits: condition_variable_any::wait(lock, ctx.StopToken(), pred).
  std::stop_token StopToken() const;

 private:
  struct CancelState;
  struct ValueNode;
  Context(std::shared_ptr<CancelState> state, std::shared_ptr<const ValueNode> values)
      : state_(std::move(state)), values_(std::move(values)) {}

  std::shared_ptr<CancelState> state_;
  std::shared_ptr<const ValueNode> values_;
};

}  // namespace tally
