// The dict views: their one method, isdisjoint, and their conversion into sets for the set
// operators.

#include "qor/fault.hpp"
#include "qor/interpreter/types/dict.hpp"
#include "qor/interpreter/types/dict_core.hpp"
#include "qor/interpreter/types/iter.hpp"
#include "qor/interpreter/types/method_args.hpp"
#include "qor/interpreter/types/set.hpp"
#include "qor/interpreter/types/set_core.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

// The dict behind a keys or items view, and whether it is an items view.
std::pair<HeapId, bool> view_dict(const Heap& heap, HeapId view) {
  const HeapData& d = heap.get(view);
  HeapId dict;
  bool items = false;
  if (const auto* k = std::get_if<DictKeysData>(&d)) {
    dict = k->dict;
  } else if (const auto* i = std::get_if<DictItemsData>(&d)) {
    dict = i->dict;
    items = true;
  } else {
    // Thrown rather than returned as a RunError: a wrong kind here means the interpreter broke its
    // own rule, not that the program made an error.
    throw InternalFault("a keys or items view was expected");
  }
  if (!std::holds_alternative<DictData>(heap.get(dict))) {
    throw InternalFault(items ? "dict_items view must always reference a dict"
                              : "dict_keys view must always reference a dict");
  }
  return {dict, items};
}

}  // namespace

// Builds a new set record, owned by the caller, from the keys of a keys view or from (key, value)
// tuples of an items view. Adding an element may hash and compare it through program code, so the
// dict is walked by position, and a change of its length ends the walk with an error.
std::expected<SetRecord, RunError> dict_view_set_op(ContainerContext& cx, HeapId view) {
  auto [dict, items] = view_dict(cx.heap, view);
  std::size_t n = std::get<DictData>(cx.heap.get(dict)).dict.live;
  // Up to 4,166 elements pass without a test; 4,167 would count as 100,008 bytes.
  if (auto p = precheck_presize(cx.heap, n, 4'166, 24); !p)
    return std::unexpected(std::move(p.error()));
  auto guard = QOR_TRY(enter_scan(cx));
  SetRecord out = set_with_capacity(std::min<std::size_t>(n, kPresizeCap));
  DictWalk w = dict_walk(cx.heap, dict);
  std::expected<void, RunError> status;
  for (;;) {
    auto pos = dict_iter_next(cx, w);
    if (!pos) {
      status = std::unexpected(std::move(pos.error()));
      break;
    }
    if (!*pos) break;
    // Looked up again in every round, because record_add in the round before may have run program
    // code that moved the entries.
    const DictEntry& e = std::get<DictData>(cx.heap.get(dict)).dict.entries[**pos];
    Value element = cx.heap.clone_value(e.key);
    if (items) {
      // Both halves are cloned before the tuple is allocated, so the entry reference is not used
      // after that call.
      Value pair[2] = {element, cx.heap.clone_value(e.value)};
      auto t = cx.heap.alloc_tuple(pair);
      if (!t) {
        status = std::unexpected(t.error().to_run_error());
        break;
      }
      element = *t;
    }
    if (auto a = record_add(cx, out, element); !a) {
      status = std::unexpected(std::move(a.error()));
      break;
    }
  }
  // Failures inside the loop all break to this point, so the partly filled set is released in one
  // place.
  if (!status) {
    release_set_record(cx.heap, out);
    return std::unexpected(std::move(status.error()));
  }
  return out;
}

// Both operands become set records first, the left one before the right, so an error of the left
// is the one reported. An op other than '&', '|' or '-' selects the symmetric difference.
std::expected<Value, RunError> dict_view_operator(ContainerContext& cx, const Value& left,
                                                  const Value& right, char op) {
  auto is_view = [&](const Value& v) {
    if (!v.is_ref()) return false;
    HeapKind k = heap_kind(cx.heap.get(v.as_ref()));
    return k == HeapKind::DictKeys || k == HeapKind::DictItems;
  };
  auto convert = [&](const Value& v) {
    // set_collect_operand takes over the reference it is given, while left and right are only
    // borrowed here, hence the clone.
    return is_view(v) ? dict_view_set_op(cx, v.as_ref())
                      : set_collect_operand(cx, cx.heap.clone_value(v));
  };
  auto a = QOR_TRY(convert(left));
  auto b = convert(right);
  if (!b) {
    release_set_record(cx.heap, a);
    return std::unexpected(std::move(b.error()));
  }
  SetOperand x = SetOperand::record(a), y = SetOperand::record(*b);
  auto r = op == '&'   ? set_intersection(cx, x, y)
           : op == '|' ? set_union(cx, x, y)
           : op == '-' ? set_difference(cx, x, y)
                       : set_symmetric_difference(cx, x, y);
  // Both operand records are released before the result is examined, which covers success and
  // failure alike.
  release_set_record(cx.heap, a);
  release_set_record(cx.heap, *b);
  if (!r) return std::unexpected(std::move(r.error()));
  return new_set_value(cx.heap, std::move(*r), false);
}

std::expected<Value, RunError> dict_view_call_attr(ContainerContext& cx, HeapId view,
                                                   const Value& name, ArgValues&& args) {
  HeapKind kind = heap_kind(cx.heap.get(view));
  std::string_view type = kind == HeapKind::DictKeys    ? "dict_keys"
                          : kind == HeapKind::DictItems ? "dict_items"
                                                        : "dict_values";
  auto method = static_method_name(name);
  // A values view has no methods at all, so even isdisjoint gives the no-method error there.
  if (kind == HeapKind::DictValues || method != StaticString::Isdisjoint) {
    return std::unexpected(no_method_error(cx, type, name, std::move(args)));
  }
  auto other = QOR_TRY(expect_one_arg(cx, std::move(args), std::string(type) + ".isdisjoint"));
  auto a = dict_view_set_op(cx, view);
  if (!a) {
    // The argument has not been handed on yet, so it is still released here; once
    // set_collect_operand has been called, only the view's own set is left to release.
    cx.heap.release(other);
    return std::unexpected(std::move(a.error()));
  }
  auto b = set_collect_operand(cx, other);
  if (!b) {
    release_set_record(cx.heap, *a);
    return std::unexpected(std::move(b.error()));
  }
  auto r = set_is_disjoint(cx, SetOperand::record(*a), SetOperand::record(*b));
  release_set_record(cx.heap, *a);
  release_set_record(cx.heap, *b);
  if (!r) return std::unexpected(std::move(r.error()));
  return Value::from_bool(*r);
}

}  // namespace qor::interp
