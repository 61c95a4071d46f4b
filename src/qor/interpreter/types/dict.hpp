#pragma once
// Dict methods (shared by dict, defaultdict and Counter), the update paths, fromkeys, the
// missing-key rules of subscripts, the Counter counting operations and methods, and the dict
// views with their conversion into sets.

#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/interpreter/builtins/args/arg_values.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/types/context.hpp"

namespace qor::interp {

enum class DictKind : uint8_t { Plain, Counter, DefaultDict };
DictKind dict_kind(const DictRecord& d);
// "dict", "Counter" or "collections.defaultdict".
std::string_view dict_type_name(const DictRecord& d);

// A method call on a dict, defaultdict or Counter; the arguments are consumed on every path.
std::expected<Value, RunError> dict_call_attr(ContainerContext& cx, HeapId dict, const Value& name,
                                              ArgValues&& args);

// fromkeys(iterable, value=None) building a dict whose kind slot is `kind_slot` (nothing for
// a plain dict, Undefined for a defaultdict without factory).
std::expected<Value, RunError> dict_fromkeys(ContainerContext& cx, ArgValues&& args,
                                             std::optional<Value> kind_slot);
// NotImplementedError of Counter.fromkeys.
RunError counter_fromkeys();

// Stores every pair of `source` (consumed): a dict of any kind, or an iterable of pairs.
std::expected<void, RunError> dict_update_from(ContainerContext& cx, HeapId dict, Value source);
// Stores each (str key, value) pair in order (consumed).
std::expected<void, RunError> dict_update_from_pairs(ContainerContext& cx, HeapId dict,
                                                     std::vector<std::pair<Value, Value>> pairs);
// The keyword part of a call as (str key, value) pairs in call order (consumed).
std::vector<std::pair<Value, Value>> keyword_pairs(KwargsValues&& kw);

// d[key] on a dict or Counter: the stored value, 0 for a Counter without the key, else the
// KeyError of the key.
std::expected<Value, RunError> dict_getitem(ContainerContext& cx, HeapId dict, const Value& key);
// d[key] on a defaultdict: a missing key calls the factory and stores its result.
std::expected<Value, RunError> defaultdict_getitem(ContainerContext& cx, HeapId dict,
                                                   const Value& key);
std::expected<Value, RunError> defaultdict_missing(ContainerContext& cx, HeapId dict,
                                                   const Value& key);
// default_factory of a defaultdict (a new reference, None without factory); nothing for any
// other name or kind.
std::optional<Value> defaultdict_getattr(Heap& heap, HeapId dict, const Value& name);

// A new empty heap dict with the given kind slot.
std::expected<HeapId, RunError> new_dict(Heap& heap, std::optional<Value> kind_slot);

// ---- Counter ----
std::expected<void, RunError> counter_add_to_count(ContainerContext& cx, HeapId counter, Value key,
                                                   const Value& amount, bool subtract,
                                                   bool mapping);
std::expected<void, RunError> counter_add_pairs(ContainerContext& cx, HeapId counter,
                                                std::vector<std::pair<Value, Value>> pairs,
                                                bool subtract);
// Counts `source` (consumed; a mapping adds its values, any other iterable counts its
// elements), then the keyword pairs.
std::expected<void, RunError> counter_from_mapping(ContainerContext& cx, HeapId counter,
                                                   std::optional<Value> source,
                                                   std::vector<std::pair<Value, Value>> keywords,
                                                   bool subtract);
std::expected<Value, RunError> counter_update_args(ContainerContext& cx, HeapId counter,
                                                   ArgValues&& args, bool subtract);
// Entry positions by count, largest first, ties in insertion order (the counts are consumed).
std::expected<std::vector<std::size_t>, RunError> counter_ordered_indices(
    ContainerContext& cx, std::vector<Value> counts);
std::expected<Value, RunError> counter_total(ContainerContext& cx, HeapId counter);
// The Counter-only methods; nothing when `method` is not one of them.
std::optional<std::expected<Value, RunError>> counter_call_attr(ContainerContext& cx,
                                                                HeapId counter, StaticString method,
                                                                ArgValues& args);

// ---- views ----
// A method call on a dict_keys, dict_items or dict_values view.
std::expected<Value, RunError> dict_view_call_attr(ContainerContext& cx, HeapId view,
                                                   const Value& name, ArgValues&& args);
// The keys (or the (key, value) items) of the view's dict as a new set record, not yet on the
// heap.
std::expected<SetRecord, RunError> dict_view_set_op(ContainerContext& cx, HeapId view);
// left <op> right for op one of & | - ^ where at least one side is a keys or items view: the
// view becomes a set of its keys or items, the other side any iterable, and the result is a new
// set. Both operands are borrowed.
std::expected<Value, RunError> dict_view_operator(ContainerContext& cx, const Value& left,
                                                  const Value& right, char op);

}  // namespace qor::interp
