#pragma once
// Building the texts of the str and bytes methods under the run's memory limits.
//
// `LimitedStringWriter` is the growable buffer of the results whose size a program controls
// (padding, tab expansion, joining an iterator). Its invariant: every byte of capacity it may
// use was first reserved, and each reservation step was checked; a refused step is recorded,
// nothing more is accepted, and the recorded error surfaces when the text becomes a value.
// Reservation doubles, so the step that is checked is the growth itself: with a max memory it
// must not exceed that maximum; without one the live heap plus the step must stay under the
// absolute cap, so no program can drive the process allocator to failure.
//
// `GrowthReservation` is that rule alone, for buffers of other kinds (the bytes methods).

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"
#include "qor/interpreter/heap/resource.hpp"

namespace qor::interp {

class Heap;

// a + b and a * b, saturating at the largest size.
inline std::size_t sat_add(std::size_t a, std::size_t b) {
  std::size_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? SIZE_MAX : r;
}
inline std::size_t sat_mul(std::size_t a, std::size_t b) {
  std::size_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? SIZE_MAX : r;
}

// The reservation rule of a growing buffer (see the file comment).
class GrowthReservation {
 public:
  explicit GrowthReservation(const ResourceTracker& tracker) : tracker_(&tracker) {}
  // Room for `capacity` bytes at once, or the memory error without reserving anything.
  std::expected<void, ResourceError> reserve_exact(std::size_t capacity);
  // Room for `add` more bytes past `length`: nothing when already reserved, else one doubling
  // step (at least to the needed size), checked before it is taken.
  std::expected<void, ResourceError> reserve(std::size_t length, std::size_t add);
  std::size_t reserved() const { return reserved_; }

 private:
  std::expected<void, ResourceError> check_step(std::size_t step) const;
  const ResourceTracker* tracker_;
  std::size_t reserved_ = 0;
};

class LimitedStringWriter {
 public:
  // An empty writer with nothing reserved.
  explicit LimitedStringWriter(const ResourceTracker& tracker) : reservation_(tracker) {}
  // A writer whose whole result size is reserved (and allocated) up front; the memory error
  // when that size is refused, before anything is allocated.
  static std::expected<LimitedStringWriter, ResourceError> with_capacity(
      std::size_t capacity, const ResourceTracker& tracker);

  std::expected<void, ResourceError> append_str(std::string_view text);
  std::expected<void, ResourceError> push_char(char32_t cp);
  // `count` copies of one character, reserved as one step.
  std::expected<void, ResourceError> push_repeated(char32_t cp, std::size_t count);

  // The text sink: false (nothing written) once an error is recorded or when the reservation
  // is refused, which is then recorded.
  bool write_str(std::string_view text);
  bool write_char(char32_t cp);
  template <typename... Args>
  bool write_fmt(fmt::format_string<Args...> f, Args&&... args) {
    if (error_) return false;
    return write_str(fmt::format(f, std::forward<Args>(args)...));
  }

  const std::optional<ResourceError>& error() const { return error_; }
  std::size_t size() const { return text_.size(); }
  std::size_t reserved() const { return reservation_.reserved(); }
  std::string_view text() const { return text_; }

  // The str value of the text, or the run's uncatchable MemoryError for a recorded refusal.
  std::expected<Value, RunError> into_str_value(Heap& heap) &&;

 private:
  std::expected<void, ResourceError> record(std::expected<void, ResourceError> r);
  GrowthReservation reservation_;
  std::string text_;
  std::optional<ResourceError> error_;
};

// A finished text as a str value: "" is the static empty string, one byte its one-character id,
// anything longer a new heap str that takes the buffer.
std::expected<Value, RunError> string_to_str_value(std::string&& text, Heap& heap);

// ValueError "empty separator".
RunError empty_separator_error();

// The size check of replace (str and bytes) before any work: the largest result the call can
// produce, from the haystack length and the lengths of old and new; refused above 100,000 bytes
// when over the max memory, and always when over the absolute cap.
std::expected<void, RunError> replace_result_size(std::size_t haystack, std::size_t old_len,
                                                  std::size_t new_len, int64_t count,
                                                  const ResourceTracker& tracker);

}  // namespace qor::interp
