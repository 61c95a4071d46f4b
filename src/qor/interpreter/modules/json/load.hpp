#pragma once
// json.loads: a JSON document to interpreter values.
//
// The reader walks the UTF-8 bytes once. Objects become dicts with str keys (a repeated key
// keeps its first position and takes the last value), arrays lists, strings str, numbers int,
// big int or float (NaN, Infinity and -Infinity included; a float literal beyond the double
// range is an infinity), and the literals True, False and None. Whitespace between tokens is
// exactly space, tab, line feed and carriage return. Nesting deeper than 200 arrays or objects
// is refused. An integer literal of more than 4300 digits is the int-conversion ValueError; every
// other malformed document is a json.JSONDecodeError at the position the refusal names.

#include <expected>
#include <memory>
#include <string_view>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"
#include "qor/interpreter/modules/json/string_cache.hpp"

namespace qor::interp {

class Heap;
class Interns;

inline constexpr std::size_t kJsonMaxDepth = 200;

enum class JsonSource : uint8_t {
  Str,    // valid UTF-8 by construction; a leading U+FEFF is refused as a byte-order mark
  Bytes,  // read as UTF-8 as they are: invalid sequences inside a string are refused
};

// Parses a whole document (borrowed for the call); the result is a new reference.
std::expected<Value, RunError> json_parse_document(std::string_view doc, JsonSource source,
                                                   std::unique_ptr<JsonStringCache>& cache,
                                                   Heap& heap, const Interns& interns);

}  // namespace qor::interp
