#pragma once
// The output buffer of the codecs. Its invariant: every byte of capacity was checked before it
// was allocated. An exact size is checked once (`reserve_exact`); a buffer that must grow
// doubles (at least to the size needed), and each step is checked with the old and the new
// buffer both counted, since both are live while the bytes move. A step is refused when the new
// capacity alone exceeds the max memory, or when the live heap plus the bytes in flight exceeds
// the max memory (the absolute cap when none is set): the run's MemoryError, never an allocator
// failure.
//
// Writes (`put`, `append`) follow an `ensure` for at least their size.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/heap/resource.hpp"

namespace qor::interp::codec_detail {

// The check of one allocation of `capacity` bytes while `in_flight` bytes are unpublished.
std::expected<void, RunError> check_output(const ResourceTracker& tracker, std::size_t capacity,
                                           std::size_t in_flight);

template <class Buffer>  // std::string or std::vector<uint8_t>
class BoundedOutput {
 public:
  explicit BoundedOutput(const ResourceTracker& tracker) : tracker_(&tracker) {}

  std::expected<void, RunError> reserve_exact(std::size_t capacity) {
    if (capacity <= buf_.size()) return {};
    if (auto ok = check_output(*tracker_, capacity, capacity + buf_.size()); !ok) return ok;
    buf_.resize(capacity);
    return {};
  }
  // Room for `add` more bytes.
  std::expected<void, RunError> ensure(std::size_t add) {
    if (add <= buf_.size() - len_) [[likely]]
      return {};
    return grow(add);
  }
  void put(uint8_t b) { buf_[len_++] = static_cast<typename Buffer::value_type>(b); }
  void append(const void* p, std::size_t n) {
    if (n == 0) return;
    std::memcpy(buf_.data() + len_, p, n);
    len_ += n;
  }
  // Appends `cp` (at most U+10FFFF) as UTF-8: up to four bytes.
  void put_utf8(char32_t cp) {
    if (cp < 0x80) {
      put(static_cast<uint8_t>(cp));
    } else if (cp < 0x800) {
      put(static_cast<uint8_t>(0xC0 | (cp >> 6)));
      put(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      put(static_cast<uint8_t>(0xE0 | (cp >> 12)));
      put(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
      put(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
    } else {
      put(static_cast<uint8_t>(0xF0 | (cp >> 18)));
      put(static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F)));
      put(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
      put(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
    }
  }
  // Direct writes of `n` bytes, after an `ensure` for them: where they go, then `advance`.
  uint8_t* tail() { return reinterpret_cast<uint8_t*>(buf_.data()) + len_; }
  void advance(std::size_t n) { len_ += n; }
  std::size_t size() const { return len_; }
  // The written bytes; the buffer keeps its capacity.
  Buffer take() && {
    buf_.resize(len_);
    return std::move(buf_);
  }

 private:
  std::expected<void, RunError> grow(std::size_t add) {
    std::size_t needed = 0, doubled = 0;
    if (__builtin_add_overflow(len_, add, &needed)) needed = SIZE_MAX;
    if (__builtin_mul_overflow(buf_.size(), std::size_t{2}, &doubled)) doubled = SIZE_MAX;
    std::size_t capacity = std::max(needed, doubled);
    std::size_t in_flight = 0;
    if (__builtin_add_overflow(capacity, buf_.size(), &in_flight)) in_flight = SIZE_MAX;
    if (auto ok = check_output(*tracker_, capacity, in_flight); !ok) return ok;
    buf_.resize(capacity);
    return {};
  }

  const ResourceTracker* tracker_;
  Buffer buf_;
  std::size_t len_ = 0;
};

}  // namespace qor::interp::codec_detail
