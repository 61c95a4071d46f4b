#pragma once
// The output buffer of the codecs. Its invariant: every byte of capacity was checked before it
// was allocated. An exact size is checked once (`reserve_exact`); a buffer that must grow
// doubles (at least to the size needed), and each step is checked with the old and the new
// buffer both counted, since both are live while the bytes move. A step is refused when the new
// capacity alone exceeds the max memory, or when the live heap plus the bytes in flight exceeds
// the max memory (the absolute cap when none is set): the run's MemoryError, never an allocator
// failure.
//
// Every write follows an `ensure` (or `reserve_exact`) that covers it, so no write reallocates.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <type_traits>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/heap/resource.hpp"

namespace qor::interp::codec_detail {

// The check of one allocation of `capacity` bytes while `in_flight` bytes are unpublished.
std::expected<void, RunError> check_output(const ResourceTracker& tracker, std::size_t capacity,
                                           std::size_t in_flight);

template <class Buffer>  // std::string or std::vector<uint8_t>
class BoundedOutput {
 public:
  using Unit = typename Buffer::value_type;

  explicit BoundedOutput(const ResourceTracker& tracker) : tracker_(&tracker) {}

  std::expected<void, RunError> reserve_exact(std::size_t capacity) {
    if (capacity <= cap_) return {};
    if (auto ok = check_output(*tracker_, capacity, capacity + cap_); !ok) return ok;
    buf_.reserve(capacity);
    cap_ = capacity;
    return {};
  }
  // Room for `add` more bytes.
  std::expected<void, RunError> ensure(std::size_t add) {
    if (add <= cap_ - buf_.size()) [[likely]]
      return {};
    return grow(add);
  }
  void put(uint8_t b) { buf_.push_back(static_cast<Unit>(b)); }
  void append(const void* p, std::size_t n) {
    const auto* u = static_cast<const Unit*>(p);
    buf_.insert(buf_.end(), u, u + n);
  }
  // Up to `most` bytes written by `fill(Unit* dst)`, which returns how many it wrote.
  template <class Fill>
  void write_at_most(std::size_t most, Fill&& fill) {
    std::size_t len = buf_.size();
    if constexpr (std::is_same_v<Buffer, std::string>) {
      buf_.resize_and_overwrite(len + most,
                                [&](char* p, std::size_t) { return len + fill(p + len); });
    } else {
      buf_.resize(len + most);
      buf_.resize(len + fill(buf_.data() + len));
    }
  }
  // Appends `cp` (at most U+10FFFF) as UTF-8: up to four bytes.
  void put_utf8(char32_t cp) {
    Unit u[4];
    append(u, encode_utf8(cp, u));
  }
  std::size_t size() const { return buf_.size(); }
  Buffer take() && { return std::move(buf_); }

  // Writes `cp` as UTF-8 at `w`; the byte count.
  static std::size_t encode_utf8(char32_t cp, Unit* w) {
    if (cp < 0x80) {
      w[0] = static_cast<Unit>(cp);
      return 1;
    }
    if (cp < 0x800) {
      w[0] = static_cast<Unit>(0xC0 | (cp >> 6));
      w[1] = static_cast<Unit>(0x80 | (cp & 0x3F));
      return 2;
    }
    if (cp < 0x10000) {
      w[0] = static_cast<Unit>(0xE0 | (cp >> 12));
      w[1] = static_cast<Unit>(0x80 | ((cp >> 6) & 0x3F));
      w[2] = static_cast<Unit>(0x80 | (cp & 0x3F));
      return 3;
    }
    w[0] = static_cast<Unit>(0xF0 | (cp >> 18));
    w[1] = static_cast<Unit>(0x80 | ((cp >> 12) & 0x3F));
    w[2] = static_cast<Unit>(0x80 | ((cp >> 6) & 0x3F));
    w[3] = static_cast<Unit>(0x80 | (cp & 0x3F));
    return 4;
  }

 private:
  std::expected<void, RunError> grow(std::size_t add) {
    std::size_t needed = 0, doubled = 0, in_flight = 0;
    if (__builtin_add_overflow(buf_.size(), add, &needed)) needed = SIZE_MAX;
    if (__builtin_mul_overflow(cap_, std::size_t{2}, &doubled)) doubled = SIZE_MAX;
    std::size_t capacity = std::max(needed, doubled);
    if (__builtin_add_overflow(capacity, cap_, &in_flight)) in_flight = SIZE_MAX;
    if (auto ok = check_output(*tracker_, capacity, in_flight); !ok) return ok;
    buf_.reserve(capacity);
    cap_ = capacity;
    return {};
  }

  const ResourceTracker* tracker_;
  Buffer buf_;
  std::size_t cap_ = 0;  // the capacity checked so far; the buffer's own may be larger
};

}  // namespace qor::interp::codec_detail
