#pragma once
// The loaded content of an open file and the reads served from it.
//
// Text files count positions in characters of their UTF-8 buffer, binary files in bytes. The
// buffer's character length is counted once per load and `BufferMeta::byte_offset` keeps the
// byte of the current position, so a run of reads walks forward from where the last one ended;
// only a seek walks from the start. Reading everything from offset 0 hands out the buffer object
// itself. A buffer of the wrong kind (bytes for a text file) is an internal error: only a host
// answering a read with the wrong value can cause it.

#include <cstdint>
#include <expected>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/heap/heap_data.hpp"

namespace qor::interp {

class Heap;

// Computes `buffer_meta` when absent.
std::expected<void, RunError> populate_buffer_meta(Heap& heap, OpenFileRecord& file);

// Serves `request` from the loaded buffer (metadata present) and moves the position; the result
// is a new reference. `size` becomes the buffer's length.
std::expected<Value, RunError> compute_slice(Heap& heap, OpenFileRecord& file,
                                             const ReadRequest& request);

// The position a seek moves to: whence 0 from the start, 1 from `position`, 2 from `length`.
std::expected<int64_t, RunError> compute_seek_target(int64_t offset, int64_t whence,
                                                     uint64_t position, uint64_t length);

}  // namespace qor::interp
