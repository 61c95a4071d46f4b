#pragma once
// The two expansions of an error `.def` table (store/store_errors.def, engine/artifact_errors.def)
// in its source file. A row is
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
//     const StoreError& e = *this;
//     switch (kind) {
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
