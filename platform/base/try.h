// QUORREL_TRY: the one way a failure travels up the call stack.
//
// Failures are values (std::expected<T, E>); a function that cannot go on
// without a callee's result hands the callee's error to its own caller:
//
//   auto id = QUORREL_TRY(Id::parse(text));   // a temporary: yields the value
//   QUORREL_TRY(check_declared_id(name));     // expected<void>: only checks
//
//   auto parsed = parse_trace(text);          // a held result: only checks,
//   QUORREL_TRY(parsed);                      // `parsed` keeps its value
//
// On failure the enclosing function returns std::unexpected(error). The
// enclosing function's error type must be constructible from the callee's.
// The argument is evaluated exactly once. Given a temporary, the macro
// yields the value (moved out of the temporary); given a named result
// (an lvalue), it yields nothing, so a held result is never moved from or
// copied.
//
// The macro is a GNU statement expression (g++ and clang both support it);
// that is what lets it return from the enclosing function and still yield a
// value, as Rust's `?` does.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

namespace quorrel::detail {

// What QUORREL_TRY yields for a result that holds a value.
template <typename R>
auto try_value(R&& result) {
  using Expected = std::remove_cvref_t<R>;
  if constexpr (std::is_lvalue_reference_v<R> || std::is_void_v<typename Expected::value_type>) {
    return;
  } else {
    return typename Expected::value_type(std::move(*result));
  }
}

}  // namespace quorrel::detail

#define QUORREL_TRY_CONCAT_INNER(a, b) a##b
#define QUORREL_TRY_CONCAT(a, b) QUORREL_TRY_CONCAT_INNER(a, b)
#define QUORREL_TRY_WITH(result, ...)                                             \
  ({                                                                              \
    auto&& result = (__VA_ARGS__);                                                \
    if (!result) [[unlikely]]                                                     \
      return ::std::unexpected(::std::forward<decltype(result)>(result).error()); \
    ::quorrel::detail::try_value(::std::forward<decltype(result)>(result));       \
  })
#define QUORREL_TRY(...) QUORREL_TRY_WITH(QUORREL_TRY_CONCAT(quorrel_try_, __COUNTER__), __VA_ARGS__)
