#pragma once
// What a suspended OS call does with its answer before the answer becomes the call's value.
//
// A read of an open file parks itself in the file and waits for the content (`BufferStore`); a
// write waits for the count written (`WritePosition`, with the position and size at the call so
// that a failed write can leave them as they were); os.listdir waits for paths to cut to names.
// While a `BufferStore` or `WritePosition` is held it owns one reference to its file, so the file
// outlives the call even when the program drops it; `clear` and `take` hand that reference on.

#include <cstdint>
#include <utility>

#include "qor/interpreter/core/ids.hpp"

namespace qor::interp {

class Heap;

struct PendingOsResult {
  enum class Kind : uint8_t { BufferStore = 0, WritePosition = 1, ListdirNames = 2, None = 3 };
  Kind kind = Kind::None;
  HeapId file_id{};
  uint64_t position = 0;  // WritePosition: the file's position at the call
  uint64_t size = 0;      // WritePosition: the file's size at the call

  static PendingOsResult buffer_store(HeapId file) { return {Kind::BufferStore, file, 0, 0}; }
  static PendingOsResult write_position(HeapId file, uint64_t position, uint64_t size) {
    return {Kind::WritePosition, file, position, size};
  }
  static PendingOsResult listdir_names() { return {Kind::ListdirNames, {}, 0, 0}; }

  bool holds_file() const { return kind == Kind::BufferStore || kind == Kind::WritePosition; }
  // Moves the result (and its file reference) out; this one becomes None.
  PendingOsResult take() { return std::exchange(*this, PendingOsResult{}); }
  // Releases the file reference, if any; becomes None.
  void clear(Heap& heap);
};

}  // namespace qor::interp
