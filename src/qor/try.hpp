#pragma once
// The one way to propagate a failed `std::expected`: `QOR_TRY(expr)` evaluates `expr`; on
// failure it returns the error from the enclosing function (converted to that function's error
// type where it converts), otherwise it yields the value (nothing for `expected<void, E>`):
//
//   auto code = QOR_TRY(compile(body));   // the value, moved out
//   QOR_TRY(write_all(fd, bytes));         // a void result
//
// The enclosing function must return a `std::expected` whose error type the error converts to.
// Where the error needs mapping first (`map_error(r.error())`), write the check by hand.
#include <expected>
#include <type_traits>
#include <utility>

namespace qor::detail {

template <class R>
constexpr decltype(auto) try_take(R&& r) {
  if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
    return;
  } else {
    return *std::forward<R>(r);
  }
}

}  // namespace qor::detail

// A statement expression (GNU C++), so that the macro can both return and yield a value.
#define QOR_TRY(...)                                                  \
  ({                                                                  \
    auto&& qor_try_result_ = (__VA_ARGS__);                           \
    if (!qor_try_result_) [[unlikely]]                                \
      return ::std::unexpected(::std::move(qor_try_result_).error()); \
    ::qor::detail::try_take(::std::move(qor_try_result_));            \
  })
