#pragma once
// The expansions of an error `.def` table (store/store_errors.def, engine/artifact_errors.def,
// commit/capture_errors.def, ...) in its source file. A row is
//
//   ROW(Kind, factory, (parameters), (fields), "template", arguments...)
//
// `QOR_ERROR_FACTORY(Type, ...)` defines `Type::factory(parameters)`, which makes an error of kind
// `Kind` and sets `fields` on it (a comma expression over `e`); `QOR_ERROR_MESSAGE(...)` is the
// `case` of the message switch, which formats the template with the arguments (over `e`, the
// error shown):
//
//   #define QOR_STORE_ERROR(...) QOR_ERROR_FACTORY(StoreError, __VA_ARGS__)
//   #include "qor/store/store_errors.def"
//
//   std::string StoreError::message() const {
//     switch (const StoreError& e = *this; e.kind) {
//   #define QOR_STORE_ERROR(...) QOR_ERROR_MESSAGE(__VA_ARGS__)
//   #include "qor/store/store_errors.def"
//     }
//     return {};
//   }
//
// A table whose kinds share one hand-written factory (one taking the kind) lists them with a
// second row form without the factory columns, `ROW(Kind, "template", arguments...)`; its message
// case is `QOR_ERROR_CASE(...)`, and the factory expansion drops it.
#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "qor/fault.hpp"

#define QOR_ERROR_FACTORY(Type, kind_, factory, parameters, fields, ...) \
  Type Type::factory parameters {                                        \
    Type e;                                                              \
    e.kind = Kind::kind_;                                                \
    fields;                                                              \
    return e;                                                            \
  }

#define QOR_ERROR_CASE(kind_, text, ...) \
  case Kind::kind_:                      \
    return fmt::format(text __VA_OPT__(, ) __VA_ARGS__);

#define QOR_ERROR_MESSAGE(kind_, factory, parameters, fields, text, ...) \
  QOR_ERROR_CASE(kind_, text __VA_OPT__(, ) __VA_ARGS__)

// ---- tables of a variant of payloads ------------------------------------------------------------
//
// An error type that holds one payload of a `std::variant`, at the index of its kind, lists its
// kinds in a `.def` table too. A row of a kind with a payload of its own is
//
//   ROW(Kind, factory, (parameters), (fields), (initializers), "template", arguments...)
//
// where `fields` are the member declarations of the payload struct `Kind`, `Type::factory` makes
// the error from the payload built of `initializers` (aggregate order), and the template is
// formatted with the arguments over `e`, the payload shown. A row of a kind that wraps another
// error type is the type's own business (its own expansions); these are the shared ones:
//
//   QOR_PAYLOAD_STRUCT   the payload struct, inside the error type
//   QOR_PAYLOAD_KIND     the kind's enumerator (`Kind,`)
//   QOR_PAYLOAD_TYPE     the variant alternative, with a leading comma (`, Kind`); the list is
//                        closed by `qor::error_table::Variant<void ROWS>`
//   QOR_PAYLOAD_FACTORY_DECLARATION, QOR_PAYLOAD_FACTORY(Type, ROW)   the factory
//   QOR_PAYLOAD_MESSAGE  the `case` of a switch over `kind()` in a member of the error type
//   QOR_PAYLOAD_ACCESSORS(Kind)   `kind()`, `payload()` and `get<T>()`
namespace qor::error_table {

template <class First, class... Alternatives>
struct VariantOf {
  static_assert(std::is_void_v<First>);
  using type = std::variant<Alternatives...>;
};
template <class... T>
using Variant = typename VariantOf<T...>::type;

// The text of an enumerator from a table indexed by its value. A value past the table is a fault
// of the caller: InternalFault with `out_of_range`, never a read past the table.
template <std::size_t N, class E>
std::string_view text_of(const std::array<std::string_view, N>& texts, E value,
                         const char* out_of_range) {
  const auto index = static_cast<std::size_t>(value);
  if (index >= N) throw InternalFault(out_of_range);
  return texts[index];
}

}  // namespace qor::error_table

#define QOR_UNPAREN(...) __VA_ARGS__

#define QOR_PAYLOAD_STRUCT(kind_, factory, parameters, fields, ...) \
  struct kind_ {                                                    \
    QOR_UNPAREN fields                                              \
  };

#define QOR_PAYLOAD_KIND(kind_, ...) kind_,

#define QOR_PAYLOAD_TYPE(kind_, ...) , kind_

#define QOR_PAYLOAD_FACTORY_DECLARATION(Type, kind_, factory, parameters, ...) \
  static Type factory parameters;

// The index of a kind's payload in the variant, and its alternative type.
#define QOR_PAYLOAD_INDEX(kind_) static_cast<::std::size_t>(Kind::kind_)
#define QOR_PAYLOAD_AT(kind_) ::std::in_place_index<QOR_PAYLOAD_INDEX(kind_)>

#define QOR_PAYLOAD_FACTORY(Type, kind_, factory, parameters, fields, initializers, ...) \
  Type Type::factory parameters {                                                        \
    return Type(Payload(QOR_PAYLOAD_AT(kind_),                                           \
                        ::std::variant_alternative_t<QOR_PAYLOAD_INDEX(kind_), Payload>{ \
                            QOR_UNPAREN initializers}));                                 \
  }

// The case of `kind_` that returns `text` (an expression over `e`, the payload, and `payload_`).
#define QOR_PAYLOAD_CASE(kind_, ...)                                                 \
  case Kind::kind_: {                                                                \
    [[maybe_unused]] const auto& e = ::std::get<QOR_PAYLOAD_INDEX(kind_)>(payload_); \
    return ::std::string(__VA_ARGS__);                                               \
  }

// The members every such error type has: its kind (the index of its payload), the payload, and the
// payload if it is a `T`.
#define QOR_PAYLOAD_ACCESSORS(KindType)                                     \
  KindType kind() const { return static_cast<KindType>(payload_.index()); } \
  const Payload& payload() const { return payload_; }                       \
  template <typename T>                                                     \
  const T* get() const {                                                    \
    return ::std::get_if<T>(&payload_);                                     \
  }

#define QOR_PAYLOAD_MESSAGE(kind_, factory, parameters, fields, initializers, text, ...) \
  QOR_PAYLOAD_CASE(kind_, fmt::format(text __VA_OPT__(, ) __VA_ARGS__))
