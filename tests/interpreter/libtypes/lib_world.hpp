/*
 * Runs library container code on a heap while plain C++ methods answer the hooks it calls. The
 * constructor fills the context with lambdas that forward to call, eq, iter, next and hint on the
 * same world, so library code given the context comes back here for comparison, iteration and
 * calls. Behaviour chosen by a test sits in side maps keyed by heap id, and counters record how
 * often the hooks run. Values are reference counted by hand: builders give the caller a reference,
 * and take and render_all give it back after producing text that a test can compare.
 */
#pragma once
// A heap with stand-ins for the virtual machine's hooks, for the library container tests:
// iteration over lists, tuples, deques and the library's own iterators; `==` over builtin
// values and over instances whose behaviour a test chooses; program callables written as C++
// lambdas; a deadline that counts its checks. `render` writes values the way python3 prints
// them, so results can be compared with CPython's output.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../heap/heap_fixtures.hpp"
#include "qor/interpreter/core/text_repr.hpp"
#include "qor/interpreter/modules/itertools/itertools.hpp"
#include "qor/interpreter/protocol/equality.hpp"
#include "qor/interpreter/types/deque.hpp"
#include "qor/interpreter/types/key_ops.hpp"
#include "qor/interpreter/types/lib_context.hpp"

namespace qor::interp::testing {

// Throws on failure, so a broken setup step ends the test with the operation's message instead of
// going on with an empty result.
template <class T>
T must(std::expected<T, RunError> r) {
  if (!r) throw std::runtime_error("operation failed: " + std::string(r.error().message()));
  return std::move(*r);
}
// A void result has no value to move out, so the template above cannot serve it; overload
// resolution prefers this plain function for that type.
inline void must(std::expected<void, RunError> r) {
  if (!r) throw std::runtime_error("operation failed: " + std::string(r.error().message()));
}

// "ExcType: message" of a failed operation, or "ok".
template <class T>
std::string error_text(const std::expected<T, RunError>& r) {
  // The value of a successful result is neither rendered nor released here, so a caller that may
  // get one still has to release it.
  if (r) return "ok";
  return fmt::format("{}: {}", exception_kind_name(r.error().exc_type()), r.error().message());
}

// Sets the memory limit alone; the other limits keep their default values.
inline ResourceLimits memory_limit(std::size_t bytes) {
  ResourceLimits l;
  l.max_memory = bytes;
  return l;
}

using Callable = std::function<std::expected<Value, RunError>(std::vector<Value>)>;

// The hooks stored in cx capture this object's address, so a world must stay where it was built. A
// copy or a moved world would carry hooks that still act on the old one.
class LibWorld {
 public:
  explicit LibWorld(ResourceLimits limits = {})
      : heap(limits), cx{heap, interns, {}, {}, {}, {}, {}, {}, {}} {
    // Both class references are held until the destructor, so item and function can make instances
    // at any point in the world's life.
    item_cls = class_named(heap, interns.intern("Item"));
    fn_cls = class_named(heap, interns.intern("function"));
    // The arguments arrive as a pointer and a count. Copying them into a vector lets both call
    // hooks share one method, which also takes over the references and releases them.
    cx.call = [this](Value f, NativeCallArgs a, std::string_view label) {
      std::vector<Value> args(a.args, a.args + a.count);
      return call(f, std::move(args), label);
    };
    cx.call_many = [this](Value f, std::vector<Value> args, std::string_view label) {
      return call(f, std::move(args), label);
    };
    cx.py_eq = [this](Value a, Value b) { return eq(a, b); };
    cx.py_iter = [this](Value v) { return iter(v); };
    cx.next = [this](Value it) { return next(it); };
    cx.length_hint = [this](Value it) { return hint(it); };
    cx.deadline = [this]() -> std::expected<void, RunError> {
      ++deadline_checks;
      // The count is raised first, so with deadline_fails_after set to 2, checks one and two pass
      // and the third and later ones fail. With 0 the first check fails; unset, none does.
      if (deadline_fails_after && deadline_checks > *deadline_fails_after) {
        return std::unexpected(RunError::uncatchable(ExcType::TimeoutError, "time limit"));
      }
      return {};
    };
  }
  ~LibWorld() {
    for (auto& [id, f] : callables) (void)f;
    heap.release(Value::ref(item_cls));
    heap.release(Value::ref(fn_cls));
  }

  // ---- builders ----
  Value str(std::string_view text) { return ok(heap.str_value_from_text(text)); }
  Value list(std::vector<Value> items) { return Value::ref(list_of(heap, std::move(items))); }
  Value ints(std::initializer_list<int64_t> xs) {
    std::vector<Value> v;
    for (int64_t x : xs) v.push_back(Value::from_int(x));
    return list(std::move(v));
  }
  Value tuple(std::vector<Value> items) { return ok(heap.alloc_tuple(items)); }
  Value deque(std::vector<Value> items, std::optional<std::size_t> maxlen = std::nullopt) {
    // Items that do not fit in maxlen come back in dropped. The deque does not hold them, so their
    // references are released here.
    auto [d, dropped] = deque_from_items(std::move(items), maxlen);
    for (Value v : dropped) heap.release(v);
    return Value::ref(ok(heap.alloc(std::move(d))));
  }
  Value big(std::string_view decimal) {
    auto b = BigInt::from_decimal(decimal);
    if (!b) throw std::runtime_error("bad decimal");
    // The result is a heap long int whatever its size, so a small decimal text gives a different
    // representation from Value::from_int of the same number.
    return Value::ref(ok(heap.alloc(LongIntData{std::move(*b)})));
  }
  // An instance whose `==` runs `on_eq` (if any) and answers `equal_to` for other items.
  Value item(std::function<void()> on_eq = {}, bool equal = false) {
    HeapId id = instance_of(heap, item_cls);
    // The behaviour lives outside the heap, under the instance's id. Assigning replaces an entry
    // already there, so an id that comes round again does not keep old behaviour.
    items[raw(id)] = ItemBehaviour{std::move(on_eq), equal};
    return Value::ref(id);
  }
  // A program callable.
  Value function(Callable f) {
    HeapId id = instance_of(heap, fn_cls);
    // Being callable depends on having an entry in this map, not on the instance's class: call
    // looks up the id and nothing else.
    callables[raw(id)] = std::move(f);
    return Value::ref(id);
  }
  // A str key value for keyword packs.
  StringId name(std::string_view text) { return interns.intern(text); }

  // ---- hooks ----
  std::expected<Value, RunError> call(Value f, std::vector<Value> args, std::string_view label) {
    // Counted and labelled before the lookup, so a call that fails because the value is not
    // callable shows up in both fields too.
    ++calls;
    last_label = std::string(label);
    auto it = f.is_ref() ? callables.find(raw(f.as_ref())) : callables.end();
    if (it == callables.end()) {
      // The type name is read before the arguments are released, so the message does not depend on
      // f outliving them.
      std::string type = f.type_name(heap, interns);
      for (Value v : args) heap.release(v);
      return std::unexpected(
          RunError::exc(ExcType::TypeError, fmt::format("'{}' object is not callable", type)));
    }
    Callable fn = it->second;  // the callable may be freed while it runs
    // The callable gets a copy of the vector but no references of its own, as the arguments are
    // released right after it returns. One that returns or keeps an argument must clone it first.
    auto r = fn(args);
    for (Value v : args) heap.release(v);
    return r;
  }

  // Tries builtin equality, then test-chosen behaviour, then item-by-item comparison, and ends
  // with NotImplemented. The operands are borrowed; no path releases them.
  std::expected<Value, RunError> eq(Value a, Value b) {
    ++eq_calls;
    if (auto r = builtin_key_eq(a, b, heap, interns)) return Value::from_bool(*r);
    // The left side is asked first and the first side with a behaviour settles the answer. An item
    // answering false on the left of one answering true gives false; swapped, they give true.
    for (Value side : {a, b}) {
      if (!side.is_ref()) continue;
      auto it = items.find(raw(side.as_ref()));
      if (it == items.end()) continue;
      // Copied because on_eq may run arbitrary test code, including code that changes this map
      // entry while its function is still executing.
      ItemBehaviour beh = it->second;
      if (beh.on_eq) beh.on_eq();
      // Read after on_eq has run, so on_eq can itself switch the failure on for this very
      // comparison.
      if (eq_raises) return std::unexpected(RunError::exc(ExcType::ValueError, "eq failed"));
      return Value::from_bool(beh.equal);
    }
    // Deques and lists compare item by item (enough for the tests).
    auto seq = [&](Value v) -> std::optional<std::vector<Value>> {
      // Gives a copy of the items for a list or a tuple and nothing for other kinds, which then
      // reach NotImplemented.
      if (!v.is_ref()) return std::nullopt;
      const HeapData& d = heap.get(v.as_ref());
      if (const auto* l = std::get_if<ListData>(&d)) return l->items;
      if (const auto* t = std::get_if<TupleData>(&d)) {
        return std::vector<Value>(t->items.span().begin(), t->items.span().end());
      }
      return std::nullopt;
    };
    auto sa = seq(a), sb = seq(b);
    // The kinds must match as well, so a list and a tuple with equal items are not compared here.
    // Different lengths answer false before any item is looked at.
    if (sa && sb && heap_kind(heap.get(a.as_ref())) == heap_kind(heap.get(b.as_ref()))) {
      if (sa->size() != sb->size()) return Value::from_bool(false);
      for (std::size_t i = 0; i < sa->size(); ++i) {
        // Passing cx lets the item comparison come back to eq through the hook, which is how
        // nested sequences are handled. An error from an item stops the loop and is passed on.
        auto r = items_equal(cx, (*sa)[i], (*sb)[i]);
        if (!r) return std::unexpected(std::move(r.error()));
        if (!*r) return Value::from_bool(false);
      }
      return Value::from_bool(true);
    }
    return Value::not_implemented();
  }

  // Borrows v and returns a reference that the caller owns, either to a new iterator or to v
  // itself.
  std::expected<Value, RunError> iter(Value v) {
    if (v.is_ref()) {
      HeapId id = v.as_ref();
      const HeapData& d = heap.get(id);
      switch (heap_kind(d)) {
        case HeapKind::List:
          // The iterator owns a reference to its source, so the caller may release the list while
          // iteration is still going on.
          heap.inc_ref(id);
          return Value::ref(ok(heap.alloc(ListIteratorData{id, 0})));
        case HeapKind::Tuple:
        case HeapKind::NamedTuple:
          heap.inc_ref(id);
          return Value::ref(ok(heap.alloc(TupleIteratorData{0, id})));
        case HeapKind::Deque: {
          // Read before the allocation, so the reference d into the heap is not used after a new
          // object is added. next compares this count with the deque's current one.
          uint64_t m = std::get<DequeData>(d).modifications;
          heap.inc_ref(id);
          return Value::ref(ok(heap.alloc(DequeIteratorData{id, 0, m})));
        }
        case HeapKind::Str: {
          // Iterated as a list of its one-character strs (ASCII texts only).
          std::vector<Value> chars;
          for (char c : std::get<StrData>(d).text) {
            // Relies on the interned id of a one-character ASCII string being its character code.
            chars.push_back(Value::intern_string(StringId{static_cast<uint8_t>(c)}));
          }
          Value l = list(std::move(chars));
          auto r = iter(l);
          // The iterator made above holds its own reference, so the temporary list lives exactly
          // as long as the iterator needs it.
          heap.release(l);
          return r;
        }
        case HeapKind::ListIterator:
        case HeapKind::TupleIterator:
        case HeapKind::DequeIterator:
        case HeapKind::ItertoolsIter:
          // An iterator is its own iterator: the same value goes back with one more reference, and
          // its position is shared, not restarted.
          heap.inc_ref(id);
          return v;
        default:
          break;
      }
    } else if (v.is(ValueKind::InternString)) {
      std::vector<Value> chars;
      for (char c : interns.get_str(v.as_string_id())) {
        chars.push_back(Value::intern_string(StringId{static_cast<uint8_t>(c)}));
      }
      Value l = list(std::move(chars));
      auto r = iter(l);
      heap.release(l);
      return r;
    }
    return std::unexpected(
        RunError::exc(ExcType::TypeError,
                      fmt::format("'{}' object is not iterable", v.type_name(heap, interns))));
  }

  // Has three outcomes: a value the caller must release, an empty optional at the end, or an
  // error. The count also includes calls that fail.
  std::expected<std::optional<Value>, RunError> next(Value it) {
    ++next_calls;
    if (!it.is_ref()) {
      return std::unexpected(RunError::exc(
          ExcType::TypeError,
          fmt::format("'{}' object is not an iterator", it.type_name(heap, interns))));
    }
    HeapData& d = heap.get_mut(it.as_ref());
    if (auto* li = std::get_if<ListIteratorData>(&d)) {
      const auto& items_ = std::get<ListData>(heap.get(li->list)).items;
      // The position is checked against the list's current size, so items appended during
      // iteration are still reached.
      if (li->position >= items_.size()) return std::optional<Value>();
      return std::optional<Value>(heap.clone_value(items_[li->position++]));
    }
    if (auto* ti = std::get_if<TupleIteratorData>(&d)) {
      const HeapData& src = heap.get(ti->tuple);
      // Plain and named tuples share one iterator type, so the source's kind has to be checked on
      // each step.
      std::span<const Value> s = std::holds_alternative<TupleData>(src)
                                     ? std::get<TupleData>(src).items.span()
                                     : std::get<NamedTupleData>(src).rec->items.span();
      if (ti->position >= s.size()) return std::optional<Value>();
      return std::optional<Value>(heap.clone_value(s[ti->position++]));
    }
    if (auto* di = std::get_if<DequeIteratorData>(&d)) {
      const auto& dq = std::get<DequeData>(heap.get(di->deque));
      // Tested before the end of the deque, so a change is reported even when no items are left to
      // give.
      if (dq.modifications != di->modifications) {
        return std::unexpected(
            RunError::exc(ExcType::RuntimeError, "deque mutated during iteration"));
      }
      if (di->position >= dq.length) return std::optional<Value>();
      return std::optional<Value>(heap.clone_value(deque_item(dq, di->position++)));
    }
    if (std::holds_alternative<ItertoolsIterData>(d)) return itertools_next(cx, it.as_ref());
    if (extra_next) {
      // Asked only after the known iterator kinds. An empty answer means the value is not one the
      // test handles, and the TypeError below follows.
      if (auto r = extra_next(it)) return std::move(*r);
    }
    return std::unexpected(
        RunError::exc(ExcType::TypeError,
                      fmt::format("'{}' object is not an iterator", it.type_name(heap, interns))));
  }

  uint64_t hint(Value it) {
    // When set, this replaces the whole method, including the answers for lists and itertools
    // iterators.
    if (extra_hint) return extra_hint(it);
    if (!it.is_ref()) return 0;
    const HeapData& d = heap.get(it.as_ref());
    if (const auto* t = std::get_if<ItertoolsIterData>(&d)) return itertools_length_hint(*t->rec);
    if (const auto* li = std::get_if<ListIteratorData>(&d)) {
      std::size_t n = std::get<ListData>(heap.get(li->list)).items.size();
      // The sizes are unsigned, so a list that shrank below the position must be caught: size 1 at
      // position 3 gives 0 instead of wrapping to a huge number.
      return n > li->position ? n - li->position : 0;
    }
    return 0;
  }

  // ---- inspection ----
  std::vector<Value> drain(Value it, std::size_t limit = 1000) {
    std::vector<Value> out;
    // The limit lets endless iterators be tested. Once it is reached next is not called again, so
    // no extra item is taken from the source and lost.
    while (out.size() < limit) {
      auto v = must(next(it));
      if (!v) break;
      out.push_back(*v);
    }
    return out;
  }

  std::string render(Value v) {
    switch (v.kind()) {
      case ValueKind::None:
        return "None";
      case ValueKind::Bool:
        return v.as_bool() ? "True" : "False";
      case ValueKind::Int:
        return std::to_string(v.as_int());
      case ValueKind::Float:
        return float_repr(v.as_float());
      case ValueKind::InternString:
        return str_repr(interns.get_str(v.as_string_id()));
      case ValueKind::Ref:
        break;
      default:
        return v.fmt_debug();
    }
    const HeapData& d = heap.get(v.as_ref());
    auto join = [&](std::span<const Value> xs) {
      std::string s;
      for (std::size_t i = 0; i < xs.size(); ++i) s += (i ? ", " : "") + render(xs[i]);
      return s;
    };
    auto name_text = [&](const HeapName& n) -> std::string {
      if (const auto* id = std::get_if<StringId>(&n)) return std::string(interns.get_str(*id));
      return std::get<std::string>(n);
    };
    if (const auto* s = std::get_if<StrData>(&d)) return str_repr(s->text);
    if (const auto* l = std::get_if<ListData>(&d)) return "[" + join(l->items) + "]";
    if (const auto* t = std::get_if<TupleData>(&d)) {
      // A single item needs the trailing comma, giving (1,), while an empty tuple gives ().
      return "(" + join(t->items.span()) + (t->items.size() == 1 ? ",)" : ")");
    }
    if (const auto* b = std::get_if<LongIntData>(&d)) return b->value.to_decimal();
    if (const auto* q = std::get_if<DequeData>(&d)) {
      std::vector<Value> xs;
      for (std::size_t i = 0; i < q->length; ++i) xs.push_back(deque_item(*q, i));
      std::string s = "deque([" + join(xs) + "]";
      if (q->maxlen) s += fmt::format(", maxlen={}", *q->maxlen);
      return s + ")";
    }
    if (const auto* n = std::get_if<NamedTupleData>(&d)) {
      std::string s = name_text(n->rec->type_name) + "(";
      for (std::size_t i = 0; i < n->rec->items.size(); ++i) {
        s += (i ? ", " : "") + name_text(n->rec->field_names[i]) + "=" + render(n->rec->items[i]);
      }
      return s + ")";
    }
    if (const auto* m = std::get_if<DictData>(&d)) {
      std::string s = "{";
      bool first = true;
      for (const DictEntry& e : m->dict.entries) {
        // Entries with an undefined key hold no pair and are skipped. That is why a flag, not the
        // index, decides on the comma: the first entry may be a skipped one.
        if (e.key.is_undefined()) continue;
        s += (first ? "" : ", ") + render(e.key) + ": " + render(e.value);
        first = false;
      }
      return s + "}";
    }
    // Kinds not handled above are shown by type name alone, so two different values of such a kind
    // render alike.
    return v.type_name(heap, interns);
  }
  std::string render_all(std::vector<Value> vs) {
    std::string s = "[";
    for (std::size_t i = 0; i < vs.size(); ++i) s += (i ? ", " : "") + render(vs[i]);
    // Takes over the references in vs, which makes it a fitting end for the result of drain.
    for (Value x : vs) heap.release(x);
    return s + "]";
  }
  // Renders and releases.
  std::string take(Value v) {
    std::string s = render(v);
    heap.release(v);
    return s;
  }

  struct ItemBehaviour {
    std::function<void()> on_eq;
    bool equal = false;
  };

  // The heap and the interns must be declared before cx, because members are built in declaration
  // order and cx is initialised from them.
  Heap heap;
  Interns interns;
  LibContext cx;
  HeapId item_cls{}, fn_cls{};
  std::map<uint64_t, ItemBehaviour> items;
  std::map<uint64_t, Callable> callables;
  // The outer optional tells whether the test handles this value, the expected carries an error,
  // and the inner optional is empty at the end of iteration.
  std::function<std::optional<std::expected<std::optional<Value>, RunError>>(Value)> extra_next;
  std::function<uint64_t(Value)> extra_hint;
  bool eq_raises = false;
  int calls = 0, eq_calls = 0, next_calls = 0, deadline_checks = 0;
  std::string last_label;
  std::optional<int> deadline_fails_after;
};

// Argument packs.
inline ArgValues pack(std::vector<Value> positional,
                      std::vector<std::pair<StringId, Value>> keywords = {}) {
  // Without keywords the count picks the form: none, one and two positional values have their own,
  // and three or more use the general form with empty keywords. Tests thus reach each form just by
  // argument count.
  if (keywords.empty()) {
    if (positional.empty()) return ArgValues();
    if (positional.size() == 1) return ArgValues::one(positional[0]);
    if (positional.size() == 2) return ArgValues::two(positional[0], positional[1]);
    return ArgValues::args_kwargs(std::move(positional), KwargsValues());
  }
  if (positional.empty()) return ArgValues::kwargs(KwargsValues::from_names(std::move(keywords)));
  return ArgValues::args_kwargs(std::move(positional),
                                KwargsValues::from_names(std::move(keywords)));
}

}  // namespace qor::interp::testing
