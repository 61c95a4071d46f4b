// Raised exception objects waiting for their handler. A nested dispatch loop (a sort key, a
// program `__eq__` called by a native lookup) or a native operation that builds the exception
// object of its error (a missing key) parks the object here and marks the error with its token;
// whichever loop catches the error takes the object back instead of making a new one from the
// error's message. The table is small and bounded: an error that native code handles never
// reaches a handler, and its object is released once newer ones push it out.

#include <algorithm>

#include "qor/interpreter/heap/heap.hpp"

namespace qor::interp {

void Heap::park_exception(RunError& err, Value exc) {
  if (!err.is_catchable() || !exc.is_ref() ||
      !std::holds_alternative<ExceptionObjData>(get(exc.as_ref()))) {
    release(exc);
    return;
  }
  if (parked_.size() >= kParkedExceptionCount) {
    Value oldest = parked_.front().second;
    parked_.erase(parked_.begin());
    release(oldest);
  }
  uint64_t token = next_exception_token_++;
  parked_.emplace_back(token, exc);
  err.raise().object_token = token;
}

std::optional<Value> Heap::take_exception(const RunError& err) {
  if (!err.is_catchable() || err.raise().object_token == 0) return std::nullopt;
  uint64_t token = err.raise().object_token;
  auto it = std::find_if(parked_.begin(), parked_.end(),
                         [token](const auto& p) { return p.first == token; });
  if (it == parked_.end()) return std::nullopt;
  Value exc = it->second;
  parked_.erase(it);
  // Native code may have turned the error into another kind on its way (a StopIteration that
  // became a RuntimeError): the object then no longer stands for it.
  const auto* x = std::get_if<ExceptionObjData>(&get(exc.as_ref()));
  if (!x || x->exc.exc_type != err.exc_type()) {
    release(exc);
    return std::nullopt;
  }
  return exc;
}

void Heap::release_parked_exceptions() {
  std::vector<std::pair<uint64_t, Value>> parked = std::move(parked_);
  parked_.clear();
  for (const auto& p : parked) release(p.second);
}

}  // namespace qor::interp
