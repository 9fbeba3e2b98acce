// Result<T>: a value or an Error, never both.
#pragma once

#include <cassert>
#include <stdexcept>
#include <utility>
#include <variant>

#include "base/error.h"

namespace tally {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {  // NOLINT
    if (!std::get<1>(v_)) throw std::logic_error("Result built from an empty Error");
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The error; empty when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  T& value() & { return checked(); }
  const T& value() const& { return const_cast<Result*>(this)->checked(); }
  T&& value() && { return std::move(checked()); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  T& checked() {
    if (!ok()) throw std::logic_error("value() of a failed Result: " + std::get<1>(v_).Message());
    return std::get<0>(v_);
  }
  std::variant<T, Error> v_;
};

}  // namespace tally

// Propagate a failure: TALLY_TRY(err_expr) returns the error when set.
#define TALLY_TRY(expr)                        \
  do {                                         \
    if (::tally::Error tally_e_ = (expr)) {    \
      return tally_e_;                         \
    }                                          \
  } while (0)
