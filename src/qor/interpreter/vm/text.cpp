// str(), repr() and len() of a str for the dispatch loop: the writers of repr/ run against the
// machine.

#include <algorithm>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/protocol/repr/repr.hpp"
#include "qor/interpreter/types/str/str_common.hpp"
#include "qor/interpreter/vm/value_context.hpp"
#include "qor/interpreter/vm/vm_util.hpp"
#include "qor/try.hpp"

namespace qor::interp {

std::expected<std::string, RunError> vm_repr_text(Vm& vm, const Value& v) {
  VmValueContext cx(vm);
  return repr_plain(*cx, v);
}

std::expected<std::string, RunError> vm_str_text(Vm& vm, const Value& v) {
  if (auto t = vm_str_view(vm, v)) return std::string(*t);
  if (v.is_ref()) {
    // The machine's own KeyErrors carry the display text of their key as the message (the
    // repr of a key that is no str), and the exceptions of missing keys record it.
    if (const auto* e = std::get_if<ExceptionObjData>(&vm.heap.get(v.as_ref()))) {
      if (e->exc.data) {
        if (const auto* k = std::get_if<std::unique_ptr<KeyErrorData>>(&*e->exc.data)) {
          return (*k)->key_repr;
        }
      }
      return e->exc.arg.value_or("");
    }
  }
  VmValueContext cx(vm);
  auto s = QOR_TRY(py_str(*cx, v));
  return take_str_text(s, vm.heap, vm.interns);
}

std::optional<Value> vm_len_at_once(Vm& vm) {
  Value v = vm.stack.back();
  std::size_t n;
  if (v.is(ValueKind::InternString)) {
    n = str_detail::count_chars(vm.interns.get_str(v.as_string_id()));
  } else if (!v.is_ref()) {
    return std::nullopt;
  } else {
    HeapData& d = vm.heap.get_mut(v.as_ref());
    if (auto* s = std::get_if<StrData>(&d)) {
      // The ASCII mark a search left makes the count the size.
      n = s->positions.ascii == StrPositions::Ascii::Yes ? s->text.size()
                                                         : str_detail::count_chars(s->text);
    } else if (const auto* l = std::get_if<ListData>(&d)) {
      n = l->items.size();
    } else if (const auto* t = std::get_if<TupleData>(&d)) {
      n = t->items.size();
    } else if (const auto* m = std::get_if<DictData>(&d)) {
      n = m->dict.live;
    } else {
      return std::nullopt;
    }
  }
  vm.stack.pop_back();
  vm.heap.release(v);
  return Value::from_int(static_cast<int64_t>(n));
}

std::optional<VmResult> vm_str_slice_at_once(Vm& vm) {
  std::size_t n = vm.stack.size();
  if (n < 4) return std::nullopt;
  Value s = vm.stack[n - 4], start = vm.stack[n - 3], stop = vm.stack[n - 2];
  if (!vm.stack[n - 1].is(ValueKind::None)) return std::nullopt;
  auto bound_kind = [](const Value& v) { return v.is(ValueKind::Int) || v.is(ValueKind::None); };
  if (!bound_kind(start) || !bound_kind(stop)) return std::nullopt;
  std::string_view text;
  if (s.is(ValueKind::InternString)) {
    text = vm.interns.get_str(s.as_string_id());
    if (str_detail::count_chars(text) != text.size()) return std::nullopt;
  } else if (s.is_ref()) {
    const auto* d = std::get_if<StrData>(&vm.heap.get(s.as_ref()));
    if (!d) return std::nullopt;
    text = d->text;
    if (d->positions.ascii != StrPositions::Ascii::Yes &&
        str_detail::count_chars(text) != text.size()) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // Bounds as a step of 1 resolves them: a negative one counts from the end, then both are
  // clamped to the text.
  auto len = static_cast<int64_t>(text.size());
  auto bound = [&](const Value& v, int64_t absent) {
    if (v.is(ValueKind::None)) return absent;
    int64_t x = v.as_int();
    if (x < 0) x += len;
    return std::clamp<int64_t>(x, 0, len);
  };
  int64_t a = bound(start, 0), b = bound(stop, len);
  std::size_t count = b > a ? static_cast<std::size_t>(b - a) : 0;
  auto r = vm.heap.str_value_from_text(text.substr(static_cast<std::size_t>(a), count));
  vm.stack.resize(n - 4);
  vm.heap.release(s);
  if (!r) return VmResult(std::unexpected(r.error().to_run_error()));
  return VmResult(*r);
}

}  // namespace qor::interp
