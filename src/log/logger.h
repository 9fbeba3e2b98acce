// Structured logging: logfmt lines through a logger that rides in the Context.
//
// Without a logger in the context every call is a no-op, so code logs
// unconditionally and the command frame decides whether anything is written.
//
//   log::Info(ctx, "msg", "created directory", "path", path);
//   Context c = log::With(ctx, "file", fullpath);   // bound to every later entry
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace tally::log {

// One key or value of an entry. Texts, numbers, booleans, errors and null have
// a text form; `Unsupported()` stands for kinds without one (lists, maps,
// records, functions, channels), which the encoder refuses or replaces.
class Value {
 public:
  enum class Type { Null, String, Int, Uint, Float, Bool, Unsupported };

  Value(std::nullptr_t) : type_(Type::Null) {}                          // NOLINT
  Value(const char* s) : type_(s ? Type::String : Type::Null), s_(s ? s : "") {}  // NOLINT
  Value(std::string s) : type_(Type::String), s_(std::move(s)) {}       // NOLINT
  Value(std::string_view s) : type_(Type::String), s_(s) {}             // NOLINT
  Value(bool b) : type_(Type::Bool), i_(b) {}                           // NOLINT
  template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                             std::is_signed_v<I>, int> = 0>
  Value(I i) : type_(Type::Int), i_(static_cast<std::int64_t>(i)) {}    // NOLINT
  template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                             std::is_unsigned_v<I>, int> = 0>
  Value(I u) : type_(Type::Uint), u_(static_cast<std::uint64_t>(u)) {}  // NOLINT
  Value(double d) : type_(Type::Float), d_(d) {}                        // NOLINT
  // An error is written as its message; no error is written as null.
  Value(const tally::Error& e)                                          // NOLINT
      : type_(e ? Type::String : Type::Null), s_(e ? e.Message() : std::string()) {}

  static Value Unsupported() {
    Value v(nullptr);
    v.type_ = Type::Unsupported;
    return v;
  }

  Type type() const { return type_; }
  const std::string& str() const { return s_; }
  std::int64_t i() const { return i_; }
  std::uint64_t u() const { return u_; }
  double d() const { return d_; }
  bool b() const { return i_ != 0; }

 private:
  Type type_;
  std::string s_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
};

using Pairs = std::vector<Value>;

// The logger interface; implementations never change after creation.
class Logger {
 public:
  virtual ~Logger() = default;
  // Writes one entry: the bound pairs, then `pairs`. Returns the encoder's or
  // the stream's failure, which callers of the level functions ignore.
  virtual tally::Error Log(const Pairs& pairs) const = 0;
  virtual std::shared_ptr<const Logger> With(const Pairs& pairs) const = 0;
  virtual std::shared_ptr<const Logger> WithPrefix(const Pairs& pairs) const = 0;
};

// A function that builds a Logger over an output stream.
using FormatterFunc = std::shared_ptr<const Logger> (*)(std::shared_ptr<io::Writer>);

// Returns a child of `ctx` carrying a logfmt logger that writes to `dest`
// (each entry in one write, under a mutex).
Context New(const Context& ctx, std::shared_ptr<io::Writer> dest);

// The formatter stored in `ctx`, or the logfmt formatter.
FormatterFunc Formatter(const Context& ctx);

// The logger in `ctx`, or nullptr.
std::shared_ptr<const Logger> FromContext(const Context& ctx);

// A child of `ctx` whose logger has `pairs` bound after the bound ones; `ctx`
// itself when it carries no logger.
Context WithPairs(const Context& ctx, const Pairs& pairs);

namespace detail {
void write(const Context& ctx, const char* level, const Pairs& pairs);
bool debugEnabled(const Context& ctx);
}  // namespace detail

template <typename... A>
void Debug(const Context& ctx, A&&... pairs) {
  if (!detail::debugEnabled(ctx)) return;
  detail::write(ctx, "debug", Pairs{Value(std::forward<A>(pairs))...});
}

template <typename... A>
void Info(const Context& ctx, A&&... pairs) {
  detail::write(ctx, "info", Pairs{Value(std::forward<A>(pairs))...});
}

template <typename... A>
void Error(const Context& ctx, A&&... pairs) {
  detail::write(ctx, "error", Pairs{Value(std::forward<A>(pairs))...});
}

template <typename... A>
Context With(const Context& ctx, A&&... pairs) {
  return WithPairs(ctx, Pairs{Value(std::forward<A>(pairs))...});
}

}  // namespace tally::log
