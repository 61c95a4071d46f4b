#pragma once
// Attribute access: `obj.name`, `from module import name`, `obj.name = value` and the builtin
// `object.__setattr__`.
//
// Only class instances, classes, host objects and the library and date types have attributes;
// a method of a builtin type is no attribute (`"abc".upper` fails, `"abc".upper()` is a method
// call). A load may also end in a request to the host: `os.environ` becomes an OS call, and a
// public name that a host object does not hold is asked of the host.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qor/interpreter/builtins/args/arg_values.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"
#include "qor/interpreter/heap/heap_data.hpp"
#include "qor/interpreter/types/lib_context.hpp"

namespace qor::interp {

// The load of `os.environ`: the run asks the host for the environment.
struct EnvironRequest {};

// A name that a host object or host class does not hold: the host answers with the value.
struct HostAttrRequest {
  Uuid128 identity{};
  std::string class_name;
  std::string name;
  bool of_class = false;  // a host class rather than a host object
};

using AttrOutcome = std::variant<Value, EnvironRequest, HostAttrRequest>;

// What attribute loads need of the running program; an absent hook has no attributes to offer.
// (The library kinds' attributes are their modules', found through `library_kinds`.)
struct AttrHooks {
  // The one `datetime.timezone.utc` object (a new reference).
  std::function<std::expected<Value, RunError>()> timezone_utc;
};

// `obj.name`: the object and the name stay borrowed; a value result is a new reference.
std::expected<AttrOutcome, RunError> load_attr(LibContext& cx, const AttrHooks& hooks, Value obj,
                                               std::string_view name);

// `from module import name`: as `load_attr`, with a catchable AttributeError turned into
// ImportError "cannot import name '{}' from '{}' (unknown location)".
std::expected<AttrOutcome, RunError> load_attr_import(LibContext& cx, const AttrHooks& hooks,
                                                      Value module, std::string_view name);

// The name of a module value; "<unknown>" for anything else.
std::string module_name_text(Value v, const Heap& heap, const Interns& interns);

// `obj.name = value`: the value is taken (stored or released); the object stays borrowed.
std::expected<void, RunError> store_attr(LibContext& cx, Value obj, std::string_view name,
                                         Value value);

// The generated __init__'s store of one field of a frozen dataclass: straight into the
// instance's namespace, since the frozen refusal is for assignments after construction.
// `value` is consumed.
std::expected<void, RunError> dataclass_frozen_init_store(LibContext& cx, HeapId instance,
                                                          std::string_view name, Value value);

// obj.name = value on a class instance; `value` is consumed. FrozenInstanceError "cannot assign
// to field '{}'" for every name when the class is a frozen dataclass.
std::expected<void, RunError> instance_setattr(LibContext& cx, HeapId instance,
                                               std::string_view name, Value value);

// The builtin `object.__setattr__(obj, name, value)`: None; the arguments are released.
std::expected<Value, RunError> object_setattr(LibContext& cx, ArgValues&& args);

// AttributeError "'{}' object has no attribute '{}'" with the caret hidden.
RunError no_attribute_error_named(std::string_view type_name, std::string_view name);
// AttributeError "'{}' object has no attribute '{}' and no __dict__ for setting new
// attributes" (the caret shown).
RunError setattr_no_dict_error(std::string_view type_name, std::string_view name);

}  // namespace qor::interp
