// A result that holds either a value or a captured exception.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace vorlix::utils::ts {

namespace detail {
// A new QZException "Attempting to capture an exception, but no exception is active.".
std::exception_ptr noActiveException() noexcept;
}  // namespace detail

template <class T>
class ExceptionOr {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  // The value alternative (for void: success).
  ExceptionOr() = default;
  explicit ExceptionOr(std::exception_ptr exception) : state_(std::in_place_index<1>, std::move(exception)) {}
  template <class U = T, class = std::enable_if_t<!std::is_void_v<U>>>
  ExceptionOr(U value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design

  // The exception being handled; when none is, a QZException saying so. Never throws.
  static ExceptionOr captureCurrentException() noexcept {
    std::exception_ptr current = std::current_exception();
    if (!current) current = detail::noActiveException();
    return ExceptionOr(std::move(current));
  }

  // 0 value, 1 exception, std::variant_npos when an assignment failed half-way.
  size_t index() const noexcept { return state_.index(); }
  bool hasValue() const noexcept { return state_.index() == 0; }
  bool hasException() const noexcept { return state_.index() == 1; }

  // Rethrows a held exception; returns when a value is held; std::bad_variant_access
  // in the valueless state.
  void rethrowIfException() const {
    if (state_.valueless_by_exception()) throw std::bad_variant_access();
    if (const auto* exception = std::get_if<1>(&state_)) std::rethrow_exception(*exception);
  }

  const std::exception_ptr& exception() const { return std::get<1>(state_); }

  // The value; rethrows a held exception instead.
  template <class U = T, class = std::enable_if_t<!std::is_void_v<U>>>
  U& value() & {
    rethrowIfException();
    return std::get<0>(state_);
  }
  template <class U = T, class = std::enable_if_t<!std::is_void_v<U>>>
  const U& value() const& {
    rethrowIfException();
    return std::get<0>(state_);
  }
  template <class U = T, class = std::enable_if_t<!std::is_void_v<U>>>
  U&& value() && {
    rethrowIfException();
    return std::get<0>(std::move(state_));
  }

 private:
  std::variant<Stored, std::exception_ptr> state_;
};

}  // namespace vorlix::utils::ts
