/*
 * Joins the two contexts in both directions: library hooks call into the container context, and
 * its itertools hook calls back into library steps.
 */
#include "qor/interpreter/types/lib_protocol.hpp"

#include "qor/interpreter/types/iter.hpp"
#include "qor/interpreter/types/library_kinds.hpp"
#include "qor/try.hpp"

namespace qor::interp {

LibContext lib_context_over(ContainerContext& cx, CallMany call_many) {
  // The empty hooks are assigned below, before the record is returned.
  LibContext lib{cx.heap, cx.interns, cx.call, std::move(call_many), {}, {}, {}, {}, {}};
  // The container context's equality already includes the reflected try and truthiness.
  lib.py_eq = [&cx](Value a, Value b) -> std::expected<Value, RunError> {
    auto r = QOR_TRY(cx.eq(a, b));
    return Value::from_bool(r);
  };
  lib.py_iter = [&cx](Value v) { return py_iter(cx, v); };
  lib.next = [&cx](Value it) { return py_next(cx, it); };
  lib.length_hint = [&cx](Value it) { return length_hint(cx, it); };
  lib.deadline = [&cx]() { return cx.deadline(); };
  return lib;
}

void connect_itertools(ContainerContext& cx, LibContext& lib) {
  // Captures `lib` by reference, so connect the record that stays in place, not a temporary copy.
  cx.itertools_next = [&lib](HeapId id) {
    return library_kind(HeapKind::ItertoolsIter).lib_step(lib, id);
  };
}

}  // namespace qor::interp
