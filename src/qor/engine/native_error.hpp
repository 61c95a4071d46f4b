#pragma once
// The one error type of every runtime-core operation. It either wraps a component's failure
// unchanged (blob store, commit, worker, virtual file system, transaction store, commit
// validation, artifact codec) or is one of the engine's own failures. `kind()` is the kind
// number the facade maps to an exception class; `display()` is the text the user sees, and for a
// wrapping kind it is exactly the wrapped error's text.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "qor/commit/commit.hpp"
#include "qor/engine/artifact.hpp"
#include "qor/error_table.hpp"
#include "qor/hostfs/hostfs.hpp"
#include "qor/interpreter_host/interpreter_host.hpp"
#include "qor/store/store.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::commit {
struct RecoveryReport;
}

namespace qor::engine {

struct RequestEvent;

namespace native_error {

// The payload of each kind (native_errors.def).
#define QOR_NATIVE_ERROR(...) QOR_PAYLOAD_STRUCT(__VA_ARGS__)
#define QOR_NATIVE_ERROR_OF(kind, type, text) \
  struct kind {                               \
    type error;                               \
  };
#define QOR_NATIVE_ERROR_HELD(kind, fields, text) \
  struct kind {                                   \
    QOR_UNPAREN fields                            \
  };
#include "qor/engine/native_errors.def"

}  // namespace native_error

// The kind numbers, from 0 in the table's order.
enum class NativeErrorKind : std::uint8_t {
#define QOR_NATIVE_ERROR(kind, ...) kind,
#define QOR_NATIVE_ERROR_OF(kind, ...) kind,
#define QOR_NATIVE_ERROR_HELD(kind, ...) kind,
#include "qor/engine/native_errors.def"
};
inline constexpr int kNativeErrorKindCount = 0
#define QOR_NATIVE_ERROR(...) +1
#define QOR_NATIVE_ERROR_OF(...) +1
#define QOR_NATIVE_ERROR_HELD(...) +1
#include "qor/engine/native_errors.def"
    ;

class NativeError {
 public:
  using Kind = NativeErrorKind;
  // One alternative per kind, at the index of its kind number.
  using Payload = error_table::Variant<void
#define QOR_NATIVE_ERROR(kind, ...) , native_error::kind
#define QOR_NATIVE_ERROR_OF(kind, ...) , native_error::kind
#define QOR_NATIVE_ERROR_HELD(kind, ...) , native_error::kind
#include "qor/engine/native_errors.def"
                                       >;

  // The wrapping kinds convert from the wrapped error.
#define QOR_NATIVE_ERROR(...)
#define QOR_NATIVE_ERROR_OF(kind, type, text) \
  NativeError(type e)                         \
      : payload_(QOR_PAYLOAD_AT(kind), native_error::kind{std::move(e)}) {}  // NOLINT
#define QOR_NATIVE_ERROR_HELD(...)
#include "qor/engine/native_errors.def"
  NativeError(host::InterpreterHostError e)  // NOLINT
      : payload_(QOR_PAYLOAD_AT(Worker),
                 native_error::Worker{
                     std::make_shared<const host::InterpreterHostError>(std::move(e))}) {}
  explicit NativeError(Payload payload) : payload_(std::move(payload)) {}

  // One factory per kind with a payload of its own.
#define QOR_NATIVE_ERROR(...) QOR_PAYLOAD_FACTORY_DECLARATION(NativeError, __VA_ARGS__)
#define QOR_NATIVE_ERROR_OF(...)
#define QOR_NATIVE_ERROR_HELD(...)
#include "qor/engine/native_errors.def"

  QOR_PAYLOAD_ACCESSORS(Kind)

  // The kind's text; never fails and never truncates.
  std::string display() const;

 private:
  Payload payload_;
};

template <typename T>
using NativeResult = std::expected<T, NativeError>;

}  // namespace qor::engine
