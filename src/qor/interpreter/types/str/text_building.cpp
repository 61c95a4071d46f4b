/*
 * Builds texts whose size a running program can influence, checking each growth step before memory
 * is taken. An append first asks the reservation for room, then grows the string to the reserved
 * size, and only then copies bytes. A refusal stays in the writer, which turns down later appends
 * and yields the error when it is converted into a value. Free functions beside it turn a finished
 * string into a value and bound the size of a replacement before it is made.
 */
#include "qor/interpreter/types/str/text_building.hpp"

#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/unicode/unicode.hpp"

namespace qor::interp {

std::expected<void, ResourceError> GrowthReservation::check_step(std::size_t step) const {
  if (const auto& max = tracker_->limits().max_memory) {
    if (step > *max) return std::unexpected(ResourceError::memory(*max, step));
    return {};
  }
  return tracker_->check_growth(step);
}

std::expected<void, ResourceError> GrowthReservation::reserve_exact(std::size_t capacity) {
  if (capacity > reserved_) {
    if (auto ok = check_step(capacity - reserved_); !ok) return ok;
    reserved_ = capacity;
  }
  return {};
}

std::expected<void, ResourceError> GrowthReservation::reserve(std::size_t length, std::size_t add) {
  // Saturation makes an overflowing sum reach the check as a huge step instead of wrapping to a
  // small one.
  std::size_t needed = sat_add(length, add);
  if (needed <= reserved_) return {};
  // With 10 bytes reserved, 8 used and 5 to add, 13 are needed, doubling gives 20 and a step of 10
  // is checked. From zero, doubling gives nothing, so the needed size wins.
  std::size_t grown = std::max(sat_mul(reserved_, 2), needed);
  if (auto ok = check_step(grown - reserved_); !ok) return ok;
  reserved_ = grown;
  return {};
}

std::expected<LimitedStringWriter, ResourceError> LimitedStringWriter::with_capacity(
    std::size_t capacity, const ResourceTracker& tracker) {
  LimitedStringWriter w(tracker);
  if (auto ok = w.reservation_.reserve_exact(capacity); !ok) return std::unexpected(ok.error());
  w.text_.reserve(capacity);
  return w;
}

std::expected<void, ResourceError> LimitedStringWriter::record(
    std::expected<void, ResourceError> r) {
  // Keeps the first error only; the result passes through unchanged so callers can test it in
  // place.
  if (!r && !error_) error_ = r.error();
  return r;
}

std::expected<void, ResourceError> LimitedStringWriter::append_str(std::string_view text) {
  if (error_) return std::unexpected(*error_);
  if (auto ok = record(reservation_.reserve(text_.size(), text.size())); !ok) return ok;
  // Growing straight to the reserved size lets the append fit, so the string never picks a larger
  // capacity of its own.
  if (text_.capacity() < reservation_.reserved()) text_.reserve(reservation_.reserved());
  text_.append(text);
  return {};
}

std::expected<void, ResourceError> LimitedStringWriter::push_char(char32_t cp) {
  if (cp < 0x80) {
    char c = static_cast<char>(cp);
    return append_str(std::string_view(&c, 1));
  }
  std::string utf8;
  unicode::append_utf8(utf8, cp);
  return append_str(utf8);
}

std::expected<void, ResourceError> LimitedStringWriter::push_repeated(char32_t cp,
                                                                      std::size_t count) {
  if (error_) return std::unexpected(*error_);
  std::string unit;
  unicode::append_utf8(unit, cp);
  // The whole product is reserved first: 4 copies of a 3-byte character ask for 12 bytes, so a
  // refusal leaves the text untouched.
  if (auto ok = record(reservation_.reserve(text_.size(), sat_mul(unit.size(), count))); !ok) {
    return ok;
  }
  if (text_.capacity() < reservation_.reserved()) text_.reserve(reservation_.reserved());
  if (unit.size() == 1) {
    text_.append(count, unit[0]);
  } else {
    for (std::size_t i = 0; i < count; ++i) text_.append(unit);
  }
  return {};
}

bool LimitedStringWriter::write_str(std::string_view text) {
  if (error_) return false;
  return append_str(text).has_value();
}

bool LimitedStringWriter::write_char(char32_t cp) {
  if (error_) return false;
  return push_char(cp).has_value();
}

std::expected<Value, RunError> LimitedStringWriter::into_str_value(Heap& heap) && {
  if (error_) {
    // Swapping with an empty string gives up the partial text's buffer at once; clear() would keep
    // its capacity.
    std::string().swap(text_);
    return std::unexpected(error_->to_run_error());
  }
  return string_to_str_value(std::move(text_), heap);
}

std::expected<Value, RunError> string_to_str_value(std::string&& text, Heap& heap) {
  if (text.empty()) return Value::intern_string(StringId{1000});
  if (text.size() == 1) {
    return Value::intern_string(StringId{static_cast<uint8_t>(text[0])});
  }
  // Doubling can leave much unused room. A text of 100 bytes tolerates a capacity up to 141;
  // beyond that the excess is offered back before the heap takes the buffer.
  if (text.capacity() > text.size() + text.size() / 4 + 16) text.shrink_to_fit();
  auto id = heap.alloc_str(std::move(text));
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

RunError empty_separator_error() { return RunError::exc(ExcType::ValueError, "empty separator"); }

std::expected<void, RunError> replace_result_size(std::size_t haystack, std::size_t old_len,
                                                  std::size_t new_len, int64_t count,
                                                  const ResourceTracker& tracker) {
  std::size_t size = haystack;
  // A shorter replacement cannot lengthen the text, so the haystack length stands as the bound.
  // Otherwise more matches never shrink the result, and the largest possible number is assumed.
  if (new_len >= old_len) {
    // An empty old text can match at both ends and between neighbours: length 3 gives 4 places.
    std::size_t most = old_len == 0 ? sat_add(haystack, 1) : haystack / old_len;
    // A negative count sets no limit.
    std::size_t k =
        count >= 0 && static_cast<uint64_t>(count) < most ? static_cast<std::size_t>(count) : most;
    std::size_t removed = sat_mul(k, old_len);
    // For 10 bytes, old 3, new 5 and no limit, 3 matches remove 9 and add 15, giving 16.
    size = sat_add(removed > haystack ? 0 : haystack - removed, sat_mul(k, new_len));
  }
  if (auto ok = tracker.check_result_size(size); !ok) {
    return std::unexpected(ok.error().to_run_error());
  }
  return {};
}

}  // namespace qor::interp
