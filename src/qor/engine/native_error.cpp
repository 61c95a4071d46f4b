/*
 * Expands one error table twice: into factories for the kinds with a payload of their own, then
 * into the switch cases that give each kind its text.
 */
#include "qor/engine/native_error.hpp"

#include <fmt/format.h>

namespace qor::engine {

#define QOR_NATIVE_ERROR(...) QOR_PAYLOAD_FACTORY(NativeError, __VA_ARGS__)
// Left empty, so these rows produce no factory.
#define QOR_NATIVE_ERROR_OF(...)
#define QOR_NATIVE_ERROR_HELD(...)
#include "qor/engine/native_errors.def"

std::string NativeError::display() const {
  switch (kind()) {
#define QOR_NATIVE_ERROR(...) QOR_PAYLOAD_MESSAGE(__VA_ARGS__)
#define QOR_NATIVE_ERROR_OF(kind, type, text) QOR_PAYLOAD_CASE(kind, text)
#define QOR_NATIVE_ERROR_HELD(kind, fields, text) QOR_PAYLOAD_CASE(kind, text)
#include "qor/engine/native_errors.def"
  }
  return {};
}

}  // namespace qor::engine
