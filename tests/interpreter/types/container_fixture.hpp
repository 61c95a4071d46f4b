/*
 * Gives container tests a working set of callbacks over one test heap. The constructor fills ccx
 * with functions that capture the fixture: hashing and most equality come from the key fixture's
 * cx, while ordering, repr, arithmetic and calls are answered here. A test registers a C++
 * function and passes the returned int to container code as a callable; that code reaches the
 * function through ccx.call, which also logs the label. Classes made by new_class stay owned by
 * the fixture until its destructor.
 */
#pragma once
// A `KeyWorld` with the whole container context: callables are ints naming C++ functions of
// the test, the ordering covers ints, floats and strs, repr renders the builtin kinds the tests
// use (ints, floats, strs, bytes, None, bools, tuples, lists, dicts, sets), and + and - work on
// ints and strs (+ only).

#include <fmt/format.h>

#include <functional>
#include <map>
#include <string>

#include "key_fixture.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/core/text_repr.hpp"
#include "qor/interpreter/types/context.hpp"
#include "qor/interpreter/types/iter.hpp"

namespace qor::interp::testing {

inline ResourceLimits memory_limit(std::size_t bytes) {
  ResourceLimits l;
  l.max_memory = bytes;
  return l;
}

using NativeFn = std::function<std::expected<Value, RunError>(NativeCallArgs)>;

// The callbacks hold a pointer to this object, so it must stay where it was built: a copy would
// still call into the first one.
struct ContainerWorld : KeyWorld {
  explicit ContainerWorld(ResourceLimits limits = {})
      : KeyWorld(limits), ccx{{heap, interns, {}, {}, {}}, {}, {}, {}, {}, {}, {}} {
    // Copied once, so a key stored through cx is found again through ccx; a later change of
    // cx.hash would not reach this copy.
    ccx.hash = cx.hash;
    // Tuples compare item by item; everything else as the key fixture compares it.
    ccx.eq = [this](const Value& a, const Value& b) -> std::expected<bool, RunError> {
      const TupleData* ta = a.is_ref() ? std::get_if<TupleData>(&heap.get(a.as_ref())) : nullptr;
      const TupleData* tb = b.is_ref() ? std::get_if<TupleData>(&heap.get(b.as_ref())) : nullptr;
      if (!ta || !tb) return cx.eq(a, b);
      if (ta->items.size() != tb->items.size()) return false;
      for (std::size_t k = 0; k < ta->items.size(); ++k) {
        Value x = ta->items[k], y = tb->items[k];
        // Same bits count as equal without a comparison, so a tuple holding a NaN equals one
        // holding that same NaN.
        if (x.bits_equal(y)) continue;
        // Goes back through ccx.eq so that nested tuples are compared by item too; the first false
        // or error ends the loop and is returned as it is.
        auto e = ccx.eq(x, y);
        if (!e || !*e) return e;
      }
      return true;
    };
    ccx.deadline = [this]() { return cx.deadline(); };
    ccx.call = [this](Value callable, NativeCallArgs args,
                      std::string_view label) -> std::expected<Value, RunError> {
      labels.push_back(std::string(label));
      auto it = fns.find(callable.as_int());
      // An unknown id is thrown as a C++ exception rather than returned, so it cannot pass for an
      // error of the interpreted program.
      if (it == fns.end()) throw std::runtime_error("no such test function");
      return it->second(args);
    };
    ccx.cmp = [this](const Value& a, const Value& b) -> std::expected<Ordering, RunError> {
      auto three = [](auto x, auto y) {
        return x < y ? Ordering::Less : (y < x ? Ordering::Greater : Ordering::Equal);
      };
      auto num = [](const Value& v) { return v.is(ValueKind::Int) || v.is(ValueKind::Bool); };
      if ((a.is(ValueKind::Float) || num(a)) && (b.is(ValueKind::Float) || num(b))) {
        // Two ints are not widened to double: above 2^53 neighbours such as 9007199254740992 and
        // 9007199254740993 would come out equal.
        if (num(a) && num(b)) return three(a.as_int(), b.as_int());
        double x = a.is(ValueKind::Float) ? a.as_float() : double(a.as_int());
        double y = b.is(ValueKind::Float) ? b.as_float() : double(b.as_int());
        // Without this test a NaN would be reported as Equal, since both x < y and y < x are false
        // for it.
        if (std::isnan(x) || std::isnan(y)) return Ordering::Unordered;
        return three(x, y);
      }
      auto sa = str_text(a, heap, interns), sb = str_text(b, heap, interns);
      if (sa && sb) return three(*sa, *sb);
      return Ordering::NotComparable;
    };
    ccx.repr = [this](const Value& v) -> std::expected<std::string, RunError> { return repr(v); };
    ccx.arith = [this](const Value& a, const Value& b, char op) -> std::expected<Value, RunError> {
      if (a.is(ValueKind::Int) && b.is(ValueKind::Int)) {
        return Value::from_int(op == '+' ? a.as_int() + b.as_int() : a.as_int() - b.as_int());
      }
      auto sa = str_text(a, heap, interns), sb = str_text(b, heap, interns);
      if (op == '+' && sa && sb)
        return must_alloc(heap.str_value_from_text(std::string(*sa) + std::string(*sb)));
      return std::unexpected(RunError::exc(
          ExcType::TypeError, fmt::format("unsupported operand type(s) for {}: '{}' and '{}'", op,
                                          a.type_name(heap, interns), b.type_name(heap, interns))));
    };
  }

  static Value must_alloc(std::expected<Value, ResourceError> r) { return ok(std::move(r)); }

  // Registers a callable; the value stands for it.
  Value fn(NativeFn f) {
    // Ids begin at 1000, so small ints used as data, such as 5, do not name a registered function.
    int64_t id = next_fn++;
    fns[id] = std::move(f);
    return Value::from_int(id);
  }

  // A class with the given namespace entries and an instance of it.
  HeapId new_class(std::string_view name, std::vector<std::pair<std::string, Value>> ns) {
    HeapId c = class_named(heap, interns.intern(name));
    for (auto& [n, v] : ns) bind_name(class_ns(heap, c), interns, n, v);
    classes.push_back(c);
    return c;
  }
  Value new_instance(HeapId c) { return Value::ref(instance_of(heap, c)); }

  Value range(int64_t start, int64_t stop, int64_t step = 1) {
    return Value::ref(ok(heap.alloc(RangeData{start, stop, step})));
  }
  Value bytes(std::string_view b) {
    return Value::ref(ok(heap.alloc(BytesData{std::vector<uint8_t>(b.begin(), b.end()), 0})));
  }

  std::string repr(const Value& v) {
    switch (v.kind()) {
      case ValueKind::None:
        return "None";
      case ValueKind::Bool:
        return v.as_bool() ? "True" : "False";
      case ValueKind::Int:
        return std::to_string(v.as_int());
      case ValueKind::Float:
        return float_repr(v.as_float());
      default:
        break;
    }
    // Tried before the is_ref test because a str can be interned and then has no heap entry of its
    // own.
    if (auto t = str_text(v, heap, interns)) return str_repr(*t);
    if (!v.is_ref()) return "<" + v.type_name(heap, interns) + ">";
    const HeapData& d = heap.get(v.as_ref());
    auto join = [&](const std::vector<Value>& items, std::string_view open, std::string_view close,
                    bool one_comma) {
      std::string out(open);
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += repr(items[i]);
      }
      // A single item gives (1,) for a tuple but [1] for a list.
      if (one_comma && items.size() == 1) out += ",";
      return out + std::string(close);
    };
    if (const auto* b = std::get_if<BytesData>(&d)) {
      std::string out;
      append_bytes_repr(out, b->bytes);
      return out;
    }
    if (const auto* t = std::get_if<TupleData>(&d)) {
      return join({t->items.span().begin(), t->items.span().end()}, "(", ")", true);
    }
    if (const auto* l = std::get_if<ListData>(&d)) return join(l->items, "[", "]", false);
    auto set_items = [](const SetRecord& s) {
      std::vector<Value> out;
      for (const SetEntry& e : s.members)
        if (!e.value.is_undefined()) out.push_back(e.value);
      return out;
    };
    if (const auto* s = std::get_if<SetData>(&d)) {
      // Tests live rather than the member vector, which can still hold undefined slots of removed
      // elements; an empty set must not print as {}, the empty dict.
      if (s->set.live == 0) return "set()";
      return join(set_items(s->set), "{", "}", false);
    }
    if (const auto* f = std::get_if<FrozenSetData>(&d)) {
      if (f->set.live == 0) return "frozenset()";
      return join(set_items(f->set), "frozenset({", "})", false);
    }
    if (const auto* dd = std::get_if<DictData>(&d)) {
      std::string out;
      for (const DictEntry& e : dd->dict.entries) {
        if (e.key.is_undefined()) continue;
        // Looks at the text and not at an index, so a removed first entry leaves no leading comma.
        if (!out.empty()) out += ", ";
        out += repr(e.key) + ": " + repr(e.value);
      }
      std::string body = "{" + out + "}";
      // No kind slot means a plain dict, the counter mark a Counter, and any other value a
      // defaultdict, whose factory is not printed.
      if (dd->dict.kind_slot) {
        if (dd->dict.kind_slot->bits_equal(kCounterMark)) {
          return "Counter(" + (out.empty() ? std::string() : body) + ")";
        }
        return "defaultdict(" + body + ")";
      }
      return body;
    }
    return "<" + v.type_name(heap, interns) + ">";
  }

  ~ContainerWorld() {
    // Runs before the base is destroyed, while the heap is still there.
    for (HeapId c : classes) heap.release(Value::ref(c));
  }

  ContainerContext ccx;
  std::map<int64_t, NativeFn> fns;
  int64_t next_fn = 1000;
  std::vector<std::string> labels;
  std::vector<HeapId> classes;
};

}  // namespace qor::interp::testing
