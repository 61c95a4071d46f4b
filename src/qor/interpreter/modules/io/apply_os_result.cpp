/*
 * Carries the host's answer to a file operation back into the file's record. A read answer is
 * stored as the buffer, its metadata is computed, and the parked request is then served through
 * `compute_slice`; a write answer is converted to a count that advances the position. For an
 * exception answer, `undo_os_call` restores the state instead. Both paths depend on the pending
 * result naming the same file that was suspended.
 */
#include "qor/interpreter/modules/io/apply_os_result.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "qor/interpreter/builtins/args/convert.hpp"
#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/heap/owned.hpp"
#include "qor/interpreter/modules/io/file_buffer.hpp"
#include "qor/interpreter/vm/vm_util.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

// Null when the entry is some other kind of object; callers test this before using the record.
OpenFileRecord* open_file(Heap& heap, HeapId id) {
  auto* d = std::get_if<OpenFileData>(&heap.get_mut(id));
  return d == nullptr ? nullptr : d->rec.get();
}

// The read answer as a heap str or bytes (interned texts are copied); the count moves to it.
std::expected<HeapId, RunError> answer_object(Vm& vm, OwnedValue& value) {
  Value v = value.get();
  // A heap value of any type passes here; `populate_buffer_meta` later rejects one that doesn't
  // fit the file's mode.
  if (v.is_ref()) return value.take().as_ref();
  std::expected<HeapId, ResourceError> id = std::unexpected(ResourceError{});
  if (v.is(ValueKind::InternString)) {
    id = vm.heap.alloc(StrData{std::string(vm.interns.get_str(v.as_string_id())), 0});
  } else if (v.is(ValueKind::InternBytes)) {
    auto b = vm.interns.get_bytes(v.as_bytes_id());
    id = vm.heap.alloc(BytesData{std::vector<uint8_t>(b.begin(), b.end()), 0});
  } else {
    return std::unexpected(
        RunError::internal("apply_buffer_store: OS result must be a string or bytes value"));
  }
  if (!id) return std::unexpected(id.error().to_run_error());
  return *id;
}

std::expected<Value, RunError> apply_buffer_store(Vm& vm, HeapId file_id, OwnedValue value) {
  OpenFileRecord* f = open_file(vm.heap, file_id);
  if (f == nullptr) {
    return std::unexpected(
        RunError::internal("apply_buffer_store: file_id does not point to an OpenFile"));
  }
  // Taken out before any step that can fail, so an error below doesn't leave the request parked.
  auto request = std::exchange(f->pending_read, std::nullopt);
  if (!request) {
    return std::unexpected(RunError::internal("apply_buffer_store: OpenFile has no pending_read"));
  }
  HeapId object = QOR_TRY(answer_object(vm, value));
  f = open_file(vm.heap, file_id);
  if (!f->buffer) {
    // The first buffer wins: if one is already there, its metadata and offsets belong to it, so
    // the new object is released.
    f->buffer = object;
  } else {
    vm.heap.release(Value::ref(object));
  }
  QOR_TRY(populate_buffer_meta(vm.heap, *f));
  return compute_slice(vm.heap, *f, *request);
}

std::expected<Value, RunError> apply_write_position(Vm& vm, const PendingOsResult& p,
                                                    OwnedValue value) {
  CallFromNative call = vm_util::native_call(vm);
  ArgConvertContext cx{vm.heap, vm.interns, call};
  int64_t count = QOR_TRY(index_to_isize(value.get(), cx, ssize_overflow_error));
  if (count < 0) {
    return std::unexpected(
        RunError::internal("apply_write_position: write count cannot be negative"));
  }
  // Looked up only after the conversion, which is handed the machine's native call.
  OpenFileRecord* f = open_file(vm.heap, p.file_id);
  if (f == nullptr) {
    return std::unexpected(
        RunError::internal("apply_write_position: file_id does not point to an OpenFile"));
  }
  uint64_t moved = 0;
  if (__builtin_add_overflow(f->position, static_cast<uint64_t>(count), &moved)) {
    return std::unexpected(ssize_overflow_error());
  }
  f->position = moved;
  // Writing inside the file keeps the size, writing past the end grows it: position 10, size 12
  // and count 5 give position 15 and size 15.
  f->size = std::max(f->size, moved);
  f->written = true;
  // The result is the host's own value, not a new int made from the count.
  return value.take();
}

}  // namespace

void undo_os_call(Heap& heap, const PendingOsResult& p) {
  if (!p.holds_file()) return;
  OpenFileRecord* f = open_file(heap, p.file_id);
  if (f == nullptr) return;
  if (p.kind == PendingOsResult::Kind::BufferStore) {
    f->pending_read.reset();
  } else {
    // Puts back the snapshot taken in the pending result.
    f->position = p.position;
    f->size = p.size;
  }
}

std::expected<Value, RunError> apply_os_value(Vm& vm, const PendingOsResult& p, Value value) {
  // Owns the value from the start, so error returns release it.
  OwnedValue owned(vm.heap, value);
  switch (p.kind) {
    case PendingOsResult::Kind::BufferStore:
      return apply_buffer_store(vm, p.file_id, std::move(owned));
    case PendingOsResult::Kind::WritePosition:
      return apply_write_position(vm, p, std::move(owned));
    case PendingOsResult::Kind::ListdirNames:
    case PendingOsResult::Kind::None:
      break;
  }
  return owned.take();
}

}  // namespace qor::interp
