// Errors are values: a cheap shared handle to an immutable chain of messages.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tally {

// What kind of failure an error is. Callers test for a kind on the error itself
// (`Kind`) or anywhere in its chain (`Is`), whichever their contract asks for.
enum class ErrorKind {
  Generic,
  User,           // the user can fix it by changing a path or flag (exit code 2)
  Cancelled,      // the context was cancelled; never reported on its own
  EndOfFile,      // a stream ended where more was needed ("EOF")
  MissingSource,  // conversion inputs are missing
  MemberMissing,  // a pipeline builder step needed a member it did not have
  Panic,          // an exception escaped a task
  Request,        // an HTTP request was answered with an unexpected status
};

// Optional structured payload of an error (status codes, lists of names, ...).
// Subclass it and fetch it back with `Error::Detail<T>()`.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

// A handle to an error chain; the empty handle means "no error".
// [[nodiscard]] on the type makes every function returning Error warn when its
// result is dropped: ignoring an error must be written down.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  bool Ok() const { return node_ == nullptr; }

  // Full text: own message, then ": " and the cause's text for each link.
  std::string Message() const;
  // This link's own message, without causes.
  const std::string& OwnMessage() const;
  ErrorKind Kind() const;
  // The wrapped error, or an empty handle.
  Error Cause() const;
  // The innermost error of the chain (this one when it wraps nothing).
  Error Root() const;

  // True when this error or any error it wraps has `kind`.
  bool Is(ErrorKind kind) const;
  // The first error in the chain (this one first) that has `kind`, or empty.
  Error Find(ErrorKind kind) const;

  // The first detail of type T in the chain, or nullptr.
  template <typename T>
  const T* Detail() const;

  // Builders. `message` is this link's own text.
  static Error Make(std::string message, ErrorKind kind = ErrorKind::Generic,
                    std::shared_ptr<const ErrorDetail> detail = nullptr);
  static Error Wrap(Error cause, std::string message, ErrorKind kind = ErrorKind::Generic,
                    std::shared_ptr<const ErrorDetail> detail = nullptr);

  // Two handles are equal when they share the same chain (identity, like a sentinel).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  const ErrorDetail* detailAt() const;  // this link's detail
  std::shared_ptr<const Node> node_;
};

template <typename T>
const T* Error::Detail() const {
  for (Error e = *this; e; e = e.Cause()) {
    if (auto* d = dynamic_cast<const T*>(e.detailAt())) return d;
  }
  return nullptr;
}

// A plain error with a formatted message.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::Make(fmt::format(format, std::forward<Args>(args)...));
}

inline Error MakeError(std::string message) { return Error::Make(std::move(message)); }

// `context: cause`. Wrapping an empty cause yields an empty error, so a
// call site can wrap unconditionally.
Error Wrap(Error cause, std::string context);

template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}

// An error the user can resolve by changing the command line or the file system.
Error UserError(std::string message);

// The error of a cancelled context: "context canceled".
Error CancelledError();

// The end of a stream: "EOF".
Error EndOfFileError();

// An operating-system failure: "<op> <path>: <strerror(err)>", e.g.
// "open data.zip: No such file or directory". An empty path leaves "<op>: ...".
Error OsError(std::string_view op, std::string_view path, int err);

}  // namespace tally

// `{}` prints an error's full text, or "<nil>" for no error (printf's %v).
template <>
struct fmt::formatter<tally::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const tally::Error& e, FormatContext& ctx) const {
    std::string text = e ? e.Message() : std::string("<nil>");
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
