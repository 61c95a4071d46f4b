/*
 * Answers questions about heap objects and performs the attribute lookups built on them. Name
 * lookups end in one dict search by text, first over an instance's attributes and then over its
 * class's own namespace, without visiting base classes. The plain lookups return borrowed values,
 * while class_get_str and instance_getattr return owned references that the caller must release.
 * Dataclass equality is built on the attribute lookup, and the special-method runner on the class
 * lookup.
 */
#include "qor/interpreter/heap/accessors.hpp"

#include <fmt/format.h>

#include "qor/fault.hpp"
#include "qor/interpreter/core/hash.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

// The returned value is borrowed from the dict's entry: no count is taken, so a caller that keeps
// it must clone it. The hash passed in has to be the one the dict stores for string keys, or
// present names would not be found.
std::optional<Value> lookup_in(const DictRecord& d, std::string_view name, const Heap& heap,
                               const Interns& interns) {
  auto pos = dict_find_str(d, name, str_stored_hash(name), heap, interns);
  if (!pos) return std::nullopt;
  return d.entries[*pos].value;
}

}  // namespace

std::size_t dict_view_len(const Heap& heap, HeapId dict) {
  const auto* d = std::get_if<DictData>(&heap.get(dict));
  if (!d) throw InternalFault("dict view must always reference a dict");
  return dict_len(d->dict);
}

bool range_is_nonempty(int64_t start, int64_t stop, int64_t step) {
  if (step == 0) throw InternalFault("range with a step of 0");
  // The difference of two int64 values can need 65 bits, so it is taken in 128. With start 5, stop
  // 0 and step -2 the span is -5 and the range is non-empty; with step 2 it would be empty.
  __int128 span = static_cast<__int128>(stop) - start;
  // ceil(span / step) > 0 exactly when span and step have the same sign and span is not 0.
  return step > 0 ? span > 0 : span < 0;
}

// Tests whether the duration is non-zero in whole microseconds, truncated toward zero. The 128-bit
// type keeps seconds times a million from overflowing.
bool timedelta_is_nonzero(int64_t seconds, int32_t nanoseconds) {
  __int128 s = seconds;
  __int128 ns = nanoseconds;
  // Gives both parts the same sign so that the division truncates the whole duration toward zero.
  // For -1 s and 999,999,500 ns this yields 0 s and -500 ns, hence zero microseconds; without it
  // the sum would be -1,000,000 + 999,999 = -1.
  if (s < 0 && ns > 0) {
    s += 1;
    ns -= 1'000'000'000;
  }
  return s * 1'000'000 + ns / 1000 != 0;
}

HeapId instance_class(const Heap& heap, HeapId instance) {
  const auto* i = std::get_if<InstanceData>(&heap.get(instance));
  if (!i) throw InternalFault("instance_class called on non-instance heap value");
  return i->rec->cls;
}

HeapId instance_class_for_dispatch(const Heap& heap, HeapId instance) {
  const auto* i = std::get_if<InstanceData>(&heap.get(instance));
  if (!i) throw InternalFault("dataclass dispatch on a non-instance");
  return i->rec->cls;
}

std::optional<Value> class_lookup_str(const Heap& heap, HeapId cls, std::string_view name,
                                      const Interns& interns) {
  const auto* c = std::get_if<ClassData>(&heap.get(cls));
  if (!c) return std::nullopt;
  return lookup_in(c->rec->ns, name, heap, interns);
}

std::optional<Value> class_get_str(Heap& heap, HeapId cls, std::string_view name,
                                   const Interns& interns) {
  auto v = class_lookup_str(heap, cls, name, interns);
  // Takes the reference that turns the borrowed result into an owned one.
  if (v) heap.clone_value(*v);
  return v;
}

std::expected<std::optional<Value>, ResourceError> instance_getattr(Heap& heap, HeapId instance,
                                                                    std::string_view name,
                                                                    const Interns& interns) {
  {
    // The instance's own attributes win over the class, and a function stored there is returned as
    // it is, without binding. The block ends the reader's life before the allocation further down.
    HeapReader r = HeapReader::read_ptr(heap, instance);
    if (const auto* i = std::get_if<InstanceData>(&r.data())) {
      if (auto v = lookup_in(i->rec->attrs, name, heap, interns)) {
        return std::optional<Value>(heap.clone_value(*v));
      }
    }
  }
  HeapId cls = instance_class(heap, instance);
  std::optional<Value> found = class_get_str(heap, cls, name, interns);
  if (!found) {
    // Reached only when neither namespace binds the name, so an explicit __class__ entry takes
    // precedence.
    if (name == "__class__") {
      heap.inc_ref(cls);
      return std::optional<Value>(Value::ref(cls));
    }
    return std::optional<Value>();
  }
  // Class values other than user functions go out unbound, carrying the reference class_get_str
  // took.
  if (!is_def_function(*found, heap)) return found;
  // The bound method holds two references: this new one to the instance and the one already held
  // in found.
  heap.inc_ref(instance);
  auto bound = QOR_TRY(heap.alloc(BoundMethodData{Value::ref(instance), *found}));
  return std::optional<Value>(Value::ref(bound));
}

std::expected<std::optional<Value>, RunError> instance_get_attr_slot(Heap& heap, HeapId instance,
                                                                     std::string_view method,
                                                                     std::optional<Value> arg,
                                                                     const Interns& interns,
                                                                     const CallFromNative& call) {
  // The search starts at the class, so an attribute of the same name on the instance does not
  // affect special methods.
  std::optional<Value> fn = class_get_str(heap, instance_class(heap, instance), method, interns);
  if (!fn) {
    if (arg) heap.release(*arg);
    return std::optional<Value>();
  }
  NativeCallArgs args;
  // Only a user function receives the instance as its first argument; another callable gets just
  // arg. With both present the count reaches 2, the capacity of the array.
  if (is_def_function(*fn, heap)) {
    heap.inc_ref(instance);
    args.args[args.count++] = Value::ref(instance);
  }
  if (arg) args.args[args.count++] = *arg;
  auto result = call(*fn, args, method);
  // The call consumes the arguments but not the callable, so the callable is released here, ahead
  // of the error check, to cover both outcomes.
  heap.release(*fn);
  if (!result) return std::unexpected(std::move(result.error()));
  return std::optional<Value>(*result);
}

std::optional<HeapId> dataclass_fields(const ClassRecord& cls, const Heap& heap,
                                       const Interns& interns) {
  auto v = lookup_in(cls.ns, "__dataclass_fields__", heap, interns);
  // A binding that is not a dict counts as no dataclass at all. The returned id is borrowed from
  // the class namespace.
  if (!v || !v->is_ref() || heap_kind(heap.get(v->as_ref())) != HeapKind::Dict) return std::nullopt;
  return v->as_ref();
}

std::optional<HeapId> dataclass_fields_of(const Heap& heap, HeapId id, const Interns& interns) {
  const auto* c = std::get_if<ClassData>(&heap.get(id));
  if (!c) return std::nullopt;
  return dataclass_fields(*c->rec, heap, interns);
}

// Pairs each field's name with whether it has a default, in the dict's entry order. Names come
// from the field objects, not the dict keys; entries with an undefined key or a value that is no
// field object are skipped, and an id that is no dict gives an empty list.
std::vector<std::pair<StringId, bool>> dataclass_field_list(const Heap& heap, HeapId fields) {
  std::vector<std::pair<StringId, bool>> out;
  const auto* d = std::get_if<DictData>(&heap.get(fields));
  if (!d) return out;
  for (const DictEntry& e : d->dict.entries) {
    if (e.key.is_undefined() || !e.value.is_ref()) continue;
    if (const auto* f = std::get_if<DataclassFieldData>(&heap.get(e.value.as_ref()))) {
      out.emplace_back(f->name, !f->default_value.is_undefined());
    }
  }
  return out;
}

std::optional<std::vector<StringId>> dataclass_field_names(const Heap& heap, HeapId cls,
                                                           const Interns& interns) {
  auto fields = dataclass_fields_of(heap, cls, interns);
  if (!fields) return std::nullopt;
  std::vector<StringId> names;
  for (auto [name, has_default] : dataclass_field_list(heap, *fields)) names.push_back(name);
  return names;
}

std::optional<std::pair<bool, bool>> class_dataclass_flags(const Heap& heap, HeapId cls,
                                                           const Interns& interns) {
  const auto* c = std::get_if<ClassData>(&heap.get(cls));
  // The flags are reported only once the fields dict is found, so a plain class gives nothing
  // instead of (false, false).
  if (!c || !dataclass_fields(*c->rec, heap, interns)) return std::nullopt;
  return std::pair{c->rec->dataclass_eq, c->rec->dataclass_frozen};
}

std::expected<Value, RunError> dataclass_eq(Heap& heap, HeapId self,
                                            std::span<const StringId> fields, Value other,
                                            const Interns& interns, const EqForKey& eq) {
  HeapId cls = instance_class_for_dispatch(heap, self);
  if (!other.is_ref()) return Value::not_implemented();
  const auto* o = std::get_if<InstanceData>(&heap.get(other.as_ref()));
  // The classes must be identical, so a subclass instance yields NotImplemented even when its
  // fields match.
  if (!o || o->rec->cls != cls) return Value::not_implemented();
  // Comparing fields can lead back here through nested instances; the guard counts this level
  // until the function returns, and exceeding the limit becomes an error.
  auto guard = NestedLevel::enter(heap.tracker());
  if (!guard) return std::unexpected(guard.error().to_run_error());
  for (StringId field : fields) {
    std::string name(interns.get_str(field));
    auto mine = instance_getattr(heap, self, name, interns);
    if (!mine) return std::unexpected(mine.error().to_run_error());
    auto theirs = instance_getattr(heap, other.as_ref(), name, interns);
    if (!theirs) {
      if (*mine) heap.release(**mine);
      return std::unexpected(theirs.error().to_run_error());
    }
    // Either side may lack the field, for example after its deletion. Whichever value was found is
    // owned and must be released before the error is returned.
    if (!*mine || !*theirs) {
      if (*mine) heap.release(**mine);
      if (*theirs) heap.release(**theirs);
      return std::unexpected(no_attribute_error_owned(class_name(heap, cls, interns), name));
    }
    auto same = eq(**mine, **theirs);
    // Both values are released before the result is examined, so an error, a mismatch and a match
    // all leave the counts balanced. The first mismatch ends the loop; with no fields the result
    // is True.
    heap.release(**mine);
    heap.release(**theirs);
    if (!same) return std::unexpected(std::move(same.error()));
    if (!*same) return Value::from_bool(false);
  }
  return Value::from_bool(true);
}

// The view points into the intern table or into name itself, so in the second case it is valid
// only while name lives unchanged.
std::string_view heap_name_text(const HeapName& name, const Interns& interns) {
  if (const auto* id = std::get_if<StringId>(&name)) return interns.get_str(*id);
  return std::get<std::string>(name);
}

HeapName heap_name_of(std::string_view text, const Interns& interns) {
  // Relies on one-character ASCII strings having their character code as id, so "x" gives 120
  // without a table lookup.
  if (text.size() == 1 && static_cast<unsigned char>(text[0]) < 128) {
    return StringId{static_cast<unsigned char>(text[0])};
  }
  if (auto id = interns.lookup(text)) return *id;
  return std::string(text);
}

}  // namespace qor::interp
