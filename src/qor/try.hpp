#pragma once
// The one way to propagate a failed `std::expected`, in two forms.
//
// `QOR_TRY(expr)` evaluates `expr`; on failure it returns the error from the enclosing function
// (converted to that function's error type where it converts), otherwise it yields the value
// (nothing for `expected<void, E>`):
//
//   auto code = QOR_TRY(compile(body));   // the value, moved out
//   QOR_TRY(write_all(fd, bytes));         // a void result
//
// `QOR_TRY_MAP(expr, map, args...)` does the same, but returns `map(args..., error)` instead: the
// form that adds context to an error or maps it to another type. `map` is anything callable that
// way: a factory, a local helper, or an error type to construct.
//
//   QOR_TRY_MAP(hostfs::sync_directory(stage), io, "sync commit staging directory");
//   auto fd = QOR_TRY_MAP(open_log(dir), StoreError::io, "open state log");
//   QOR_TRY_MAP(store.transition(id, from, to), CommitError);
//
// The enclosing function must return a `std::expected` whose error type the returned error
// converts to. `args` are evaluated only on failure. Where the decision depends on the error
// itself (a kind that is not a failure, a second step before returning), write the check by hand.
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

// Statement expressions (GNU C++), so that the macros can both return and yield a value.
#define QOR_TRY(...)                                                  \
  ({                                                                  \
    auto&& qor_try_result_ = (__VA_ARGS__);                           \
    if (!qor_try_result_) [[unlikely]]                                \
      return ::std::unexpected(::std::move(qor_try_result_).error()); \
    ::qor::detail::try_take(::std::move(qor_try_result_));            \
  })

#define QOR_TRY_MAP(expr, map, ...)                                            \
  ({                                                                           \
    auto&& qor_try_result_ = (expr);                                           \
    if (!qor_try_result_) [[unlikely]]                                         \
      return ::std::unexpected(                                                \
          map(__VA_OPT__(__VA_ARGS__, )::std::move(qor_try_result_).error())); \
    ::qor::detail::try_take(::std::move(qor_try_result_));                     \
  })
