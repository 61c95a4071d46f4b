#pragma once
// A value with one count owned by a C++ scope: the holder releases it on every exit path, so an
// early return or a failed step cannot leak the count. Move-only; `take` hands the count on.
//
//   OwnedValue item(heap, QOR_TRY(next_item(cx)));
//   QOR_TRY(check(item.get()));   // released here on failure
//   return item.take();           // or handed to the caller
//
// The holder keeps a pointer to the heap: it must not outlive the run it belongs to.
#include <utility>

#include "qor/interpreter/core/value.hpp"
#include "qor/interpreter/heap/heap.hpp"

namespace qor::interp {

class OwnedValue {
 public:
  OwnedValue() = default;
  OwnedValue(Heap& heap, Value v) : heap_(&heap), value_(v) {}
  OwnedValue(const OwnedValue&) = delete;
  OwnedValue& operator=(const OwnedValue&) = delete;
  OwnedValue(OwnedValue&& o) noexcept : heap_(o.heap_), value_(std::exchange(o.value_, Value())) {}
  OwnedValue& operator=(OwnedValue&& o) noexcept {
    if (this != &o) {
      reset();
      heap_ = o.heap_;
      value_ = std::exchange(o.value_, Value());
    }
    return *this;
  }
  ~OwnedValue() { reset(); }

  // The held value; the count stays with the holder.
  const Value& get() const { return value_; }
  // Gives the count to the caller; the holder is empty afterwards.
  Value take() { return std::exchange(value_, Value()); }
  // Releases the held count (if any).
  void reset() {
    if (heap_ != nullptr) heap_->release(std::exchange(value_, Value()));
  }

 private:
  Heap* heap_ = nullptr;
  Value value_;
};

}  // namespace qor::interp
