#pragma once
// json.dumps: an interpreter value written as JSON text.
//
// The walk runs no program code, so the containers it reads cannot change under it. Lists and
// tuples become arrays, dicts (Counters and defaultdicts too) objects whose keys are strs,
// numbers, bools or None; everything else is refused. A container met again inside itself is a
// circular reference; every nesting level counts against the run's recursion limit. The output
// is checked against the run's memory limit each time it grows.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

class Heap;
class Interns;

struct JsonEncoderOptions {
  std::string item_separator = ", ";
  std::string key_separator = ": ";
  // Absent: one line. Present (even empty): every item and member on its own line, indented by
  // this text once per nesting level.
  std::optional<std::string> indent;
  bool sort_keys = false;
  bool ensure_ascii = true;
  bool allow_nan = true;
  bool skipkeys = false;
};

// The JSON text of `v` (borrowed).
std::expected<std::string, RunError> json_encode(const JsonEncoderOptions& options, Value v,
                                                 Heap& heap, const Interns& interns);

}  // namespace qor::interp
