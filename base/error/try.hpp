#pragma once

// Cheap propagation of errors held as values, so that a function reading several fallible steps
// states each step once instead of unwrapping it by hand:
//
//   std::expected<Config, DriverError> load(const std::filesystem::path& path) {
//     std::string text = BASE_TRY(read_config_text(path));   // the value, or return its error
//     BASE_TRY_VOID(check_config_text(text));                 // expected<void, E>: error or on
//     return parse_config(text);
//   }
//
// The error is moved into `std::unexpected`, so the enclosing function's error type needs only be
// constructible from the step's error type. A step that names an lvalue has its error moved from.
// BASE_TRY is a GNU statement expression (g++ and clang both have them); BASE_TRY_VOID is a plain
// statement and serves wherever a statement does.

#include <expected>
#include <type_traits>
#include <utility>

namespace base::try_detail {

// The value of a successful result, or nothing for `std::expected<void, E>`.
template <class Result>
decltype(auto) take_value(Result&& result) {
  if constexpr (std::is_void_v<typename std::remove_cvref_t<Result>::value_type>) {
    return;
  } else {
    return std::move(*result);
  }
}

}  // namespace base::try_detail

// The value of `expr` (a `std::expected`), or a return of its error from the enclosing function.
#define BASE_TRY(expr)                                                                  \
  ({                                                                                    \
    auto&& base_try_result_ = (expr);                                                   \
    if (!base_try_result_) return std::unexpected(std::move(base_try_result_.error())); \
    ::base::try_detail::take_value(std::move(base_try_result_));                        \
  })

// Returns the error of `expr` (a `std::expected`, usually of void) from the enclosing function.
#define BASE_TRY_VOID(expr)                                                             \
  do {                                                                                  \
    auto&& base_try_result_ = (expr);                                                   \
    if (!base_try_result_) return std::unexpected(std::move(base_try_result_.error())); \
  } while (false)
