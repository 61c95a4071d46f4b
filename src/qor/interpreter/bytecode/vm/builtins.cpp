// The builtin functions the machine dispatches to: print, len, type, isinstance, repr, abs,
// min, max, sum and sorted.
// Builtins not served here raise NotImplementedError naming themselves.

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "qor/interpreter/bytecode/vm/builtin_args.hpp"
#include "qor/interpreter/bytecode/vm/handlers.hpp"
#include "qor/interpreter/equality.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/intern.hpp"
#include "qor/interpreter/print_writer.hpp"
#include "qor/interpreter/types/dict_core.hpp"
#include "qor/interpreter/types/sort.hpp"

namespace qor::interp {

using namespace vm_util;

namespace {

RunError type_error(std::string msg) { return RunError::exc(ExcType::TypeError, std::move(msg)); }

// Reads the length from the value's own storage, without running an iterator and without taking or
// dropping a reference. A value that matches no case ends in the TypeError at the bottom.
VmResult length(Vm& vm, const Value& v) {
  if (auto t = vm_str_view(vm, v)) {
    int64_t n = 0;
    // Counts code points in UTF-8 by skipping continuation bytes, whose top two bits are 10. For
    // the bytes C3 A9 (é), C3 masks to C0 and counts, A9 masks to 80 and does not, so the length
    // is 1.
    for (char c : *t) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
    return Value::from_int(n);
  }
  if (v.is(ValueKind::InternBytes)) {
    return Value::from_int(static_cast<int64_t>(vm.interns.get_bytes(v.as_bytes_id()).size()));
  }
  if (v.is_ref()) {
    const HeapData& d = vm.heap.get(v.as_ref());
    if (auto* l = std::get_if<ListData>(&d))
      return Value::from_int(static_cast<int64_t>(l->items.size()));
    if (auto* t = std::get_if<TupleData>(&d))
      return Value::from_int(static_cast<int64_t>(t->items.size()));
    // Dicts and sets report their live count, not the size of the entry array: a dict's entries
    // can include ones with an undefined key, which the three-argument form of type() below has to
    // skip.
    if (auto* m = std::get_if<DictData>(&d))
      return Value::from_int(static_cast<int64_t>(m->dict.live));
    if (auto* s = std::get_if<SetData>(&d))
      return Value::from_int(static_cast<int64_t>(s->set.live));
    if (auto* f = std::get_if<FrozenSetData>(&d))
      return Value::from_int(static_cast<int64_t>(f->set.live));
    if (auto* b = std::get_if<BytesData>(&d))
      return Value::from_int(static_cast<int64_t>(b->bytes.size()));
    if (auto* r = std::get_if<RangeData>(&d)) {
      // A range's length is computed, not walked: range(0, 10, 3) gives (10 - 0 - 1) / 3 + 1 = 4,
      // for 0, 3, 6 and 9. The 128-bit type is needed since stop - start can exceed 64 bits. When
      // the step leads away from stop, or start equals stop, n stays 0.
      __int128 n = 0;
      if (r->step > 0 && r->start < r->stop)
        n = (static_cast<__int128>(r->stop) - r->start - 1) / r->step + 1;
      // The mirror case for a negative step: range(10, 0, -3) gives (10 - 0 - 1) / 3 + 1 = 4, for
      // 10, 7, 4 and 1. The step is widened before it is negated, because the smallest int64 has
      // no positive counterpart in 64 bits.
      if (r->step < 0 && r->stop < r->start)
        n = (static_cast<__int128>(r->start) - r->stop - 1) / -static_cast<__int128>(r->step) + 1;
      return Value::from_int(static_cast<int64_t>(n));
    }
  }
  return std::unexpected(
      type_error(fmt::format("object of type '{}' has no len()", vm.type_name(v))));
}

// Tests v against one class, one builtin type or a tuple of either. It only reads both values and
// leaves their references to the caller. An error means that cls is not something isinstance
// accepts, which is kept apart from a plain false.
std::expected<bool, RunError> is_instance_of(Vm& vm, const Value& v, const Value& cls) {
  if (cls.is_ref() && std::holds_alternative<ClassData>(vm.heap.get(cls.as_ref()))) {
    // The class is compared by heap id, so two classes with the same name stay distinct. A value
    // that is not on the heap cannot be an instance, hence the is_ref test before the heap lookup.
    return v.is_ref() && std::holds_alternative<InstanceData>(vm.heap.get(v.as_ref())) &&
           std::get<InstanceData>(vm.heap.get(v.as_ref())).rec->cls == cls.as_ref();
  }
  if (cls.is(ValueKind::Builtin)) {
    Builtins b = cls.as_builtin();
    if (b.kind == Builtins::Kind::ExcType) {
      if (!v.is_ref()) return false;
      auto* e = std::get_if<ExceptionObjData>(&vm.heap.get(v.as_ref()));
      // An exception object matches through the subclass test, so a handler-style check against a
      // base exception type succeeds too.
      return e && exc_is_subclass_of(e->exc.exc_type, b.exc_type);
    }
    if (b.kind == Builtins::Kind::Type) {
      TypeKind k = v.py_type(vm.heap).kind;
      // Two cases go beyond equality of kinds: object matches every value, and int also accepts a
      // bool, so isinstance(True, int) is true while isinstance(1, bool) is false.
      if (b.type.kind == TypeKind::Object) return true;
      if (b.type.kind == TypeKind::Int && k == TypeKind::Bool) return true;
      return k == b.type.kind;
    }
  }
  if (cls.is_ref()) {
    if (auto* t = std::get_if<TupleData>(&vm.heap.get(cls.as_ref()))) {
      std::vector<Value> items(t->items.span().begin(), t->items.span().end());
      // Tuple members are tried in order, and the first match or error ends the search: with (int,
      // 5) the value 1 is true before 5 is looked at, while "a" reaches 5 and gets the TypeError.
      // Nested tuples recurse, and an empty tuple gives false.
      for (Value c : items) {
        auto r = is_instance_of(vm, v, c);
        if (!r || *r) return r;
      }
      return false;
    }
  }
  return std::unexpected(
      type_error("isinstance() arg 2 must be a type, a tuple of types, or a union"));
}

// Supplies what the sort needs from the machine: an ordering, a way to call the key function and a
// time check. The lambdas hold vm by reference, so the hooks must not outlive it.
SortHooks sort_hooks(Vm& vm) {
  return SortHooks{vm.heap, vm.interns,
                   [&vm](const Value& a, const Value& b) -> std::expected<Ordering, RunError> {
                     // Builds a three-way result from two tests, code 2 for less and code 4 for
                     // greater. Values for which neither holds count as equal, and an error from
                     // either test is passed on.
                     auto lt = vm_compare_order(vm, 2, a, b);
                     if (!lt) return std::unexpected(std::move(lt.error()));
                     if (*lt) return Ordering::Less;
                     auto gt = vm_compare_order(vm, 4, a, b);
                     if (!gt) return std::unexpected(std::move(gt.error()));
                     return *gt ? Ordering::Greater : Ordering::Equal;
                   },
                   [&vm](const Value& callable, Value arg, std::string_view label) {
                     return vm.call_from_native(label, callable, ArgValues::one(arg));
                   },
                   [&vm]() -> std::expected<void, RunError> {
                     auto t = vm.heap.tracker().check_time();
                     if (!t) return std::unexpected(t.error().to_run_error());
                     return {};
                   }};
}

// Joins the arguments into one string and writes it in a single call, so an argument that fails to
// convert leaves nothing half printed. Each path releases s exactly once.
CallOutcome print(Vm& vm, Split s) {
  std::string sep = " ", end = "\n";
  for (auto& [name, v] : s.kw) {
    if (name != "sep" && name != "end") {
      // The name is copied because it refers into s, which is released before the message is
      // built.
      std::string n = name;
      release(vm, s);
      return CallOutcome::err(
          type_error(fmt::format("'{}' is an invalid keyword argument for print()", n)));
    }
    // None keeps the default, a space for sep or a newline for end.
    if (v.is(ValueKind::None)) continue;
    auto t = vm_str_view(vm, v);
    if (!t) {
      std::string tn = vm.type_name(v);
      std::string n = name;
      release(vm, s);
      return CallOutcome::err(
          type_error(fmt::format("{} must be None or a string, not {}", n, tn)));
    }
    (name == "sep" ? sep : end) = std::string(*t);
  }
  std::string out;
  for (std::size_t i = 0; i < s.pos.size(); ++i) {
    if (i) out += sep;
    auto t = vm_str_text(vm, s.pos[i]);
    if (!t) {
      release(vm, s);
      return CallOutcome::err(std::move(t.error()));
    }
    out += *t;
  }
  out += end;
  release(vm, s);
  // With no writer set the text is dropped and the call still returns None.
  if (vm.print_writer) {
    if (auto w = vm.print_writer->write_str(out); !w) {
      return CallOutcome::err(RunError::exc(w.error().kind, w.error().message));
    }
  }
  return CallOutcome::value(Value::none());
}

// Finds the smallest or largest of either the single argument's items or the arguments themselves.
// In both cases `items` ends up owning one reference per value, and all but the winner's must be
// given back.
CallOutcome min_max(Vm& vm, Split s, bool is_max) {
  const char* name = is_max ? "max" : "min";
  if (!s.kw.empty()) {
    release(vm, s);
    return CallOutcome::err(
        RunError::exc(ExcType::NotImplementedError,
                      fmt::format("{}() keyword arguments are not supported yet", name)));
  }
  std::vector<Value> items;
  if (s.pos.size() == 1) {
    auto c = vm_collect(vm, s.pos[0]);
    release(vm, s);
    if (!c) return CallOutcome::err(std::move(c.error()));
    items = std::move(*c);
    if (items.empty()) {
      return CallOutcome::err(
          RunError::exc(ExcType::ValueError, fmt::format("{}() arg is an empty sequence", name)));
    }
  } else if (s.pos.empty()) {
    // Nothing is released here, since both the positional and the keyword list are empty.
    return CallOutcome::err(
        type_error(fmt::format("{} expected at least 1 argument, got 0", name)));
  } else {
    // Moving the positional values out hands their references to `items`, so s must not be
    // released on this path.
    items = std::move(s.pos);
  }
  std::size_t best = 0;
  for (std::size_t i = 1; i < items.size(); ++i) {
    // The comparison is strict, so the first of several equal values wins: for max(3, 7, 7) best
    // moves from 0 to 1 and stays there.
    auto better = vm_compare_order(vm, is_max ? 4 : 2, items[i], items[best]);
    if (!better) {
      for (Value v : items) vm.heap.release(v);
      return CallOutcome::err(std::move(better.error()));
    }
    if (*better) best = i;
  }
  // The winner's reference passes to the caller; the loop below skips it for that reason.
  Value result = items[best];
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != best) vm.heap.release(items[i]);
  }
  return CallOutcome::value(result);
}

}  // namespace

// Offers the call to the numeric and iteration builtins first; an empty result from them means
// that f is not theirs, and args must then still be intact for the split. From there on s owns the
// arguments, and the branches release it or hand it on.
CallOutcome vm_call_builtin_function(Vm& vm, BuiltinFunction f, ArgValues args) {
  if (auto r = vm_call_numeric_builtin(vm, f, args)) return std::move(*r);
  if (auto r = vm_call_iteration_builtin(vm, f, args)) return std::move(*r);
  Split s = split_args(vm, args);
  // Checks for exactly one positional argument and no keywords. It only reports the error: the
  // caller still has to release s.
  auto one = [&](std::string_view name) -> std::optional<RunError> {
    if (!s.kw.empty()) return type_error(fmt::format("{}() takes no keyword arguments", name));
    if (s.pos.size() != 1) {
      return type_error(
          fmt::format("{}() takes exactly one argument ({} given)", name, s.pos.size()));
    }
    return std::nullopt;
  };
  switch (f) {
    case BuiltinFunction::Print:
      return print(vm, std::move(s));
    case BuiltinFunction::Len: {
      if (auto e = one("len")) {
        release(vm, s);
        return CallOutcome::err(std::move(*e));
      }
      // The length is taken while s still holds the argument; the resulting integer does not
      // depend on it afterwards.
      VmResult r = length(vm, s.pos[0]);
      release(vm, s);
      return CallOutcome::from(std::move(r));
    }
    case BuiltinFunction::Repr: {
      if (auto e = one("repr")) {
        release(vm, s);
        return CallOutcome::err(std::move(*e));
      }
      // The text is made before the release, and the error is looked at after it, so that both
      // outcomes share one release.
      auto t = vm_repr_text(vm, s.pos[0]);
      release(vm, s);
      if (!t) return CallOutcome::err(std::move(t.error()));
      return CallOutcome::from(vm_text_value(vm, *t));
    }
    case BuiltinFunction::Abs: {
      if (auto e = one("abs")) {
        release(vm, s);
        return CallOutcome::err(std::move(*e));
      }
      Value v = s.pos[0];
      if (v.is(ValueKind::Float))
        return CallOutcome::value(Value::from_float(std::fabs(v.as_float())));
      if (auto i = as_index(v); i && *i != INT64_MIN)
        return CallOutcome::value(Value::from_int(*i < 0 ? -*i : *i));
      std::string tn = vm.type_name(v);
      release(vm, s);
      return CallOutcome::err(type_error(fmt::format("bad operand type for abs(): '{}'", tn)));
    }
    case BuiltinFunction::Isinstance: {
      if (s.pos.size() != 2 || !s.kw.empty()) {
        std::size_t n = s.pos.size();
        release(vm, s);
        return CallOutcome::err(
            type_error(fmt::format("isinstance expected 2 arguments, got {}", n)));
      }
      auto r = is_instance_of(vm, s.pos[0], s.pos[1]);
      release(vm, s);
      if (!r) return CallOutcome::err(std::move(r.error()));
      return CallOutcome::value(Value::from_bool(*r));
    }
    case BuiltinFunction::Type: {
      if (s.pos.size() == 1 && s.kw.empty()) {
        Value v = s.pos[0];
        Value t;
        if (v.is_ref() && std::holds_alternative<InstanceData>(vm.heap.get(v.as_ref()))) {
          HeapId cls = std::get<InstanceData>(vm.heap.get(v.as_ref())).rec->cls;
          // The class gets its own reference before s is released, because the instance in s may
          // be what keeps the class alive.
          vm.heap.inc_ref(cls);
          t = Value::ref(cls);
        } else if (v.is_ref() &&
                   std::holds_alternative<ExceptionObjData>(vm.heap.get(v.as_ref()))) {
          t = Value::builtin(Builtins::of_exc_type(
              std::get<ExceptionObjData>(vm.heap.get(v.as_ref())).exc.exc_type));
        } else {
          t = Value::builtin(Builtins::of_type(Type::of(v.py_type(vm.heap).kind)));
        }
        release(vm, s);
        return CallOutcome::value(t);
      }
      if (s.pos.size() == 3 && s.kw.empty()) {
        auto name = vm_str_view(vm, s.pos[0]);
        Value ns = s.pos[2];
        if (!name || !ns.is_ref() || !std::holds_alternative<DictData>(vm.heap.get(ns.as_ref()))) {
          release(vm, s);
          return CallOutcome::err(type_error("type() argument 1 must be str"));
        }
        auto rec = std::make_unique<ClassRecord>();
        // An interned name is kept as its id; other strings are copied, since the view would not
        // outlast the release of s.
        rec->name = s.pos[0].is(ValueKind::InternString) ? HeapName(s.pos[0].as_string_id())
                                                         : HeapName(std::string(*name));
        // The class takes its own references to the keys and values, as the source dict may go
        // away with s. Stored hashes are reused, so no key is hashed again.
        for (const DictEntry& e : std::get<DictData>(vm.heap.get(ns.as_ref())).dict.entries) {
          if (e.key.is_undefined()) continue;
          dict_append(rec->ns, vm.heap.clone_value(e.key), vm.heap.clone_value(e.value), e.hash);
        }
        release(vm, s);
        auto id = vm.heap.alloc(ClassData{std::move(rec)});
        if (!id) return CallOutcome::err(id.error().to_run_error());
        return CallOutcome::value(Value::ref(*id));
      }
      release(vm, s);
      return CallOutcome::err(type_error("type() takes 1 or 3 arguments"));
    }
    case BuiltinFunction::Min:
      return min_max(vm, std::move(s), false);
    case BuiltinFunction::Max:
      return min_max(vm, std::move(s), true);
    case BuiltinFunction::Sum: {
      if (s.pos.empty() || s.pos.size() > 2 || !s.kw.empty()) {
        std::size_t n = s.pos.size();
        release(vm, s);
        return CallOutcome::err(
            type_error(fmt::format("sum() takes at least 1 positional argument ({} given)", n)));
      }
      auto items = vm_collect(vm, s.pos[0]);
      // The accumulator owns a reference from the start, either a clone of the second argument or
      // the integer 0, so it must be released even when collecting the items failed.
      Value acc = s.pos.size() == 2 ? vm.heap.clone_value(s.pos[1]) : Value::from_int(0);
      release(vm, s);
      if (!items) {
        vm.heap.release(acc);
        return CallOutcome::err(std::move(items.error()));
      }
      // Adds from left to right: for [1, 2, 3] acc goes 0, 1, 3, 6. An empty input returns the
      // start value unchanged.
      for (std::size_t i = 0; i < items->size(); ++i) {
        VmResult r = vm_binary(vm, BinaryOp::Add, acc, (*items)[i], false);
        // The old accumulator is finished with whether or not the addition worked, so it is
        // released before the result is tested.
        vm.heap.release(acc);
        if (!r) {
          // Items before i were released in earlier rounds, so cleanup starts at i; starting at 0
          // would release them twice.
          for (std::size_t j = i; j < items->size(); ++j) vm.heap.release((*items)[j]);
          return CallOutcome::err(std::move(r.error()));
        }
        vm.heap.release((*items)[i]);
        acc = *r;
      }
      return CallOutcome::value(acc);
    }
    case BuiltinFunction::Sorted: {
      if (s.pos.size() != 1) {
        std::size_t n = s.pos.size();
        release(vm, s);
        return CallOutcome::err(type_error(fmt::format("sorted expected 1 argument, got {}", n)));
      }
      // The key is a plain copy of the value in s.kw with no reference of its own, so s has to
      // stay alive until the sort is done. A key of None leaves it unset.
      std::optional<Value> key;
      bool reverse = false;
      for (auto& [n, v] : s.kw) {
        if (n == "key") {
          if (!v.is(ValueKind::None)) key = v;
        } else if (n == "reverse") {
          reverse = v.is(ValueKind::Bool) ? v.as_bool() : v.is(ValueKind::Int) && v.as_int() != 0;
        } else {
          std::string kn = n;
          release(vm, s);
          return CallOutcome::err(
              type_error(fmt::format("sort() got an unexpected keyword argument '{}'", kn)));
        }
      }
      auto items = vm_collect(vm, s.pos[0]);
      if (!items) {
        release(vm, s);
        return CallOutcome::err(std::move(items.error()));
      }
      SortHooks hooks = sort_hooks(vm);
      auto r = sort_values(hooks, "sorted", *items, key, reverse);
      // Only now may s go, since the sort has made its last call to the key function.
      release(vm, s);
      if (!r) {
        // On failure the collected items are still owned here; on success their references move
        // into the new list.
        for (Value v : *items) vm.heap.release(v);
        return CallOutcome::err(std::move(r.error()));
      }
      return CallOutcome::from(vm_new_list(vm, std::move(*items)));
    }
    default:
      break;
  }
  // Reached for a builtin that neither the two helpers nor the switch serves; the arguments are
  // released before the error names it.
  release(vm, s);
  return CallOutcome::err(RunError::exc(ExcType::NotImplementedError,
                                        fmt::format("{}() is not supported yet", builtin_name(f))));
}

}  // namespace qor::interp
