/*
 * Serves reads, line splitting and seeks from a file's loaded contents. `populate_buffer_meta`
 * must run first: it measures the buffer and finds the byte that matches the current position.
 * `compute_slice` then picks the text or binary reader by the file's mode, and that reader
 * advances two cursors together, the logical position and the byte offset. In text mode the
 * position counts characters, so the two differ once a multi-byte character has been passed; in
 * binary mode both count bytes. A position may lie past the end, while the byte offset stops at
 * the buffer's size.
 */
#include "qor/interpreter/modules/io/file_buffer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/fault.hpp"
#include "qor/interpreter/heap/heap.hpp"

namespace qor::interp {

namespace {

// Positions are unsigned but seek arithmetic is signed; larger values can't be cast.
constexpr uint64_t kMaxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

RunError overflow() {
  return RunError::exc(ExcType::OverflowError, "Python int too large to convert to C ssize_t");
}

// Needs the first byte of a character: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A
// continuation byte such as 0xA9 would be taken for a two-byte lead, so offsets must stay on
// character boundaries.
std::size_t utf8_width(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

uint64_t count_chars(std::string_view text) {
  uint64_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted: "é" is C3 A9 and adds 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The byte after `chars` characters starting at byte `from` (the end when the text ends first).
std::size_t advance_chars(std::string_view text, std::size_t from, uint64_t chars) {
  // In "aéb", two characters from byte 0 go 0, 1, 3. The walk is linear in the characters skipped.
  std::size_t at = from;
  for (uint64_t i = 0; i < chars && at < text.size(); ++i) {
    at += utf8_width(static_cast<unsigned char>(text[at]));
  }
  // A last character cut short could step beyond the end, so the result is clamped.
  return std::min(at, text.size());
}

std::expected<Value, RunError> new_str(Heap& heap, std::string_view text) {
  auto v = heap.str_value_from_text(text);
  if (!v) return std::unexpected(v.error().to_run_error());
  return *v;
}

std::expected<Value, RunError> new_bytes(Heap& heap, std::vector<uint8_t> bytes) {
  auto id = heap.alloc(BytesData{std::move(bytes), 0});
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

std::expected<Value, RunError> new_list(Heap& heap, std::vector<Value> items) {
  // The list records whether it holds at least one heap reference.
  bool refs = std::any_of(items.begin(), items.end(), [](const Value& v) { return v.is_ref(); });
  auto id = heap.alloc(ListData{items, refs});
  if (!id) {
    // The items' counts would have passed to the list; without one, they are released here.
    for (Value v : items) heap.release(v);
    return std::unexpected(id.error().to_run_error());
  }
  return Value::ref(*id);
}

// Hands out the buffer itself with one more count, which avoids copying a whole file. This fits
// only a read that starts at byte 0 and runs to the end.
Value shared_buffer(Heap& heap, HeapId buffer) {
  heap.inc_ref(buffer);
  return Value::ref(buffer);
}

// The lines of `rest`, each up to and including its "\n"; `make` turns one into a value.
template <class Make>
std::expected<Value, RunError> split_lines(Heap& heap, std::string_view rest, Make make) {
  std::vector<Value> items;
  std::size_t at = 0;
  while (at < rest.size()) {
    std::size_t nl = rest.find('\n', at);
    // "a\nb" gives "a\n" and "b"; "a\n" gives one line with no empty one after it, and an empty
    // rest gives an empty list.
    std::size_t end = nl == std::string_view::npos ? rest.size() : nl + 1;
    auto v = make(rest.substr(at, end - at));
    if (!v) {
      // Lines made before the failure have no other owner yet.
      for (Value x : items) heap.release(x);
      return std::unexpected(std::move(v.error()));
    }
    items.push_back(*v);
    at = end;
  }
  return new_list(heap, std::move(items));
}

std::expected<Value, RunError> slice_text(Heap& heap, OpenFileRecord& f, BufferMeta& meta,
                                          const ReadRequest& r) {
  HeapId buffer = *f.buffer;
  auto* s = std::get_if<StrData>(&heap.get(buffer));
  if (s == nullptr)
    return std::unexpected(RunError::internal("compute_slice_text: buffer is not a Str"));
  // Read in place: heap entries never move, and the file holds its buffer while the results are
  // made (a copy here would make a readline loop quadratic in the file's size).
  const std::string& text = s->text;
  std::size_t start = static_cast<std::size_t>(std::min<uint64_t>(meta.byte_offset, text.size()));
  std::string_view rest = std::string_view(text).substr(start);
  switch (r.kind) {
    case ReadRequest::Kind::ReadAll: {
      // The maximum keeps a position that a seek had put past the end; reading there returns
      // nothing and must not move it back.
      f.position = std::max(f.position, meta.length);
      meta.byte_offset = text.size();
      if (start == 0) return shared_buffer(heap, buffer);
      return new_str(heap, rest);
    }
    case ReadRequest::Kind::ReadSize: {
      // At or past the end the count is 0, which also keeps the subtraction from wrapping. A
      // negative count becomes a huge unsigned number, so the minimum is then all that is left.
      uint64_t k = f.position >= meta.length ? 0
                                             : std::min<uint64_t>(static_cast<uint64_t>(r.count),
                                                                  meta.length - f.position);
      // With "aéb", position 1, byte offset 1 and count 1, the end is byte 3: the result is "é",
      // the position 2 and the offset 3.
      std::size_t end = advance_chars(text, start, k);
      f.position += k;
      meta.byte_offset = end;
      return new_str(heap, std::string_view(text).substr(start, end - start));
    }
    case ReadRequest::Kind::ReadLine: {
      std::size_t nl = rest.find('\n');
      std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl + 1);
      // The position grows by characters and the offset by bytes. At the end of the text the line
      // is empty and neither moves.
      f.position += count_chars(line);
      meta.byte_offset = start + line.size();
      return new_str(heap, line);
    }
    case ReadRequest::Kind::ReadLines: {
      f.position = std::max(f.position, meta.length);
      meta.byte_offset = text.size();
      return split_lines(heap, rest, [&](std::string_view line) { return new_str(heap, line); });
    }
    case ReadRequest::Kind::Seek: {
      auto target = compute_seek_target(r.count, r.whence, f.position, meta.length);
      // An invalid target returns before either cursor changes.
      if (!target) return std::unexpected(std::move(target.error()));
      f.position = static_cast<uint64_t>(*target);
      // Characters have no fixed width, so the offset is found by walking from the start. A target
      // past the end puts the offset at the end but keeps the position.
      meta.byte_offset = advance_chars(text, 0, std::min(f.position, meta.length));
      return Value::from_int(*target);
    }
  }
  throw InternalFault("compute_slice_text: unknown read request");
}

std::expected<Value, RunError> slice_binary(Heap& heap, OpenFileRecord& f, BufferMeta& meta,
                                            const ReadRequest& r) {
  HeapId buffer = *f.buffer;
  auto* b = std::get_if<BytesData>(&heap.get(buffer));
  if (b == nullptr) {
    return std::unexpected(RunError::internal("compute_slice_binary: buffer is not Bytes"));
  }
  // Read in place, as the text buffer above.
  const std::span<const uint8_t> bytes(b->bytes.data(), b->bytes.size());
  std::size_t start = static_cast<std::size_t>(std::min<uint64_t>(meta.byte_offset, bytes.size()));
  // Copies the bytes from `from` up to, not including, `to`; both must lie within the buffer.
  auto part = [&](std::size_t from, std::size_t to) {
    return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                bytes.begin() + static_cast<std::ptrdiff_t>(to));
  };
  switch (r.kind) {
    case ReadRequest::Kind::ReadAll:
      f.position = std::max(f.position, meta.length);
      meta.byte_offset = bytes.size();
      if (start == 0) return shared_buffer(heap, buffer);
      return new_bytes(heap, part(start, bytes.size()));
    case ReadRequest::Kind::ReadSize: {
      // `start` is clamped to the size above, so this can't wrap, even after a seek past the end.
      uint64_t left = bytes.size() - start;
      std::size_t k =
          static_cast<std::size_t>(std::min<uint64_t>(static_cast<uint64_t>(r.count), left));
      f.position += k;
      meta.byte_offset = start + k;
      return new_bytes(heap, part(start, start + k));
    }
    case ReadRequest::Kind::ReadLine: {
      // For the bytes of "ab\ncd" the scan stops at 2 and the step after it takes in the newline,
      // so the end is 3. Without a newline the line runs to the end of the buffer.
      std::size_t end = start;
      while (end < bytes.size() && bytes[end] != 0x0A) ++end;
      if (end < bytes.size()) ++end;
      f.position += end - start;
      meta.byte_offset = end;
      return new_bytes(heap, part(start, end));
    }
    case ReadRequest::Kind::ReadLines: {
      f.position = std::max(f.position, meta.length);
      meta.byte_offset = bytes.size();
      // The bytes are viewed as characters only so that `split_lines` can serve both modes; each
      // line is copied back into a bytes value.
      std::string_view rest(reinterpret_cast<const char*>(bytes.data()) + start,
                            bytes.size() - start);
      return split_lines(heap, rest, [&](std::string_view line) {
        return new_bytes(heap, std::vector<uint8_t>(line.begin(), line.end()));
      });
    }
    case ReadRequest::Kind::Seek: {
      auto target = compute_seek_target(r.count, r.whence, f.position, meta.length);
      if (!target) return std::unexpected(std::move(target.error()));
      f.position = static_cast<uint64_t>(*target);
      meta.byte_offset = std::min(f.position, meta.length);
      return Value::from_int(*target);
    }
  }
  throw InternalFault("compute_slice_binary: unknown read request");
}

}  // namespace

std::expected<void, RunError> populate_buffer_meta(Heap& heap, OpenFileRecord& f) {
  if (!f.buffer)
    return std::unexpected(RunError::internal("populate_buffer_meta: buffer must be loaded"));
  // Once computed, the metadata is kept: the readers update its offset, and measuring again would
  // cost a pass over the text.
  if (f.buffer_meta) return {};
  const HeapData& d = heap.get(*f.buffer);
  BufferMeta meta;
  if (const auto* s = std::get_if<StrData>(&d); s != nullptr && !f.mode.binary) {
    meta.length = count_chars(s->text);
    // The position may be nonzero before the buffer is loaded. Position 2 in "aéb" gives length 3
    // and byte offset 3.
    meta.byte_offset = advance_chars(s->text, 0, std::min(f.position, meta.length));
  } else if (const auto* b = std::get_if<BytesData>(&d); b != nullptr && f.mode.binary) {
    meta.length = b->bytes.size();
    meta.byte_offset = std::min<uint64_t>(f.position, meta.length);
  } else {
    // A str buffer needs a text file and a bytes buffer a binary one; with a mismatch the offsets
    // would count the wrong unit.
    return std::unexpected(
        RunError::internal("populate_buffer_meta: buffer type does not match file mode"));
  }
  f.buffer_meta = meta;
  return {};
}

std::expected<Value, RunError> compute_slice(Heap& heap, OpenFileRecord& f,
                                             const ReadRequest& request) {
  if (!f.buffer) return std::unexpected(RunError::internal("compute_slice: buffer must be loaded"));
  if (!f.buffer_meta) {
    return std::unexpected(RunError::internal("compute_slice: buffer_meta must be loaded"));
  }
  BufferMeta& meta = *f.buffer_meta;
  auto v =
      f.mode.binary ? slice_binary(heap, f, meta, request) : slice_text(heap, f, meta, request);
  // Set after the reader has run, on failure too: the size is now the loaded length, in characters
  // for text and bytes for binary.
  f.size = meta.length;
  return v;
}

std::expected<int64_t, RunError> compute_seek_target(int64_t offset, int64_t whence,
                                                     uint64_t position, uint64_t length) {
  int64_t base = 0;
  if (whence == 0) {
    base = 0;
  } else if (whence == 1 || whence == 2) {
    // Whence 1 counts from the position, 2 from the end: with length 10, offset -3 gives 7 and
    // offset 5 gives 15, which is allowed. Offset -11 gives -1 and is refused below.
    uint64_t from = whence == 1 ? position : length;
    if (from > kMaxSigned) return std::unexpected(overflow());
    base = static_cast<int64_t>(from);
  } else {
    return std::unexpected(
        RunError::exc(ExcType::ValueError, fmt::format("whence value {} unsupported", whence)));
  }
  int64_t target = 0;
  // Base and offset can each be valid while their sum is not, so the addition itself is checked.
  if (__builtin_add_overflow(base, offset, &target)) return std::unexpected(overflow());
  if (target < 0)
    return std::unexpected(RunError::exc(ExcType::OSError, "[Errno 22] Invalid argument"));
  return target;
}

}  // namespace qor::interp
