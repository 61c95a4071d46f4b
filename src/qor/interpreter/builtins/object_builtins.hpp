#pragma once
// The bodies of the builtins that inspect objects: the length of a value, the isinstance test
// over the fixed type hierarchy, the separator and terminator texts of print(), and the helpers
// of the three-argument type(). None of them runs user code.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/interpreter/builtins/args/arg_values.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"
#include "qor/interpreter/heap/heap_data.hpp"

namespace qor::interp {

class Heap;
class Interns;

// The length of str (in characters), bytes, list, tuple, deque, named tuple, dict (Counter and
// defaultdict included), the three dict views, set, frozenset and range; nothing for every other
// kind. A range longer than 2^64 - 1 elements reports 2^64 - 1.
std::optional<uint64_t> value_len(const Value& v, const Heap& heap, const Interns& interns);

// Whether `obj` is an instance of any of the candidates: builtin types, builtin exception
// classes, user classes, named-tuple classes, host class types, and tuples of these nested to
// any depth. Nesting is walked with a work list; each tuple level counts against the run's
// recursion limit. A candidate of any other kind is the arg-2 TypeError.
std::expected<bool, RunError> isinstance_check(const Value& obj, std::span<const Value> candidates,
                                               Heap& heap);

// print()'s sep or end: nothing for None, the text of a str, else TypeError
// "{name} must be None or a string, not {type}". The text views the value's storage.
std::expected<std::optional<std::string_view>, RunError> print_text_arg(const Value& v,
                                                                        std::string_view name,
                                                                        const Heap& heap,
                                                                        const Interns& interns);

// True when the keyword part of the pack holds no keyword.
bool kwargs_is_empty(const ArgValues& args);

// The first key of the dict's live entries that is not a str.
std::optional<Value> first_non_str_key(const DictRecord& dict, const Heap& heap);

// The dict's live entries in order (key, value and stored hash), each key and value with a new
// reference.
std::vector<DictEntry> clone_dict_pairs(const DictRecord& dict, Heap& heap);

}  // namespace qor::interp
