#pragma once
// Dataclasses: the dataclass() decorator reads a class's fields from its annotations, checks
// them, refuses what this interpreter does not support with fixed texts, and records the
// fields (`__dataclass_fields__`), the parameters (`__dataclass_params__`) and the eq and
// frozen flags on the class. Also the Field and _DataclassParams attributes. Attribute
// assignment on instances, which a frozen dataclass refuses, is the attribute protocol's
// (protocol/attribute.hpp): it reads the flags the decorator recorded.

#include <expected>
#include <string_view>

#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/types/lib_context.hpp"

namespace qor::interp {

// dataclass(cls=None, /, *, init=True, repr=True, eq=True, order=False, unsafe_hash=False,
// frozen=False, match_args=True, kw_only=False, slots=False, weakref_slot=False): the processed
// class, or without a class the configured decorator.
std::expected<Value, RunError> dataclass_call(LibContext& cx, ArgValues&& args);
// The configured decorator called as decorator(cls).
std::expected<Value, RunError> dataclass_wrap_call(LibContext& cx, DataclassOptions options,
                                                   ArgValues&& args);
// is_dataclass(obj): exactly one positional argument, no keywords.
std::expected<Value, RunError> is_dataclass_call(LibContext& cx, ArgValues&& args);
// The module's functions by position: 0 dataclass, 1 is_dataclass, 2 the configured decorator.
std::expected<Value, RunError> dataclasses_call(LibContext& cx, ModuleFunction f, ArgValues&& args);
// Turns `cls` (consumed; given back on success) into a dataclass.
std::expected<Value, RunError> dataclass_process_class(LibContext& cx, Value cls, bool eq,
                                                       bool frozen);

// Attributes of Field and _DataclassParams objects.
std::expected<Value, RunError> dataclass_field_getattr(LibContext& cx, HeapId field,
                                                       std::string_view name);
std::expected<Value, RunError> dataclass_params_getattr(LibContext& cx, HeapId params,
                                                        std::string_view name);

}  // namespace qor::interp
