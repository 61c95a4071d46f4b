// str() and repr() for the dispatch loop.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "qor/fault.hpp"
#include "qor/interpreter/bytecode/vm/protocol_util.hpp"
#include "qor/interpreter/equality.hpp"
#include "qor/interpreter/exception_builders.hpp"
#include "qor/interpreter/hash_value.hpp"
#include "qor/interpreter/heap/accessors.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/intern.hpp"
#include "qor/interpreter/protocol/subscript.hpp"
#include "qor/interpreter/text_repr.hpp"
#include "qor/interpreter/types/deque.hpp"
#include "qor/interpreter/types/dict_core.hpp"
#include "qor/interpreter/types/lib_context.hpp"
#include "qor/interpreter/types/set_core.hpp"

namespace qor::interp {

using namespace vm_util;

// ---- text forms ----

namespace {

// Declared ahead because the two helpers call each other: repr_into passes container elements to
// repr_items, which calls back one level deeper. Both append to `out`, so after an error it holds
// a partial text that the caller must drop.
std::expected<void, RunError> repr_into(Vm& vm, std::string& out, const Value& v, int depth);

std::expected<void, RunError> repr_items(Vm& vm, std::string& out, std::span<const Value> items,
                                         int depth) {
  // The loop walks its own clones because an element's `__repr__` can run interpreter code that
  // changes the container. They are released on the error path as well as at the end.
  std::vector<Value> copy = clone_all(vm, items);
  for (std::size_t i = 0; i < copy.size(); ++i) {
    if (i) out += ", ";
    if (auto r = repr_into(vm, out, copy[i], depth + 1); !r) {
      release_all(vm, copy);
      return r;
    }
  }
  release_all(vm, copy);
  return {};
}

std::expected<void, RunError> repr_into(Vm& vm, std::string& out, const Value& v, int depth) {
  // No set of visited containers is kept, so this limit is what ends the recursion for a list that
  // contains itself: it gives the nesting error, unless the budget test below stops it first.
  if (depth > kMaxNesting) return std::unexpected(nesting_error());
  // Going over budget counts as success and adds nothing. Enclosing containers still append their
  // brackets and separators, and the size is tested before a value is written, so the text can end
  // somewhat longer than the budget.
  if (out.size() > vm.repr_budget) return {};
  switch (v.kind()) {
    case ValueKind::None:
      out += "None";
      return {};
    case ValueKind::Bool:
      out += v.as_bool() ? "True" : "False";
      return {};
    case ValueKind::Int:
      out += std::to_string(v.as_int());
      return {};
    case ValueKind::Float:
      append_float_repr(out, v.as_float());
      return {};
    case ValueKind::Ellipsis:
      out += "Ellipsis";
      return {};
    case ValueKind::NotImplemented:
      out += "NotImplemented";
      return {};
    case ValueKind::InternString:
      append_str_repr(out, vm.interns.get_str(v.as_string_id()));
      return {};
    case ValueKind::InternBytes:
      append_bytes_repr(out, vm.interns.get_bytes(v.as_bytes_id()));
      return {};
    case ValueKind::InternLongInt:
      out += vm.interns.get_long_int(v.as_long_int_id()).to_decimal();
      return {};
    case ValueKind::Builtin: {
      Builtins b = v.as_builtin();
      if (b.kind == Builtins::Kind::Function) {
        out += fmt::format("<built-in function {}>", builtin_name(b.function));
      } else if (b.kind == Builtins::Kind::ExcType) {
        out += fmt::format("<class '{}'>", exception_kind_name(b.exc_type));
      } else {
        out += fmt::format("<class '{}'>", b.type.write_name(vm.heap, vm.interns));
      }
      return {};
    }
    case ValueKind::DefFunction:
      // The address is computed from the function id, not taken from a pointer, so the same id
      // prints the same way each time: id 3 gives 3 * 32 + 0x7f0000000000 = 0x7f0000000060.
      out += fmt::format("<function {} at 0x{:x}>",
                         vm.str_text(function_def(*vm.functions, v.as_function_id()).name.name),
                         raw(v.as_function_id()) * 32 + 0x7f0000000000ull);
      return {};
    // Heap references are the only kind that leaves the switch without returning, which is what
    // makes as_ref() below valid.
    case ValueKind::Ref:
      break;
    default:
      out += fmt::format("<{}>", vm.type_name(v));
      return {};
  }
  // `d` refers to data held by the heap. The container arms therefore take what they need from it
  // before they format elements, since that can run code that changes the heap.
  const HeapData& d = vm.heap.get(v.as_ref());
  if (auto* s = std::get_if<StrData>(&d)) {
    append_str_repr(out, s->text);
  } else if (auto* b = std::get_if<BytesData>(&d)) {
    append_bytes_repr(out, b->bytes);
  } else if (auto* li = std::get_if<LongIntData>(&d)) {
    out += li->value.to_decimal();
  } else if (auto* l = std::get_if<ListData>(&d)) {
    out += '[';
    std::vector<Value> items = l->items;
    if (auto r = repr_items(vm, out, items, depth); !r) return r;
    out += ']';
  } else if (auto* t = std::get_if<TupleData>(&d)) {
    out += '(';
    std::vector<Value> items(t->items.span().begin(), t->items.span().end());
    if (auto r = repr_items(vm, out, items, depth); !r) return r;
    // A single element needs the trailing comma, giving `(5,)`, because `(5)` would read as a
    // plain parenthesised value. Empty tuples print as `()`.
    if (items.size() == 1) out += ',';
    out += ')';
  } else if (std::holds_alternative<DictData>(d)) {
    KeyContext cx = vm_key_context(vm);
    auto pairs = dict_clone_items(cx, v.as_ref());
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    out += '{';
    bool first = true;
    // The first error is kept here and ends the loop instead of returning at once, so that
    // release_pairs runs exactly once on either outcome.
    std::expected<void, RunError> r;
    for (auto& [k, val] : *pairs) {
      if (!r) break;
      if (!first) out += ", ";
      first = false;
      r = repr_into(vm, out, k, depth + 1);
      if (r) {
        out += ": ";
        r = repr_into(vm, out, val, depth + 1);
      }
    }
    release_pairs(vm.heap, *pairs);
    if (!r) return r;
    out += '}';
  } else if (std::holds_alternative<SetData>(d) || std::holds_alternative<FrozenSetData>(d)) {
    const SetRecord& rec = set_record(vm.heap, v.as_ref());
    std::vector<Value> items;
    for (const SetEntry& e : rec.members) {
      // Undefined entries are not elements. The emptiness test below therefore looks at this
      // filtered list and not at the size of `members`.
      if (!e.value.is_undefined()) items.push_back(e.value);
    }
    bool frozen = std::holds_alternative<FrozenSetData>(d);
    if (items.empty()) {
      // An empty set cannot print as `{}`, which is the text the dict arm produces for an empty
      // dict.
      out += frozen ? "frozenset()" : "set()";
      return {};
    }
    out += frozen ? "frozenset({" : "{";
    if (auto r = repr_items(vm, out, items, depth); !r) return r;
    out += frozen ? "})" : "}";
  } else if (auto* r = std::get_if<RangeData>(&d)) {
    // A step of 1 is left out: start 0 and stop 5 print as `range(0, 5)`, while step 2 gives
    // `range(0, 5, 2)`.
    if (r->step == 1) {
      out += fmt::format("range({}, {})", r->start, r->stop);
    } else {
      out += fmt::format("range({}, {}, {})", r->start, r->stop, r->step);
    }
  } else if (auto* e = std::get_if<ExceptionObjData>(&d)) {
    out += exception_kind_name(e->exc.exc_type);
    out += '(';
    if (e->exc.arg) append_str_repr(out, *e->exc.arg);
    out += ')';
  } else if (std::holds_alternative<ClassData>(d)) {
    out += fmt::format("<class '__main__.{}'>", class_name(vm.heap, v.as_ref(), vm.interns));
  } else if (std::holds_alternative<InstanceData>(d)) {
    // An error from the lookup or the call is passed on unchanged. Success without a value leads
    // to the default `<__main__...>` form below; a value is a reference that this arm has to
    // release.
    auto rr = instance_get_attr_slot(vm.heap, v.as_ref(), "__repr__", std::nullopt, vm.interns,
                                     native_call(vm));
    if (!rr) return std::unexpected(std::move(rr.error()));
    if (*rr) {
      auto text = vm_str_view(vm, **rr);
      if (!text) {
        // The type name is read before the release, while the value is still held.
        std::string tn = vm.type_name(**rr);
        vm.heap.release(**rr);
        return std::unexpected(
            type_error(fmt::format("__repr__ returned non-string (type {})", tn)));
      }
      // Appended before the release, because the view may point into the returned string.
      out += *text;
      vm.heap.release(**rr);
    } else {
      out += fmt::format("<__main__.{} object at 0x{:x}>", vm.type_name(v),
                         raw(v.as_ref()) * 32 + 0x7f0000000000ull);
    }
  } else if (std::holds_alternative<DictKeysData>(d) || std::holds_alternative<DictItemsData>(d) ||
             std::holds_alternative<DictValuesData>(d)) {
    const char* kind = std::holds_alternative<DictKeysData>(d)    ? "dict_keys"
                       : std::holds_alternative<DictItemsData>(d) ? "dict_items"
                                                                  : "dict_values";
    auto items = vm_collect(vm, v);
    if (!items) return std::unexpected(std::move(items.error()));
    out += kind;
    out += "([";
    // `items` and the clones made inside repr_items are separate references. The result is checked
    // only after `items` is released, so an error does not leak them.
    auto r = repr_items(vm, out, *items, depth);
    release_all(vm, *items);
    if (!r) return r;
    out += "])";
  } else if (auto* s = std::get_if<SliceData>(&d)) {
    auto part = [](const std::optional<int64_t>& x) {
      return x ? std::to_string(*x) : std::string("None");
    };
    out += fmt::format("slice({}, {}, {})", part(s->start), part(s->stop), part(s->step));
  } else if (std::holds_alternative<ClosureData>(d) ||
             std::holds_alternative<FunctionDefaultsData>(d)) {
    FunctionId f = std::holds_alternative<ClosureData>(d)
                       ? std::get<ClosureData>(d).function
                       : std::get<FunctionDefaultsData>(d).function;
    out += fmt::format("<function {} at 0x{:x}>",
                       vm.str_text(function_def(*vm.functions, f).name.name),
                       raw(v.as_ref()) * 32 + 0x7f0000000000ull);
  } else {
    out += fmt::format("<{} object>", vm.type_name(v));
  }
  return {};
}

}  // namespace

std::expected<std::string, RunError> vm_repr_text(Vm& vm, const Value& v) {
  std::string out;
  if (auto r = repr_into(vm, out, v, 0); !r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<std::string, RunError> vm_str_text(Vm& vm, const Value& v) {
  // A string is returned as it is, without quotes. Strings inside a list still get them, because
  // containers reach the repr path at the bottom.
  if (auto t = vm_str_view(vm, v)) return std::string(*t);
  if (v.is_ref()) {
    const HeapData& d = vm.heap.get(v.as_ref());
    // Only the message is returned, or an empty text without one, whereas repr adds the exception
    // name and parentheses.
    if (auto* e = std::get_if<ExceptionObjData>(&d)) return e->exc.arg.value_or("");
    if (std::holds_alternative<InstanceData>(d)) {
      auto rr = instance_get_attr_slot(vm.heap, v.as_ref(), "__str__", std::nullopt, vm.interns,
                                       native_call(vm));
      if (!rr) return std::unexpected(std::move(rr.error()));
      if (*rr) {
        auto text = vm_str_view(vm, **rr);
        if (!text) {
          std::string tn = vm.type_name(**rr);
          vm.heap.release(**rr);
          return std::unexpected(
              type_error(fmt::format("__str__ returned non-string (type {})", tn)));
        }
        // Copied into an owned string first, since the view may not outlive the release on the
        // next line.
        std::string s(*text);
        vm.heap.release(**rr);
        return s;
      }
    }
  }
  // Reached by non-string values with no text form of their own, including instances whose
  // `__str__` lookup gave no value; those then get their `__repr__` or the default form.
  return vm_repr_text(vm, v);
}

}  // namespace qor::interp
