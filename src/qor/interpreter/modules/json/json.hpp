#pragma once
// The json module: json.loads and json.dumps as the virtual machine calls them, and the release
// of a string cache that json.loads keeps.

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "qor/interpreter/builtins/args/arg_values.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

class Heap;
class Vm;
class CallOutcome;
struct JsonStringCache;

// json.loads (function 0) or json.dumps (function 1); the arguments are consumed.
CallOutcome json_module_call(Vm& vm, uint8_t function, ArgValues args);

// Releases the strs the run's cache holds; the cache is empty afterwards.
void json_release_string_cache(Heap& heap, std::unique_ptr<JsonStringCache>& cache);

}  // namespace qor::interp
