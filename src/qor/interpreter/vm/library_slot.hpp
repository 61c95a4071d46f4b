#pragma once
// State a library module keeps for one run in the machine (a cache made on first use). The
// machine holds it without knowing its type: the module that fills the slot names the function
// that drops the heap references the state holds and frees it, and the machine calls it when it
// is torn down or suspended.

#include <utility>

namespace qor::interp {

class Heap;

class LibrarySlot {
 public:
  using Release = void (*)(Heap& heap, void* state);

  LibrarySlot() = default;
  LibrarySlot(const LibrarySlot&) = delete;
  LibrarySlot& operator=(const LibrarySlot&) = delete;
  // A slot is emptied through `release` before its machine goes: it owns heap references.
  ~LibrarySlot() = default;

  void* get() const { return state_; }
  // Takes the state out; the slot is empty afterwards and the caller owns what it held.
  void* take() { return std::exchange(state_, nullptr); }
  // Holds `state` (the slot must be empty), released later with `release`.
  void put(void* state, Release release) {
    state_ = state;
    release_ = release;
  }
  // Drops the state, if any; the slot is empty afterwards.
  void release(Heap& heap) {
    if (void* s = take()) release_(heap, s);
  }

 private:
  void* state_ = nullptr;
  Release release_ = nullptr;
};

}  // namespace qor::interp
