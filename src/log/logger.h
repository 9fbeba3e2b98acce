// Structured logging: logfmt lines through a logger that rides in the Context.
//
// Without a logger in the context every call is a no-op, so code logs
// unconditionally and the command frame decides whether anything is written.
//
//   log::Info(ctx, "msg", "created directory", "path", path);
//   Context c = log::With(ctx, "file", fullpath);   // bound to every later entry
//
// An entry is one line: "lvl" first, then the bound pairs (earliest binding
// first), then the call's pairs, and it reaches the output in a single write.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace tally::log {

// Types that know their own text form through a `String()` member.
template <typename T>
concept HasTextForm = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

// One key or value of an entry. Texts, numbers, booleans, errors, values with
// their own text form and null (absent) have a text form; `Unsupported()`
// stands for kinds without one (lists, maps, records, functions, channels):
// as a key it makes the encoder skip the pair, as a value it is replaced by
// "unsupported value type".
//
// Like std::string_view, a Value made from a text lvalue refers to that text
// instead of copying it, so building an entry costs no allocation per pair.
// Values are meant to live for the call they are passed to; loggers copy
// whatever they keep (see `Owned`).
class Value {
 public:
  enum class Type { Null, String, Int, Uint, Float, Bool, Unsupported };

  Value(std::nullptr_t) : type_(Type::Null) {}  // NOLINT
  Value(const char* s) : type_(s ? Type::String : Type::Null), view_(s ? s : "") {}  // NOLINT
  Value(std::string_view s) : type_(Type::String), view_(s) {}                       // NOLINT
  Value(const std::string& s) : type_(Type::String), view_(s) {}                     // NOLINT
  // A temporary text is kept inside the value.
  Value(std::string&& s) : type_(Type::String), owned_(true), own_(std::move(s)) {}  // NOLINT
  Value(bool b) : type_(Type::Bool), i_(b) {}                                        // NOLINT
  template <std::integral I>
    requires(!std::same_as<I, bool> && std::is_signed_v<I>)
  Value(I i) : type_(Type::Int), i_(static_cast<std::int64_t>(i)) {}  // NOLINT
  template <std::integral I>
    requires(!std::same_as<I, bool> && std::is_unsigned_v<I>)
  Value(I u) : type_(Type::Uint), u_(static_cast<std::uint64_t>(u)) {}  // NOLINT
  Value(double d) : type_(Type::Float), d_(d) {}                        // NOLINT
  // An error is written as its message; no error is written as null.
  Value(const tally::Error& e)  // NOLINT
      : type_(e ? Type::String : Type::Null), owned_(true), own_(e ? e.Message() : std::string()) {}
  // A value with its own text form is written as that text.
  template <HasTextForm T>
    requires(!std::convertible_to<const T&, std::string_view>)
  Value(const T& v) : type_(Type::String), owned_(true), own_(v.String()) {}  // NOLINT
  Value(const std::filesystem::path& p)  // NOLINT
      : type_(Type::String), owned_(true), own_(p.string()) {}

  // A value of a kind with no text form. `shown` is how it appears when an
  // entry that could not be encoded is reported with its pairs as a list.
  static Value Unsupported(std::string shown = std::string()) {
    Value v(std::move(shown));
    v.type_ = Type::Unsupported;
    return v;
  }

  Type type() const { return type_; }
  // The text of a String value (or the shown text of an Unsupported one).
  std::string_view str() const { return owned_ ? std::string_view(own_) : view_; }
  std::int64_t i() const { return i_; }
  std::uint64_t u() const { return u_; }
  double d() const { return d_; }
  bool b() const { return i_ != 0; }

  // A copy that holds its own text, safe to keep after the call.
  Value Owned() const;

  // The default text form, as printf's %v shows it: null as <nil>, texts
  // unchanged, floats in their shortest form (with an exponent below 1e-4
  // and from 1e6 up).
  void AppendText(std::string& out) const;

 private:
  Type type_;
  bool owned_ = false;
  std::string_view view_;
  std::string own_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
};

// Pairs kept by a logger (always owning their texts).
using Pairs = std::vector<Value>;
// Pairs handed to a call: a flat list of alternating keys and values.
using PairList = std::span<const Value>;

// The logger interface; implementations never change after creation, so one
// logger may be used from any number of threads.
class Logger {
 public:
  virtual ~Logger() = default;
  // Writes one entry: the bound pairs, then `pairs`. Returns the encoder's or
  // the stream's failure, which callers of the level functions ignore.
  virtual tally::Error Log(PairList pairs) const = 0;
  // A new logger whose bound pairs are the old ones followed by `pairs`.
  virtual std::shared_ptr<const Logger> With(PairList pairs) const = 0;
  // A new logger whose bound pairs are `pairs` followed by the old ones.
  virtual std::shared_ptr<const Logger> WithPrefix(PairList pairs) const = 0;

  // Braced lists: `logger->Log({"msg", "hello"})`.
  tally::Error Log(std::initializer_list<Value> pairs) const {
    return Log(PairList(pairs.begin(), pairs.size()));
  }
  std::shared_ptr<const Logger> With(std::initializer_list<Value> pairs) const {
    return With(PairList(pairs.begin(), pairs.size()));
  }
  std::shared_ptr<const Logger> WithPrefix(std::initializer_list<Value> pairs) const {
    return WithPrefix(PairList(pairs.begin(), pairs.size()));
  }
};

// A function that builds a Logger over an output stream.
using FormatterFunc = std::function<std::shared_ptr<const Logger>(std::shared_ptr<io::Writer>)>;

// The logfmt line logger over `w`, with no bound pairs. It writes each entry
// with a single call to `w`; it does not lock (New wraps `w` in a SyncWriter).
std::shared_ptr<const Logger> NewLogfmtLogger(std::shared_ptr<io::Writer> w);

// Returns a child of `ctx` carrying a logger that writes to `dest` (each entry
// in one write, under a mutex), built by the context's formatter.
Context New(const Context& ctx, std::shared_ptr<io::Writer> dest);

// The formatter stored in `ctx`, or the logfmt formatter when none (or an
// empty one) is stored.
FormatterFunc Formatter(const Context& ctx);

// The logger in `ctx`, or nullptr.
std::shared_ptr<const Logger> FromContext(const Context& ctx);

// A child of `ctx` whose logger has `pairs` bound after the bound ones; `ctx`
// itself when it carries no logger.
Context WithPairs(const Context& ctx, PairList pairs);

namespace detail {
void write(const Context& ctx, std::string_view level, PairList pairs);
bool debugEnabled(const Context& ctx);

// Nothing in the product stores a formatter or the debug switch; these exist
// so that tests can exercise their lookup.
Context WithDebugSwitch(const Context& ctx, bool on);
Context WithFormatter(const Context& ctx, FormatterFunc formatter);
}  // namespace detail

// Debug entries are written only when the context carries the debug switch.
template <typename... A>
void Debug(const Context& ctx, A&&... pairs) {
  if (!detail::debugEnabled(ctx)) return;
  const std::array<Value, sizeof...(A)> kv{Value(std::forward<A>(pairs))...};
  detail::write(ctx, "debug", kv);
}

template <typename... A>
void Info(const Context& ctx, A&&... pairs) {
  const std::array<Value, sizeof...(A)> kv{Value(std::forward<A>(pairs))...};
  detail::write(ctx, "info", kv);
}

template <typename... A>
void Error(const Context& ctx, A&&... pairs) {
  const std::array<Value, sizeof...(A)> kv{Value(std::forward<A>(pairs))...};
  detail::write(ctx, "error", kv);
}

template <typename... A>
Context With(const Context& ctx, A&&... pairs) {
  const std::array<Value, sizeof...(A)> kv{Value(std::forward<A>(pairs))...};
  return WithPairs(ctx, kv);
}

}  // namespace tally::log
