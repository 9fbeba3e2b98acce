/*
 * Builds the tree of cancellation scopes and the value chain behind Context. Cancelling a scope's
 * stop source reaches each descendant through stop callbacks on its parent's token; values form an
 * immutable list that WithValue prepends to and WithCancel passes on unchanged.
 */
#include "base/context.h"

#include <optional>

namespace tally {

struct Context::CancelState {
  std::stop_source stop;
  // Keeps the parent alive and forwards its cancellation to this scope.
  std::shared_ptr<CancelState> parent;
  // Declared last so it is destroyed first: the callback leaves the parent's stop state before
  // `parent` is released.
  std::optional<std::stop_callback<std::function<void()>>> forward;
};

struct Context::ValueNode {
  const ContextKey* key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ValueNode> next;
};

Context Context::Background() {
  static const std::shared_ptr<CancelState> root = [] {
    auto s = std::make_shared<CancelState>();
    return s;
  }();
  return Context(root, nullptr);
}

std::pair<Context, Context::CancelFunc> Context::WithCancel() const {
  auto child = std::make_shared<CancelState>();
  child->parent = state_;
  // The callback captures a copy of the stop source, not `child`, so the state that owns the
  // callback is not also kept alive by it.
  std::stop_source childStop = child->stop;
  // Registered after `child` is complete: if the parent is already cancelled,
  // the callback runs at once and cancels the child.
  child->forward.emplace(state_->stop.get_token(),
                         std::function<void()>([childStop]() mutable { childStop.request_stop(); }));
  std::stop_source own = child->stop;
  CancelFunc cancel = [own]() mutable { own.request_stop(); };
  return {Context(std::move(child), values_), std::move(cancel)};
}

Context Context::WithValue(const ContextKey& key, std::shared_ptr<const void> value) const {
  auto node = std::make_shared<const ValueNode>(ValueNode{&key, std::move(value), values_});
  return Context(state_, std::move(node));
}

std::shared_ptr<const void> Context::RawValue(const ContextKey& key) const {
  // Newest node first, so a later WithValue under the same key shadows an earlier one.
  for (const ValueNode* n = values_.get(); n; n = n->next.get()) {
    if (n->key == &key) return n->value;
  }
  return nullptr;
}

bool Context::Cancelled() const { return state_->stop.stop_requested(); }
std::stop_token Context::StopToken() const { return state_->stop.get_token(); }

Error Context::Err() const { return Cancelled() ? CancelledError() : Error(); }

}  // namespace tally
