/*
 * Loads and stores attributes. A load goes by the kind of the object and ends in a value, in an
 * error, or in a request that the caller must carry out, as for host objects and the process
 * environment. A store takes over the caller's reference to the new value, so a refused store
 * releases it before the error is returned. Loads hand out new references to stored values, which
 * the holder keeps as well.
 */
#include "qor/interpreter/protocol/attribute.hpp"

#include <fmt/format.h>

#include <utility>

#include "qor/interpreter/builtins/codecs/codecs.hpp"
#include "qor/interpreter/core/exception_builders.hpp"
#include "qor/interpreter/core/hash.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/accessors.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/types/deque.hpp"
#include "qor/interpreter/types/library_kinds.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

using Found = std::expected<std::optional<Value>, RunError>;

std::expected<Value, RunError> text_value(Heap& heap, std::string_view text) {
  auto v = heap.str_value_from_text(text);
  if (!v) return std::unexpected(v.error().to_run_error());
  return *v;
}

// A new reference to the value a namespace binds to `name`, or nothing.
std::optional<Value> ns_get(Heap& heap, const DictRecord& ns, std::string_view name,
                            const Interns& interns) {
  auto pos = dict_find_str(ns, name, str_stored_hash(name), heap, interns);
  if (!pos) return std::nullopt;
  return heap.clone_value(ns.entries[*pos].value);
}

// This function and the two below are handed to namespace_store, which gets from them the
// namespace to write to for a given heap id.
DictRecord& class_ns(Heap& heap, HeapId id) {
  return std::get<ClassData>(heap.get_mut(id)).rec->ns;
}
DictRecord& host_object_attrs(Heap& heap, HeapId id) {
  return std::get<HostClassData>(heap.get_mut(id)).rec->attrs;
}
DictRecord& instance_attrs(Heap& heap, HeapId id) {
  return std::get<InstanceData>(heap.get_mut(id)).rec->attrs;
}

Value opt_int(std::optional<int64_t> v) { return v ? Value::from_int(*v) : Value::none(); }

// The object keeps its own reference to the zone, so the returned value needs one more.
Value tz_value(Heap& heap, std::optional<HeapId> tz) {
  if (!tz) return Value::none();
  heap.inc_ref(*tz);
  return Value::ref(*tz);
}

// Attributes of the date and time kinds.
std::optional<Value> date_time_getattr(Heap& heap, const HeapData& d, std::string_view name) {
  auto date_field = [&](const CivilDate& c) -> std::optional<Value> {
    if (name == "year") return Value::from_int(c.year);
    if (name == "month") return Value::from_int(c.month);
    if (name == "day") return Value::from_int(c.day);
    return std::nullopt;
  };
  auto clock_field = [&](uint8_t h, uint8_t m, uint8_t s, uint32_t us,
                         std::optional<HeapId> tz) -> std::optional<Value> {
    if (name == "hour") return Value::from_int(h);
    if (name == "minute") return Value::from_int(m);
    if (name == "second") return Value::from_int(s);
    if (name == "microsecond") return Value::from_int(us);
    if (name == "tzinfo") return tz_value(heap, tz);
    return std::nullopt;
  };
  if (auto* x = std::get_if<DateData>(&d)) return date_field(x->date);
  if (auto* x = std::get_if<DateTimeData>(&d)) {
    if (auto v = date_field(x->date)) return v;
    return clock_field(x->hour, x->minute, x->second, x->microsecond, x->tz);
  }
  if (auto* x = std::get_if<TimeData>(&d)) {
    if (name == "fold") return Value::from_int(x->fold);
    return clock_field(x->hour, x->minute, x->second, x->microsecond, x->tz);
  }
  if (auto* x = std::get_if<TimeDeltaData>(&d)) {
    // The division cuts toward zero, while the day count must round down with seconds within 0 to
    // 86,399. For -1 second it gives 0 days and -1 second, corrected to -1 day and 86,399 seconds.
    int64_t days = x->seconds / 86400;
    int64_t secs = x->seconds % 86400;
    if (secs < 0) {
      secs += 86400;
      --days;
    }
    if (name == "days") return Value::from_int(days);
    if (name == "seconds") return Value::from_int(secs);
    if (name == "microseconds") return Value::from_int(x->nanoseconds / 1000);
  }
  return std::nullopt;
}

// msg, doc, pos, lineno and colno of a json.JSONDecodeError (a new reference); nothing for any
// other name or exception.
std::optional<std::expected<Value, RunError>> json_error_attribute(Heap& heap,
                                                                   const SimpleException& exc,
                                                                   std::string_view name) {
  // The outer optional says whether the attribute belongs here, so an empty one lets the caller
  // try other names. The inner result can still fail, because building a string allocates.
  if (!exc.data) return std::nullopt;
  const auto* held = std::get_if<std::unique_ptr<JsonErrorData>>(&*exc.data);
  if (!held || !*held) return std::nullopt;
  const JsonErrorData& d = **held;
  auto text = [&](std::string_view t) -> std::expected<Value, RunError> {
    auto v = heap.str_value_from_text(t);
    if (!v) return std::unexpected(v.error().to_run_error());
    return *v;
  };
  auto count = [](std::size_t n) { return Value::from_int(static_cast<int64_t>(n)); };
  if (name == "msg") return text(d.msg);
  if (name == "doc") return d.doc ? text(*d.doc) : Value::none();
  if (name == "pos") return count(d.pos);
  if (name == "lineno") return count(d.lineno);
  if (name == "colno") return count(d.colno);
  return std::nullopt;
}

RunError generic_missing(LibContext& cx, Value obj, std::string_view name) {
  return no_attribute_error_owned(obj.type_name(cx.heap, cx.interns), name);
}

RunError type_object_missing(std::string_view type, std::string_view name) {
  return attribute_error_for_type(type, name);
}

std::expected<AttrOutcome, RunError> as_outcome(std::expected<Value, RunError> v) {
  if (!v) return std::unexpected(std::move(v.error()));
  return AttrOutcome{*v};
}

// Loads of a builtin type used as a value (`int`, `collections.deque`, `datetime.timezone`).
std::expected<AttrOutcome, RunError> type_getattr(LibContext& cx, const AttrHooks& hooks, Type type,
                                                  std::string_view name) {
  std::string full = type.write_name(cx.heap, cx.interns);
  if (name == "__name__") {
    // Only the part after the last dot is the name: "collections.deque" gives "deque", and "int"
    // has no dot and stays whole.
    std::string_view t = full;
    if (auto dot = t.rfind('.'); dot != std::string_view::npos) t = t.substr(dot + 1);
    return as_outcome(text_value(cx.heap, t));
  }
  // The hook may be unset; `utc` is then reported as missing like any unknown name.
  if (type.kind == TypeKind::TimeZone && name == "utc" && hooks.timezone_utc) {
    return as_outcome(hooks.timezone_utc());
  }
  if (type.kind == TypeKind::Object && name == "__setattr__") {
    return AttrOutcome{Value::builtin(Builtins::of_function(BuiltinFunction::ObjectSetattr))};
  }
  return std::unexpected(type_object_missing(full, name));
}

std::expected<AttrOutcome, RunError> class_getattr(LibContext& cx, HeapId cls,
                                                   std::string_view name) {
  std::string cname = class_name(cx.heap, cls, cx.interns);
  // This is answered before the namespace is searched, so a class attribute called `__name__` does
  // not hide the class's real name.
  if (name == "__name__") return as_outcome(text_value(cx.heap, cname));
  if (auto v = class_get_str(cx.heap, cls, name, cx.interns)) return AttrOutcome{*v};
  return std::unexpected(type_object_missing(cname, name));
}

std::expected<AttrOutcome, RunError> heap_getattr(LibContext& cx, Value obj,
                                                  std::string_view name) {
  Heap& heap = cx.heap;
  HeapId id = obj.as_ref();
  const HeapData& d = heap.get(id);
  // A case that does not know the name leaves the switch by `break` and reaches the common "no
  // attribute" error at the end. Cases with their own wording for the error return it directly.
  switch (heap_kind(d)) {
    case HeapKind::Instance: {
      // There are three outcomes: an error from the lookup itself, a value, or nothing, which
      // becomes an error that names the instance's class.
      auto r = instance_getattr(heap, id, name, cx.interns);
      if (!r) return std::unexpected(r.error().to_run_error());
      if (*r) return AttrOutcome{**r};
      return std::unexpected(
          no_attribute_error_owned(class_name(heap, instance_class(heap, id), cx.interns), name));
    }
    case HeapKind::Class:
      return class_getattr(cx, id, name);
    case HeapKind::Slice: {
      const auto& s = std::get<SliceData>(d);
      if (name == "start") return AttrOutcome{opt_int(s.start)};
      if (name == "stop") return AttrOutcome{opt_int(s.stop)};
      if (name == "step") return AttrOutcome{opt_int(s.step)};
      break;
    }
    case HeapKind::Exception:
      // The attributes special to JSON and Unicode errors are tried first. Nothing back means that
      // the exception or the name is of another sort, and the search goes on.
      if (auto j = json_error_attribute(heap, std::get<ExceptionObjData>(d).exc, name)) {
        if (!*j) return std::unexpected(std::move(j->error()));
        return AttrOutcome{**j};
      }
      if (auto u = unicode_error_attribute(heap, std::get<ExceptionObjData>(d).exc, name)) {
        if (!*u) return std::unexpected(std::move(u->error()));
        return AttrOutcome{**u};
      }
      if (name == "args") {
        const auto& obj = std::get<ExceptionObjData>(d);
        // Stored arguments are shared as they are. Without them a tuple is built from the message:
        // one item when there is a message, an empty tuple when there is none.
        if (obj.args.is_ref()) return AttrOutcome{heap.clone_value(obj.args)};
        const auto& e = obj.exc;
        std::vector<Value> items;
        if (e.arg) {
          std::string message = *e.arg;
          auto item = QOR_TRY(text_value(heap, message));
          items.push_back(item);
        }
        auto t = heap.alloc_tuple(items);
        if (!t) return std::unexpected(t.error().to_run_error());
        return AttrOutcome{*t};
      }
      break;
    case HeapKind::Module: {
      const DictRecord& ns = std::get<ModuleData>(d).rec->ns;
      auto pos = dict_find_str(ns, name, str_stored_hash(name), heap, cx.interns);
      if (!pos) break;
      Value v = ns.entries[*pos].value;
      // This entry only marks the place of the environment, so the caller gets a request in place
      // of the marker.
      if (v.is(ValueKind::Property) && v.as_property() == PropertyKind::OsGetEnviron) {
        return AttrOutcome{EnvironRequest{}};
      }
      return AttrOutcome{heap.clone_value(v)};
    }
    case HeapKind::HostClass: {
      const HostClassRecord& rec = *std::get<HostClassData>(d).rec;
      HeapId cls = rec.class_type;
      // The host object's record keeps its reference to the class, so the result is counted
      // separately.
      if (name == "__class__") {
        heap.inc_ref(cls);
        return AttrOutcome{Value::ref(cls)};
      }
      if (auto v = ns_get(heap, rec.attrs, name, cx.interns)) return AttrOutcome{*v};
      std::string cname(heap_name_text(host_class_type(heap, cls).name, cx.interns));
      // A name that starts with an underscore and is not stored locally is never passed to the
      // host; the load fails here.
      if (!name.empty() && name[0] == '_') {
        return std::unexpected(no_attribute_error_named(cname, name));
      }
      // The request holds copies of both names. Its last field is false for an attribute of an
      // object and true for one of the class itself, as in the next case.
      return AttrOutcome{HostAttrRequest{rec.instance_id, cname, std::string(name), false}};
    }
    case HeapKind::HostClassType: {
      const HostClassTypeRecord& rec = host_class_type(heap, id);
      std::string cname(heap_name_text(rec.name, cx.interns));
      if (name == "__name__") return as_outcome(text_value(heap, cname));
      if (auto v = ns_get(heap, rec.ns, name, cx.interns)) return AttrOutcome{*v};
      if (!name.empty() && name[0] == '_') {
        return std::unexpected(type_object_missing(cname, name));
      }
      return AttrOutcome{HostAttrRequest{rec.identity, cname, std::string(name), true}};
    }
    case HeapKind::Dict: {
      const DictRecord& rec = std::get<DictData>(d).dict;
      // The slot is empty for a dict without a special kind, holds kCounterMark for one kind, and
      // otherwise holds the factory. An undefined factory reads as None, the counterpart of what
      // store_attr writes.
      if (name == "default_factory" && rec.kind_slot && !rec.kind_slot->bits_equal(kCounterMark)) {
        Value f = *rec.kind_slot;
        return AttrOutcome{f.is_undefined() ? Value::none() : heap.clone_value(f)};
      }
      break;
    }
    case HeapKind::Deque:
      if (auto v = deque_getattr(heap, id, name)) return AttrOutcome{*v};
      break;
    case HeapKind::Date:
    case HeapKind::DateTime:
    case HeapKind::Time:
    case HeapKind::TimeDelta:
      if (auto v = date_time_getattr(heap, d, name)) return AttrOutcome{*v};
      break;
    default:
      // The library kinds' attributes are their modules'.
      if (auto get = library_kind(heap_kind(d)).getattr) {
        auto r = QOR_TRY(get(cx, id, name));
        if (r) return AttrOutcome{*r};
      }
      break;
  }
  return std::unexpected(generic_missing(cx, obj, name));
}

// Gives up the reference that the store was handed and then builds the error, so a caller must not
// use `value` afterwards.
RunError refuse_store(LibContext& cx, std::string type_name, std::string_view name, Value value) {
  cx.heap.release(value);
  return setattr_no_dict_error(type_name, name);
}

}  // namespace

RunError no_attribute_error_named(std::string_view type_name, std::string_view name) {
  return no_attribute_error_owned(std::string(type_name), name);
}

RunError setattr_no_dict_error(std::string_view type_name, std::string_view name) {
  return RunError::exc(
      ExcType::AttributeError,
      fmt::format("'{}' object has no attribute '{}' and no __dict__ for setting new attributes",
                  type_name, name));
}

std::expected<AttrOutcome, RunError> load_attr(LibContext& cx, const AttrHooks& hooks, Value obj,
                                               std::string_view name) {
  if (obj.is(ValueKind::Builtin)) {
    Builtins b = obj.as_builtin();
    if (b.kind == Builtins::Kind::Type) {
      // A program's class can also arrive as a builtin type value. It then carries the heap id of
      // the class, and the lookup goes to that class's namespace.
      if (b.type.kind == TypeKind::Instance) return class_getattr(cx, b.type.class_id(), name);
      return type_getattr(cx, hooks, b.type, name);
    }
  }
  if (obj.is_ref()) return heap_getattr(cx, obj, name);
  return std::unexpected(generic_missing(cx, obj, name));
}

std::expected<AttrOutcome, RunError> load_attr_import(LibContext& cx, const AttrHooks& hooks,
                                                      Value module, std::string_view name) {
  auto r = load_attr(cx, hooks, module, name);
  // Only a catchable AttributeError is reworded, so `from m import x` says that 'x' cannot be
  // imported from 'm'. Other errors, and outcomes that are requests, pass through unchanged.
  if (!r && r.error().is_catchable() && r.error().exc_type() == ExcType::AttributeError) {
    return std::unexpected(RunError::exc(
        ExcType::ImportError, fmt::format("cannot import name '{}' from '{}' (unknown location)",
                                          name, module_name_text(module, cx.heap, cx.interns))));
  }
  return r;
}

std::string module_name_text(Value v, const Heap& heap, const Interns& interns) {
  if (v.is_ref()) {
    if (auto* m = std::get_if<ModuleData>(&heap.get(v.as_ref()))) {
      return std::string(interns.get_str(m->rec->name));
    }
  }
  return "<unknown>";
}

// The reference to `value` is used up whether the store succeeds or not: it is released on a
// refusal, kept in the factory slot, or passed on to the functions that write a namespace.
std::expected<void, RunError> store_attr(LibContext& cx, Value obj, std::string_view name,
                                         Value value) {
  Heap& heap = cx.heap;
  if (!obj.is_ref())
    return std::unexpected(refuse_store(cx, obj.type_name(heap, cx.interns), name, value));
  HeapId id = obj.as_ref();
  const HeapData& d = heap.get(id);
  switch (heap_kind(d)) {
    case HeapKind::Instance:
      return instance_setattr(cx, id, name, value);
    case HeapKind::Class:
      return namespace_store(heap, cx.interns, id, class_ns, name, value);
    case HeapKind::HostClass:
      return namespace_store(heap, cx.interns, id, host_object_attrs, name, value);
    case HeapKind::HostClassType:
    case HeapKind::NamedTupleClass:
      // Both kinds are classes, so the message names "type" as the type of the object.
      return std::unexpected(refuse_store(cx, "type", name, value));
    case HeapKind::Dict: {
      DictRecord& rec = std::get<DictData>(heap.get_mut(id)).dict;
      bool defaultdict = rec.kind_slot && !rec.kind_slot->bits_equal(kCounterMark);
      if (defaultdict && name == "default_factory") {
        // The new factory is in place before the old one is released, so the slot does not hold a
        // dead reference in between. None is stored as a default-built value, which heap_getattr
        // turns back into None.
        Value old = std::exchange(*rec.kind_slot, value.is(ValueKind::None) ? Value() : value);
        // The flag is only ever raised here, because the dict's entries may hold references even
        // when the new factory is none.
        rec.holds_refs |= value.is_ref();
        heap.release(old);
        return {};
      }
      break;
    }
    case HeapKind::Deque:
      // The attribute exists but is read-only, so it gets its own message and not the one for an
      // unknown name.
      if (name == "maxlen") {
        heap.release(value);
        return std::unexpected(
            RunError::exc(ExcType::AttributeError,
                          "attribute 'maxlen' of 'collections.deque' objects is not writable"));
      }
      break;
    default:
      break;
  }
  return std::unexpected(refuse_store(cx, obj.type_name(heap, cx.interns), name, value));
}

// Writes to the attributes directly, without the frozen test of instance_setattr, so that the
// fields of a frozen instance can be filled in the first place.
std::expected<void, RunError> dataclass_frozen_init_store(LibContext& cx, HeapId instance,
                                                          std::string_view name, Value value) {
  return namespace_store(cx.heap, cx.interns, instance, instance_attrs, name, value);
}

std::expected<void, RunError> instance_setattr(LibContext& cx, HeapId instance,
                                               std::string_view name, Value value) {
  HeapId cls = instance_class(cx.heap, instance);
  // No flags means that the class is not a dataclass. The second flag marks a frozen one, whose
  // instances refuse every assignment made this way, whether or not the field exists.
  if (auto flags = class_dataclass_flags(cx.heap, cls, cx.interns); flags && flags->second) {
    cx.heap.release(value);
    return std::unexpected(RunError::exc(ExcType::FrozenInstanceError,
                                         fmt::format("cannot assign to field '{}'", name)));
  }
  return namespace_store(cx.heap, cx.interns, instance, instance_attrs, name, value);
}

std::expected<Value, RunError> object_setattr(LibContext& cx, ArgValues&& args) {
  auto pos = QOR_TRY(into_positional(std::move(args), "wrapper __setattr__", cx.heap));
  std::vector<Value> a = std::move(pos);
  // From here on `a` owns the arguments, so each early error must release them all.
  auto fail = [&](RunError e) -> std::expected<Value, RunError> {
    release_values(cx.heap, a);
    return std::unexpected(std::move(e));
  };
  // The empty case has to come first, because `a.size() - 1` below would wrap around at zero.
  if (a.empty()) {
    return fail(RunError::exc(ExcType::TypeError,
                              "descriptor '__setattr__' of 'object' object needs an argument"));
  }
  // The object itself is not counted: a call with an object and a name only is reported as 1
  // argument where 2 are needed.
  if (a.size() != 3) return fail(arg_count_error("__setattr__", 2, a.size() - 1));
  auto name = str_text(a[1], cx.heap, cx.interns);
  if (!name) {
    return fail(
        RunError::exc(ExcType::TypeError, fmt::format("attribute name must be string, not '{}'",
                                                      a[1].type_name(cx.heap, cx.interns))));
  }
  // Only instances are accepted. The store below goes straight to namespace_store and so also
  // works on frozen dataclass instances, which instance_setattr would refuse.
  bool instance = a[0].is_ref() && std::holds_alternative<InstanceData>(cx.heap.get(a[0].as_ref()));
  if (!instance) {
    return fail(setattr_no_dict_error(a[0].type_name(cx.heap, cx.interns), *name));
  }
  // The name is copied out of the argument string, so it does not depend on that object during the
  // store.
  std::string text(*name);
  // The store uses up one reference and release_values drops the argument's own, so the value
  // needs a second one. The arguments are released only after the store, which keeps the instance
  // alive while it is written.
  Value stored = cx.heap.clone_value(a[2]);
  auto ok = namespace_store(cx.heap, cx.interns, a[0].as_ref(), instance_attrs, text, stored);
  release_values(cx.heap, a);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return Value::none();
}

}  // namespace qor::interp
