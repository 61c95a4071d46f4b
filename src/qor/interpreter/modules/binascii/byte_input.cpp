/*
 * Gives the codecs one way to read arguments and build results. A value is first probed for its
 * storage, interned or on the heap, and the input functions turn a failed probe into the TypeError
 * wording their caller needs. Successful conversions return views into the argument, so the caller
 * must keep that value alive while it reads. Results go the other way, from a finished vector into
 * a heap object.
 */
#include "qor/interpreter/modules/binascii/byte_input.hpp"

#include <fmt/format.h>

#include <cstring>
#include <new>

#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/operators/numeric.hpp"

namespace qor::interp {

namespace {

// True when no byte has its high bit set; eight bytes at a time, the tail byte by byte.
bool all_ascii(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // memcpy reads the word without any alignment demand, and byte order is irrelevant since the
    // mask tests the same bit in every byte. A text of 11 bytes takes one word and three tail
    // steps.
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) & 0x80) return false;
  }
  return true;
}

}  // namespace

std::optional<ByteView> value_bytes_view(const Value& v, const Heap& heap, const Interns& interns) {
  // The kind is tested before the id or reference is taken out, and get_if yields null for a heap
  // object of another type, so a mismatch ends in an empty result instead of an error.
  if (v.is(ValueKind::InternBytes)) return interns.get_bytes(v.as_bytes_id());
  if (!v.is_ref()) return std::nullopt;
  if (const auto* b = std::get_if<BytesData>(&heap.get(v.as_ref()))) return ByteView(b->bytes);
  return std::nullopt;
}

std::optional<std::string_view> value_str_view(const Value& v, const Heap& heap,
                                               const Interns& interns) {
  if (v.is(ValueKind::InternString)) return interns.get_str(v.as_string_id());
  if (!v.is_ref()) return std::nullopt;
  if (const auto* s = std::get_if<StrData>(&heap.get(v.as_ref()))) return std::string_view(s->text);
  return std::nullopt;
}

std::string rejected_type_text(const Value& v, const Heap& heap, const Interns& interns) {
  return v.type_name(heap, interns);
}

std::expected<ByteView, RunError> encode_input_bytes(const Value& v, std::string_view prefix,
                                                     const Heap& heap, const Interns& interns) {
  // A str is refused here even when it is pure ASCII; only the decoders accept text.
  if (auto view = value_bytes_view(v, heap, interns)) return *view;
  return std::unexpected(
      RunError::exc(ExcType::TypeError, fmt::format("{}a bytes-like object is required, not '{}'",
                                                    prefix, rejected_type_text(v, heap, interns))));
}

std::expected<ByteView, RunError> decode_input_bytes(const Value& v, std::string_view expected,
                                                     const Heap& heap, const Interns& interns) {
  // The ASCII rule makes each character exactly one byte, so the text can be viewed as bytes in
  // place. Bytes arguments skip that test, and high bytes in them are left for the decoder to skip
  // or reject.
  if (auto text = value_str_view(v, heap, interns)) {
    if (!all_ascii(*text)) {
      return std::unexpected(RunError::exc(ExcType::ValueError,
                                           "string argument should contain only ASCII characters"));
    }
    return ByteView(reinterpret_cast<const uint8_t*>(text->data()), text->size());
  }
  if (auto view = value_bytes_view(v, heap, interns)) return *view;
  return std::unexpected(
      RunError::exc(ExcType::TypeError, fmt::format("argument should be {}, not '{}'", expected,
                                                    rejected_type_text(v, heap, interns))));
}

std::expected<ByteView, RunError> encodebytes_input(const Value& v, const Heap& heap,
                                                    const Interns& interns) {
  if (auto view = value_bytes_view(v, heap, interns)) return *view;
  return std::unexpected(RunError::exc(
      ExcType::TypeError,
      fmt::format("expected bytes-like object, not {}", rejected_type_text(v, heap, interns))));
}

// Meant to be called before the output vector is reserved, so that an oversized result is refused
// before memory is taken for it.
std::expected<void, RunError> check_output_size(const Heap& heap, std::size_t n) {
  return check_result_bytes(heap, n);
}

std::expected<Value, RunError> new_bytes_value(Heap& heap, std::vector<uint8_t> bytes) {
  auto id = heap.alloc(HeapData{BytesData{std::move(bytes), 0}});
  // An allocation the heap refuses is converted to a run error and returned like any other
  // failure.
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

RunError binascii_error(std::string message) {
  return RunError::exc(ExcType::BinasciiError, std::move(message));
}

}  // namespace qor::interp
