#pragma once
// Facts about heap objects that equality, truthiness, hashing, repr and attribute access share:
// the class of an instance, names looked up in class and instance namespaces (by text), method
// binding, dataclass fields and flags, dict-view lengths, and the truthiness of ranges and
// timedeltas.

#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/interpreter/heap/heap.hpp"

namespace qor::interp {

class Interns;

// Number of entries of the dict behind a dict view.
std::size_t dict_view_len(const Heap& heap, HeapId dict);
bool range_is_nonempty(int64_t start, int64_t stop, int64_t step);
bool timedelta_is_nonzero(int64_t seconds, int32_t nanoseconds);

HeapId instance_class(const Heap& heap, HeapId instance);
HeapId instance_class_for_dispatch(const Heap& heap, HeapId instance);

// The value a class's own namespace binds to `name`, borrowed; nothing when `cls` is no Class
// or the name is absent.
std::optional<Value> class_lookup_str(const Heap& heap, HeapId cls, std::string_view name,
                                      const Interns& interns);
// The same with a new reference.
std::optional<Value> class_get_str(Heap& heap, HeapId cls, std::string_view name,
                                   const Interns& interns);

// Attribute lookup on an instance: its own namespace, then its class; "__class__" gives the
// class; a user function found on the class comes back as a new bound method.
std::expected<std::optional<Value>, ResourceError> instance_getattr(Heap& heap, HeapId instance,
                                                                    std::string_view name,
                                                                    const Interns& interns);

// Arguments of a call made from native code: none, one or two positional values.
struct NativeCallArgs {
  Value args[2];
  int count = 0;
};
// The virtual machine's call of a callable from native code (its seam): consumes the
// arguments; `name` is used in its error texts.
using CallFromNative =
    std::function<std::expected<Value, RunError>(Value callable, NativeCallArgs, std::string_view)>;

// Runs a special method of the instance's class ("__eq__", "__index__", ...): nothing when the
// class does not define it (the argument is then released).
std::expected<std::optional<Value>, RunError> instance_get_attr_slot(Heap& heap, HeapId instance,
                                                                     std::string_view method,
                                                                     std::optional<Value> arg,
                                                                     const Interns& interns,
                                                                     const CallFromNative& call);

// Dataclasses: a class is one when its namespace binds "__dataclass_fields__" to a dict that
// maps field names to Field objects in field order.
std::optional<HeapId> dataclass_fields(const ClassRecord& cls, const Heap& heap,
                                       const Interns& interns);
std::optional<HeapId> dataclass_fields_of(const Heap& heap, HeapId id, const Interns& interns);
std::vector<std::pair<StringId, bool>> dataclass_field_list(const Heap& heap, HeapId fields);
std::optional<std::vector<StringId>> dataclass_field_names(const Heap& heap, HeapId cls,
                                                           const Interns& interns);
// (eq, frozen) of a dataclass; nothing for any other class.
std::optional<std::pair<bool, bool>> class_dataclass_flags(const Heap& heap, HeapId cls,
                                                           const Interns& interns);

// The equality protocol followed by truthiness (the equality layer's seam).
using EqForKey = std::function<std::expected<bool, RunError>(Value, Value)>;
// Field-wise equality of dataclass instances: True, False or NotImplemented.
std::expected<Value, RunError> dataclass_eq(Heap& heap, HeapId self,
                                            std::span<const StringId> fields, Value other,
                                            const Interns& interns, const EqForKey& eq);

// The text of a stored name.
std::string_view heap_name_text(const HeapName& name, const Interns& interns);
// The stored form of a name: its interned id when the text has one, else the text.
HeapName heap_name_of(std::string_view text, const Interns& interns);

}  // namespace qor::interp
