/*
 * Stores each link of an error chain in an immutable shared Node holding its message, kind,
 * optional detail and cause. Wrap builds a new head over an existing chain, so handles are cheap
 * to copy and chains can share tails; every query walks from the head toward the root.
 */
#include "base/error.h"

#include <cstring>

namespace tally {

namespace {
// OwnMessage returns a reference, so an empty handle needs a string that outlives the call.
const std::string kEmpty;
}

struct Error::Node {
  std::string message;
  Error cause;
  ErrorKind kind;
  std::shared_ptr<const ErrorDetail> detail;
};

ErrorKind Error::Kind() const { return node_ ? node_->kind : ErrorKind::Generic; }
Error Error::Cause() const { return node_ ? node_->cause : Error(); }
const ErrorDetail* Error::detailAt() const { return node_ ? node_->detail.get() : nullptr; }

std::string Error::Message() const {
  std::string out;
  for (const Node* n = node_.get(); n; n = n->cause.node_.get()) {
    // A separator goes before every link but the head: a head "open a" over "EOF" prints "open a:
    // EOF".
    if (!out.empty() || n != node_.get()) out += ": ";
    out += n->message;
  }
  return out;
}

const std::string& Error::OwnMessage() const { return node_ ? node_->message : kEmpty; }

Error Error::Root() const {
  Error e = *this;
  while (e.node_ && e.node_->cause) e = e.node_->cause;
  return e;
}

bool Error::Is(ErrorKind kind) const { return static_cast<bool>(Find(kind)); }

Error Error::Find(ErrorKind kind) const {
  for (Error e = *this; e; e = e.Cause()) {
    if (e.Kind() == kind) return e;
  }
  return Error();
}

Error Error::Make(std::string message, ErrorKind kind, std::shared_ptr<const ErrorDetail> detail) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(message), Error(), kind, std::move(detail)});
  return e;
}

Error Error::Wrap(Error cause, std::string message, ErrorKind kind,
                  std::shared_ptr<const ErrorDetail> detail) {
  Error e;
  e.node_ = std::make_shared<const Node>(
      Node{std::move(message), std::move(cause), kind, std::move(detail)});
  return e;
}

Error Wrap(Error cause, std::string context) {
  // Keeps a call site like Wrap(f(), "ctx") from turning success into an error.
  if (!cause) return Error();
  return Error::Wrap(std::move(cause), std::move(context));
}

Error UserError(std::string message) { return Error::Make(std::move(message), ErrorKind::User); }

Error CancelledError() { return Error::Make("context canceled", ErrorKind::Cancelled); }

Error EndOfFileError() { return Error::Make("EOF", ErrorKind::EndOfFile); }

Error OsError(std::string_view op, std::string_view path, int err) {
  char buf[256];
  // GNU strerror_r returns a pointer to the text (not always into buf).
  const char* text = strerror_r(err, buf, sizeof buf);
  if (path.empty()) return Errorf("{}: {}", op, text);
  return Errorf("{} {}: {}", op, path, text);
}

}  // namespace tally
