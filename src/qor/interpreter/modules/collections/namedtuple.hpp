#pragma once
// Named tuples: values that are tuples with named items, and the classes collections.namedtuple
// makes. Values keep their own copies of the type name and field names, so a value without a
// class (built by the interpreter itself) answers the same questions; a value made from a
// class holds one reference to it.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/types/lib_context.hpp"

namespace qor::interp {

// A new value; the item count must equal the name count (an internal invariant). The items
// pass to the value; the class gains a reference.
std::expected<Value, RunError> namedtuple_from_items(Heap& heap, HeapName type_name,
                                                     std::vector<HeapName> names,
                                                     std::vector<Value> items,
                                                     std::optional<HeapId> cls);
// _make: one iterable argument whose items become the value's items.
std::expected<Value, RunError> namedtuple_make_from_iterable(LibContext& cx, HeapName type_name,
                                                             std::vector<HeapName> names,
                                                             std::optional<HeapId> cls,
                                                             ArgValues&& args);

// Methods of values (index, count, __getnewargs__, _make, _replace, _asdict) and of classes
// (_make); the arguments are consumed.
std::expected<Value, RunError> namedtuple_call_attr(LibContext& cx, HeapId value, StringId name,
                                                    ArgValues&& args);
std::expected<Value, RunError> namedtuple_class_call_attr(LibContext& cx, HeapId cls, StringId name,
                                                          ArgValues&& args);
// Attribute loads; AttributeError when the name is none of the value's or class's attributes.
std::expected<Value, RunError> namedtuple_getattr(LibContext& cx, HeapId value,
                                                  std::string_view name);
std::expected<Value, RunError> namedtuple_class_getattr(LibContext& cx, HeapId cls,
                                                        std::string_view name);

// "Point(x, y)", "P(x,)", "E()".
std::string namedtuple_doc_text(const NamedTupleClassRecord& cls, const Interns& interns);
// A new tuple of the names as strs.
std::expected<Value, RunError> names_to_str_tuple(Heap& heap, const Interns& interns,
                                                  std::span<const HeapName> names);
// {field: default} of the last fields.
std::expected<Value, RunError> field_defaults_dict(Heap& heap, const Interns& interns, HeapId cls);

// ---- making a class (collections.namedtuple) ----

// The field names of a str argument: commas read as spaces, split on runs of white space.
std::vector<std::string> namedtuple_split_field_names(std::string_view text);
// Renaming (when asked) and the checks of the type name and the field names, in linear time;
// `deadline` (the run's time-limit test, when given) is called every 64 names.
std::expected<std::vector<std::string>, RunError> namedtuple_check_names(
    std::string_view type_name, std::vector<std::string> fields, bool rename,
    const std::function<std::expected<void, RunError>()>& deadline = {});
// A new class from checked names; `defaults` and `module` pass to it (None as module is
// "__main__"). TypeError "Got more default values than field names" when there are more
// defaults than fields.
std::expected<Value, RunError> namedtuple_class_new(Heap& heap, const Interns& interns,
                                                    std::string_view type_name,
                                                    std::vector<std::string> fields,
                                                    std::vector<Value> defaults, Value module);

}  // namespace qor::interp
