// The machine's builtin-function dispatch. Each builtin checks its arguments by one of the
// conventions below and runs its body: the object builtins (getattr, hasattr, setattr,
// isinstance, type, id, hash, repr, len), print, open and object.__setattr__ here, the numeric
// and iteration builtins through their own entry points.

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/builtins/builtin_args.hpp"
#include "qor/interpreter/builtins/object_builtins.hpp"
#include "qor/interpreter/builtins/open_builtin.hpp"
#include "qor/interpreter/builtins/print_writer.hpp"
#include "qor/interpreter/core/hash.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/core/os_call.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/protocol/attribute.hpp"
#include "qor/interpreter/protocol/equality.hpp"
#include "qor/interpreter/protocol/hash_value.hpp"
#include "qor/interpreter/protocol/identity.hpp"
#include "qor/interpreter/types/dict_core.hpp"
#include "qor/interpreter/types/lib_context.hpp"
#include "qor/interpreter/types/sort.hpp"
#include "qor/interpreter/vm/builtin_calls.hpp"
#include "qor/interpreter/vm/vm_util.hpp"
#include "qor/try.hpp"

namespace qor::interp {

using namespace vm_util;

namespace {

// ---- argument conventions ----

// Exactly one positional value and no keyword; any other pack is released and gives
// "{}() takes exactly one argument ({} given)" with the positional count (keywords are not
// counted).
std::expected<Value, RunError> one_arg(Vm& vm, ArgValues& args, BuiltinFunction f) {
  if (args.positional_count() == 1 && args.keyword_count() == 0) {
    Value v = args.positional(0);
    // The pack is emptied, not released: its one reference passes to the caller, who must release
    // the value.
    args = ArgValues();
    return v;
  }
  // The count is read before the release, while the pack is still whole.
  std::size_t given = args.positional_count();
  args.release(vm.heap);
  // With the right count the count text would contradict itself: the keywords are refused.
  if (given == 1) return std::unexpected(no_keyword_args_error(builtin_name(f)));
  return std::unexpected(arg_count_error(builtin_name(f), 1, given));
}

// Exactly two positional values and no keyword, else "{} expected 2 arguments, got {}".
std::expected<std::pair<Value, Value>, RunError> two_args(Vm& vm, ArgValues& args,
                                                          BuiltinFunction f) {
  if (args.positional_count() == 2 && args.keyword_count() == 0) {
    std::pair<Value, Value> p{args.positional(0), args.positional(1)};
    // Both references pass to the caller with the pair, so the pack is emptied without a release.
    args = ArgValues();
    return p;
  }
  std::size_t given = args.positional_count();
  args.release(vm.heap);
  // Two positional values can only get here with a keyword beside them; "expected 2 arguments, got
  // 2" would make no sense.
  if (given == 2) return std::unexpected(no_keyword_args_error(builtin_name(f)));
  return std::unexpected(exact_args_error(builtin_name(f), 2, given));
}

// Positional values only, between `min` and `max` of them.
std::expected<std::vector<Value>, RunError> positional_args(Vm& vm, ArgValues& args,
                                                            BuiltinFunction f, std::size_t min,
                                                            std::size_t max) {
  std::string_view name = builtin_name(f);
  // The pack is consumed here whatever the outcome, so from now on only the returned vector has to
  // be released.
  auto pos = into_positional(std::move(args), name, vm.heap);
  if (!pos) return pos;
  std::size_t n = pos->size();
  if (n >= min && n <= max) return pos;
  release_all(vm, *pos);
  // A fixed count has its own text: setattr with two values reports 3 expected, 2 given. A range
  // names the bound that was missed: getattr (2 to 3) reports the minimum for one value and the
  // maximum for four.
  if (min == max) return std::unexpected(exact_args_error(name, min, n));
  return std::unexpected(n < min ? too_few_args_error(name, min, n)
                                 : too_many_args_error(name, max, n));
}

// ---- attribute names ----

// The name argument of getattr, hasattr and setattr: its interned id when the text has one,
// otherwise the text itself, which views the borrowed name value.
struct AttrName {
  std::optional<StringId> id;
  // For a heap string this points into the string's own storage, so the name value must stay
  // unreleased until the last use of the text.
  std::string_view text;
};

// Borrows the name and releases nothing, on failure too; the caller still owns it. Anything but an
// interned or a heap string is refused, including other heap objects.
std::expected<AttrName, RunError> attr_name(Vm& vm, const Value& name) {
  if (name.is(ValueKind::InternString)) {
    return AttrName{name.as_string_id(), vm.str_text(name.as_string_id())};
  }
  if (name.is_ref()) {
    if (auto* s = std::get_if<StrData>(&vm.heap.get(name.as_ref()))) {
      // A string built at run time may spell a name that is already interned. Looking it up sends
      // such a name down the same id path as a literal one.
      return AttrName{vm.interns.lookup(s->text), s->text};
    }
  }
  return std::unexpected(
      type_error(fmt::format("attribute name must be string, not '{}'", vm.type_name(name))));
}

// An attribute load by either form of name, as a call outcome.
CallOutcome load_by_name(Vm& vm, const Value& obj, const AttrName& name) {
  if (name.id) return vm_load_attr(vm, obj, *name.id);
  // A text that no interned string has: only attributes stored under that text can match.
  LibContext cx = vm_lib_context(vm);
  // The result is one of three things, tested in turn below: a value, a request for the
  // environment, or a question for the host.
  auto r = load_attr(cx, AttrHooks{}, obj, name.text);
  if (!r) return CallOutcome::err(std::move(r.error()));
  if (auto* v = std::get_if<Value>(&*r)) return CallOutcome::value(*v);
  // The environment request is no simple value for getattr and hasattr: it never leaves.
  if (std::holds_alternative<EnvironRequest>(*r)) {
    HostRequest req;
    req.name = "os.environ";
    req.os_request = std::make_shared<OsCallRequest>(OsCallRequest::get_environ());
    return CallOutcome::host(CallOutcome::Kind::OsCall, std::move(req));
  }
  // A name the host object or host class does not hold: asked of the host, with the object.
  auto& ask = std::get<HostAttrRequest>(*r);
  HostRequest req;
  req.name = std::move(ask.class_name);
  req.attr_name = std::move(ask.name);
  req.is_type_object = ask.of_class;
  // The request needs a reference of its own, because getattr and hasattr release theirs to the
  // object as soon as this function returns.
  req.object = vm.heap.clone_value(obj);
  return CallOutcome::host(CallOutcome::Kind::NameLookup, std::move(req));
}

// Shared by getattr and hasattr for outcomes that are neither a value, an error nor a name lookup,
// such as the os.environ request made in load_by_name.
RunError not_simple_value_error(std::string_view builtin) {
  return type_error(fmt::format("{}(): attribute is not a simple value", builtin));
}

// ---- the object builtins ----

CallOutcome builtin_getattr(Vm& vm, ArgValues args) {
  // With two values there is no default; a third value is the default, even when it is None.
  auto pos = positional_args(vm, args, BuiltinFunction::Getattr, 2, 3);
  if (!pos) return CallOutcome::err(std::move(pos.error()));
  std::vector<Value> a = std::move(*pos);
  std::optional<Value> dflt;
  // This is the same reference as a[2], not a second one. From here each path must do exactly one
  // thing with it: return it, hand it to the host request, or release it.
  if (a.size() == 3) dflt = a[2];
  auto name = attr_name(vm, a[1]);
  if (!name) {
    // The default is still in the vector, so this releases it as well.
    release_all(vm, a);
    return CallOutcome::err(std::move(name.error()));
  }
  CallOutcome o = load_by_name(vm, a[0], *name);
  // Only the object and the name are released, and only after the load, since the name text may
  // view a[1]. The third value lives on as the default.
  vm.heap.release(a[0]);
  vm.heap.release(a[1]);
  switch (o.kind()) {
    case CallOutcome::Kind::Value:
      // The attribute exists, so the default is not needed and its reference ends here.
      if (dflt) vm.heap.release(*dflt);
      return o;
    case CallOutcome::Kind::Err: {
      if (!dflt) return o;
      RunError e = o.take_error();
      // The default replaces the error, and its reference becomes the result's. Any other error
      // releases the default and goes on to the caller.
      if (e.is_catchable() && e.exc_type() == ExcType::AttributeError)
        return CallOutcome::value(*dflt);
      vm.heap.release(*dflt);
      return CallOutcome::err(std::move(e));
    }
    case CallOutcome::Kind::NameLookup:
      // The host answers; an undefined name then gives the default.
      if (dflt) {
        o.request()->lookup_mode = HostRequest::LookupMode::GetattrDefault;
        // The request takes over the default's reference, so it is not released here.
        o.request()->lookup_default = *dflt;
      }
      return o;
    default:
      // The outcome may hold a request with references of its own, which have to be dropped before
      // it is replaced by the error.
      o.drop(vm.heap);
      if (dflt) vm.heap.release(*dflt);
      return CallOutcome::err(not_simple_value_error("getattr"));
  }
}

CallOutcome builtin_hasattr(Vm& vm, ArgValues args) {
  auto pos = positional_args(vm, args, BuiltinFunction::Hasattr, 2, 2);
  if (!pos) return CallOutcome::err(std::move(pos.error()));
  std::vector<Value> a = std::move(*pos);
  auto name = attr_name(vm, a[1]);
  if (!name) {
    release_all(vm, a);
    return CallOutcome::err(std::move(name.error()));
  }
  CallOutcome o = load_by_name(vm, a[0], *name);
  // The lookup is over, so the object and the name can go together; the name text must not be read
  // after this.
  release_all(vm, a);
  switch (o.kind()) {
    case CallOutcome::Kind::Value:
      // Only the existence of the attribute matters, so the loaded value is given back at once.
      vm.heap.release(o.val());
      return CallOutcome::value(Value::from_bool(true));
    case CallOutcome::Kind::Err: {
      RunError e = o.take_error();
      // Only a missing attribute, subclasses of AttributeError included, means False. Other errors
      // reach the caller instead of being read as "no such attribute".
      if (e.is_catchable() && exc_is_subclass_of(e.exc_type(), ExcType::AttributeError)) {
        return CallOutcome::value(Value::from_bool(false));
      }
      return CallOutcome::err(std::move(e));
    }
    case CallOutcome::Kind::NameLookup:
      // The host answers; its answer becomes True or False.
      o.request()->lookup_mode = HostRequest::LookupMode::Hasattr;
      return o;
    default:
      o.drop(vm.heap);
      return CallOutcome::err(not_simple_value_error("hasattr"));
  }
}

CallOutcome builtin_setattr(Vm& vm, ArgValues args) {
  // Equal bounds make this an exact count of three, so a[0] to a[2] all exist below.
  auto pos = positional_args(vm, args, BuiltinFunction::Setattr, 3, 3);
  if (!pos) return CallOutcome::err(std::move(pos.error()));
  std::vector<Value> a = std::move(*pos);
  auto name = attr_name(vm, a[1]);
  if (!name) {
    release_all(vm, a);
    return CallOutcome::err(std::move(name.error()));
  }
  // The value's reference passes to the store.
  VmStatus r;
  // An interned name goes through the machine's own store; a text without an id is stored under
  // the text itself.
  if (name->id) {
    r = vm_store_attr(vm, a[0], *name->id, a[2]);
  } else {
    LibContext cx = vm_lib_context(vm);
    r = store_attr(cx, a[0], name->text, a[2]);
  }
  // a[2] is left out on purpose: the store took its reference, so releasing it here, even after a
  // failed store, would give it up twice.
  vm.heap.release(a[0]);
  vm.heap.release(a[1]);
  if (!r) return CallOutcome::err(std::move(r.error()));
  return CallOutcome::value(Value::none());
}

CallOutcome builtin_isinstance(Vm& vm, ArgValues args) {
  auto pair = two_args(vm, args, BuiltinFunction::Isinstance);
  if (!pair) return CallOutcome::err(std::move(pair.error()));
  auto [obj, classinfo] = *pair;
  // The class argument is passed as a span of one. Both values stay held until the check is done,
  // and the result, a bool or an error, is read after they are released.
  auto r = isinstance_check(obj, std::span<const Value>(&classinfo, 1), vm.heap);
  vm.heap.release(obj);
  vm.heap.release(classinfo);
  if (!r) return CallOutcome::err(std::move(r.error()));
  return CallOutcome::value(Value::from_bool(*r));
}

}  // namespace

// type(x): a class instance gives its class, a named tuple its named-tuple class, a host
// object its host class, an exception its exception class, any other value its builtin type.
Value type_of_value(Vm& vm, const Value& v) {
  // Only heap values can have a class of their own; values stored inline go straight to the
  // builtin type at the end.
  if (v.is_ref()) {
    const HeapData& d = vm.heap.get(v.as_ref());
    std::optional<HeapId> cls;
    if (auto* i = std::get_if<InstanceData>(&d)) cls = i->rec->cls;
    if (auto* n = std::get_if<NamedTupleData>(&d)) cls = n->rec->cls;
    if (auto* h = std::get_if<HostClassData>(&d)) cls = h->rec->class_type;
    if (auto* e = std::get_if<ExceptionObjData>(&d)) {
      // Exception classes are builtins and not heap objects, so there is no reference to count.
      return Value::builtin(Builtins::of_exc_type(e->exc.exc_type));
    }
    if (cls) {
      // The id was only borrowed from the object's record. The result needs its own reference,
      // because the caller releases the object next and that could free the class with it.
      vm.heap.inc_ref(*cls);
      return Value::ref(*cls);
    }
  }
  return Value::builtin(Builtins::of_type(Type::of(v.py_type(vm.heap).kind)));
}

namespace {

// None is written as "None" in these messages and not by its type name.
std::string arg_type_word(Vm& vm, const Value& v) {
  return v.is(ValueKind::None) ? std::string("None") : vm.type_name(v);
}

// type(name, bases, dict): a new class without bases whose namespace is a copy of dict, with
// __doc__ = None added when dict has no __doc__.
std::expected<Value, RunError> new_class(Vm& vm, const Value& name, const Value& bases,
                                         const Value& ns, const KwargsValues& kw) {
  // All arguments are borrowed: builtin_type releases the whole pack after this returns, on
  // success and on failure. The checks run in argument order, so the first wrong argument decides
  // the message.
  auto name_text = vm_str_view(vm, name);
  if (!name_text) {
    return std::unexpected(arg_type_error_pos("type.__new__", 1, "str", arg_type_word(vm, name)));
  }
  const TupleData* b =
      bases.is_ref() ? std::get_if<TupleData>(&vm.heap.get(bases.as_ref())) : nullptr;
  if (!b) {
    return std::unexpected(
        arg_type_error_pos("type.__new__", 2, "tuple", arg_type_word(vm, bases)));
  }
  // An empty tuple is the only accepted value; type("C", (int,), {}) ends here.
  if (!b->items.empty()) return std::unexpected(type_error("type() bases are not supported"));
  const DictData* d = ns.is_ref() ? std::get_if<DictData>(&vm.heap.get(ns.as_ref())) : nullptr;
  if (!d) {
    return std::unexpected(arg_type_error_pos("type.__new__", 3, "dict", arg_type_word(vm, ns)));
  }
  // Keywords are refused in any case; the form only decides the message. Non-string keys are
  // reported first, and otherwise class C gives the no-keyword error of "C.__init_subclass__".
  if (kw.size() > 0) {
    // Names are string ids already, so only the other two forms need their keys checked.
    bool names_ok = kw.form == KwargsValues::Form::Names;
    if (kw.form == KwargsValues::Form::Pairs) {
      names_ok = true;
      for (const auto& [k, v] : kw.pairs) names_ok &= vm_str_view(vm, k).has_value();
    }
    if (kw.form == KwargsValues::Form::Dict) {
      names_ok = true;
      for (const auto& e : kw.entries) names_ok &= vm_str_view(vm, e.key).has_value();
    }
    if (!names_ok) return std::unexpected(keywords_must_be_strings_error());
    return std::unexpected(no_keyword_args_error(fmt::format("{}.__init_subclass__", *name_text)));
  }
  // This check precedes the creation of the record, so a refused namespace leaves nothing to undo.
  if (auto k = first_non_str_key(d->dict, vm.heap)) {
    return std::unexpected(type_error(fmt::format(
        "non-string key ({}) in the namespace of class '{}'", vm.type_name(*k), *name_text)));
  }
  auto rec = std::make_unique<ClassRecord>();
  // An interned name keeps its id. A heap string's text is copied, since the class can outlive the
  // name value.
  rec->name = name.is(ValueKind::InternString) ? HeapName(name.as_string_id())
                                               : HeapName(std::string(*name_text));
  bool has_doc = false;
  for (const DictEntry& e : d->dict.entries) {
    // An entry with an undefined key holds no pair and is passed over.
    if (e.key.is_undefined()) continue;
    has_doc |= vm_str_view(vm, e.key) == std::optional<std::string_view>("__doc__");
  }
  // The class gets its own pairs, so later changes to the dict do not reach it. Each pair keeps
  // its stored hash and is not hashed again.
  for (DictEntry& e : clone_dict_pairs(d->dict, vm.heap)) {
    // Stays true once one key or value refers to the heap.
    rec->ns.holds_refs |= e.key.is_ref() || e.value.is_ref();
    dict_append(rec->ns, e.key, e.value, e.hash);
  }
  if (!has_doc) {
    StringId doc = sid(StaticString::DunderDoc);
    // The interned name and None are not heap references, so holds_refs needs no update.
    dict_append(rec->ns, Value::intern_string(doc), Value::none(),
                intern_str_stored_hash(doc, vm.interns));
  }
  // The allocation can fail; that error becomes an ordinary run error.
  auto id = vm.heap.alloc(ClassData{std::move(rec)});
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

CallOutcome builtin_type(Vm& vm, ArgValues args) {
  std::size_t n = args.positional_count();
  if (n == 1) {
    if (!kwargs_is_empty(args)) {
      args.release(vm.heap);
      return CallOutcome::err(no_keyword_args_error("type"));
    }
    Value v = args.positional(0);
    // The single reference moves to v, so the pack is emptied without a release.
    args = ArgValues();
    // The type is found while v is still held; type_of_value returns a reference that no longer
    // depends on v.
    Value t = type_of_value(vm, v);
    vm.heap.release(v);
    return CallOutcome::value(t);
  }
  if (n == 3) {
    auto r =
        new_class(vm, args.positional(0), args.positional(1), args.positional(2), args.keywords());
    // new_class only borrowed the values, so they are released here for both outcomes.
    args.release(vm.heap);
    return CallOutcome::from(std::move(r));
  }
  // Reached with no, two, or more than three positional values; keywords play no part in this
  // choice.
  args.release(vm.heap);
  return CallOutcome::err(type_error("type() takes 1 or 3 arguments"));
}

CallOutcome builtin_id(Vm& vm, ArgValues args) {
  auto v = one_arg(vm, args, BuiltinFunction::Id);
  if (!v) return CallOutcome::err(std::move(v.error()));
  // The id is taken while the value is still held, and the value is released before either result
  // is returned.
  auto r = value_py_id(*v, vm.heap);
  vm.heap.release(*v);
  if (!r) return CallOutcome::err(r.error().to_run_error());
  return CallOutcome::value(*r);
}

CallOutcome builtin_hash(Vm& vm, ArgValues args) {
  auto v = one_arg(vm, args, BuiltinFunction::Hash);
  if (!v) return CallOutcome::err(std::move(v.error()));
  auto h = hash_value(*v, vm.heap, vm.interns, native_call(vm));
  // A hash of 0 marks an unhashable value; a failure during hashing is an error in h and is
  // handled further down. The type name needs the value, so it is fetched before the release.
  if (h && *h == 0) {
    auto tn = unhashable_type_name(*v, vm.heap, vm.interns, native_call(vm));
    vm.heap.release(*v);
    if (!tn) return CallOutcome::err(std::move(tn.error()));
    return CallOutcome::err(type_error(fmt::format("unhashable type: '{}'", *tn)));
  }
  vm.heap.release(*v);
  if (!h) return CallOutcome::err(std::move(h.error()));
  // The stored hash is converted to the integer that the program sees.
  return CallOutcome::value(Value::from_int(hash_value_of(*h)));
}

CallOutcome builtin_repr(Vm& vm, ArgValues args) {
  auto v = one_arg(vm, args, BuiltinFunction::Repr);
  if (!v) return CallOutcome::err(std::move(v.error()));
  // The value stays held while its text is made, then is released on both paths.
  auto t = vm_repr_text(vm, *v);
  vm.heap.release(*v);
  if (!t) return CallOutcome::err(std::move(t.error()));
  return CallOutcome::from(vm_text_value(vm, *t));
}

CallOutcome builtin_len(Vm& vm, ArgValues args) {
  auto v = one_arg(vm, args, BuiltinFunction::Len);
  if (!v) return CallOutcome::err(std::move(v.error()));
  std::optional<uint64_t> n = value_len(*v, vm.heap, vm.interns);
  // The type name is needed only for the error, but must be read before the value is released.
  std::string tn = n ? std::string() : vm.type_name(*v);
  vm.heap.release(*v);
  if (!n) return CallOutcome::err(type_error(fmt::format("object of type '{}' has no len()", tn)));
  // The length is unsigned, the result a signed 64-bit integer: 9223372036854775807 still fits,
  // and one more gives the overflow error instead of a negative length.
  if (*n > static_cast<uint64_t>(INT64_MAX)) return CallOutcome::err(ssize_overflow_error());
  return CallOutcome::value(Value::from_int(static_cast<int64_t>(*n)));
}

// ---- print ----

std::expected<void, RunError> write_text(Vm& vm, std::string_view text) {
  // Without a writer the output is dropped and print still succeeds.
  if (!vm.print_writer) return {};
  if (auto w = vm.print_writer->write_str(text); !w) {
    return std::unexpected(RunError::exc(w.error().kind, w.error().message));
  }
  return {};
}

std::expected<void, RunError> write_char(Vm& vm, char32_t c) {
  if (!vm.print_writer) return {};
  // A writer's failure becomes a run error with the same kind and message, as in write_text.
  if (auto w = vm.print_writer->write_char(c); !w) {
    return std::unexpected(RunError::exc(w.error().kind, w.error().message));
  }
  return {};
}

// These index the bound slots, so their order must match the parameters of sig::kPrint.
enum PrintSlot : std::size_t { kSep, kEnd, kFile, kFlush };

std::expected<void, RunError> print_body(Vm& vm, BoundArgs<4>& b) {
  // file is refused before anything else, even a file CPython would accept.
  if (b.is_set(kFile) && !b.slots[kFile].is(ValueKind::None)) {
    return std::unexpected(type_error("print() 'file' argument is not supported"));
  }
  // A missing sep and sep=None are treated alike and select the default. An empty string is a text
  // of its own: print("a", "b", sep="") writes "ab" and a newline.
  auto sep = print_text_arg(b.slots[kSep].is_undefined() ? Value::none() : b.slots[kSep], "sep",
                            vm.heap, vm.interns);
  if (!sep) return std::unexpected(std::move(sep.error()));
  // Both texts are checked before anything is written, so a bad end produces no partial output.
  auto end = print_text_arg(b.slots[kEnd].is_undefined() ? Value::none() : b.slots[kEnd], "end",
                            vm.heap, vm.interns);
  if (!end) return std::unexpected(std::move(end.error()));
  // The texts view the bound sep and end values, which the record keeps alive; they are copied
  // because str() of a value may run user code.
  std::optional<std::string> sep_text, end_text;
  if (*sep) sep_text.emplace(**sep);
  if (*end) end_text.emplace(**end);
  std::vector<Value>& values = b.rest.extra_positional;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      // The separator goes before each value but the first. Output is written piece by piece: if
      // the second value's text fails, the first value and the separator are already out.
      QOR_TRY(sep_text ? write_text(vm, *sep_text) : write_char(vm, U' '));
    }
    auto t = QOR_TRY(vm_str_text(vm, values[i]));
    QOR_TRY(write_text(vm, t));
  }
  // The end is written even when there are no values, so print() gives just a newline.
  return end_text ? write_text(vm, *end_text) : write_char(vm, U'\n');
}

CallOutcome builtin_print(Vm& vm, ArgValues args) {
  BoundArgs<4> b(sig::kPrint);
  if (auto r = bind_native_args(b, std::move(args), vm.heap, vm.interns); !r) {
    return CallOutcome::err(std::move(r.error()));
  }
  auto r = print_body(vm, b);
  if (!r) return CallOutcome::err(std::move(r.error()));
  return CallOutcome::value(Value::none());
}

CallOutcome builtin_object_setattr(Vm& vm, ArgValues args) {
  LibContext cx = vm_lib_context(vm);
  return CallOutcome::from(object_setattr(cx, std::move(args)));
}

}  // namespace

// Takes ownership of the pack, which every path has to use up. The numeric and iteration groups
// are asked first; an empty answer means the function is not theirs.
CallOutcome vm_call_builtin_function(Vm& vm, BuiltinFunction f, ArgValues args) {
  // The pack is passed by reference and not moved, so that a group that declines leaves it for the
  // next one.
  if (auto r = vm_call_numeric_builtin(vm, f, args)) return std::move(*r);
  if (auto r = vm_call_iteration_builtin(vm, f, args)) return std::move(*r);
  switch (f) {
    case BuiltinFunction::Getattr:
      return builtin_getattr(vm, std::move(args));
    case BuiltinFunction::Hasattr:
      return builtin_hasattr(vm, std::move(args));
    case BuiltinFunction::Setattr:
      return builtin_setattr(vm, std::move(args));
    case BuiltinFunction::Isinstance:
      return builtin_isinstance(vm, std::move(args));
    case BuiltinFunction::Type:
      return builtin_type(vm, std::move(args));
    case BuiltinFunction::Id:
      return builtin_id(vm, std::move(args));
    case BuiltinFunction::Hash:
      return builtin_hash(vm, std::move(args));
    case BuiltinFunction::Repr:
      return builtin_repr(vm, std::move(args));
    case BuiltinFunction::Len:
      return builtin_len(vm, std::move(args));
    case BuiltinFunction::Print:
      return builtin_print(vm, std::move(args));
    case BuiltinFunction::Open:
      return builtin_open(vm, std::move(args));
    case BuiltinFunction::ObjectSetattr:
      return builtin_object_setattr(vm, std::move(args));
    default:
      break;
  }
  // No body took the pack, so its values are released here before the error is returned.
  args.release(vm.heap);
  return CallOutcome::err(RunError::exc(ExcType::NotImplementedError,
                                        fmt::format("{}() is not supported yet", builtin_name(f))));
}

}  // namespace qor::interp
