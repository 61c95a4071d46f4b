#pragma once
// The content of a bytes value. Up to `kInline` bytes live inside the object itself, so a short
// bytes (most pieces of a split, most keys) costs no allocation of its own; a longer content is
// one vector, adopted without a copy when it arrives as a vector (codec results, file reads).
//
// The 32 bytes of the object are raw storage: in the inline form bytes 0..30 hold the content
// and byte 31 its length; in the long form a vector is constructed at the start of the storage
// and byte 31 holds `kLong`. The vector never reaches byte 31.

#include <algorithm>
#include <compare>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <new>
#include <ranges>
#include <span>
#include <vector>

namespace qor::interp {

class ByteString {
 public:
  using value_type = uint8_t;
  using size_type = std::size_t;
  using iterator = uint8_t*;
  using const_iterator = const uint8_t*;

  static constexpr std::size_t kInline = 31;

  ByteString() noexcept { raw_[kTag] = 0; }
  explicit ByteString(std::span<const uint8_t> content) { init(content.data(), content.size()); }
  ByteString(const uint8_t* data, std::size_t size) { init(data, size); }
  // Adopts the vector's buffer when the content is too long to be inline (no copy).
  ByteString(std::vector<uint8_t>&& v) noexcept {  // NOLINT: implicit, a vector is a content
    if (v.size() <= kInline) {
      set_inline(v.data(), v.size());
    } else {
      new (raw_) std::vector<uint8_t>(std::move(v));
      raw_[kTag] = kLong;
    }
  }
  ByteString(const ByteString& other) { init(other.data(), other.size()); }
  ByteString(ByteString&& other) noexcept { take(other); }
  ByteString& operator=(const ByteString& other) {
    if (this != &other) {
      ByteString copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  ByteString& operator=(ByteString&& other) noexcept {
    if (this != &other) {
      destroy();
      take(other);
    }
    return *this;
  }
  ~ByteString() { destroy(); }

  bool is_inline() const { return raw_[kTag] != kLong; }
  std::size_t size() const { return is_inline() ? raw_[kTag] : vec().size(); }
  bool empty() const { return size() == 0; }
  std::size_t capacity() const { return is_inline() ? kInline : vec().capacity(); }
  // The bytes allocated outside the object (what the heap charges beyond the entry).
  std::size_t owned_bytes() const { return is_inline() ? 0 : vec().capacity(); }

  const uint8_t* data() const { return is_inline() ? raw_ : vec().data(); }
  uint8_t* data() { return is_inline() ? raw_ : vec().data(); }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size(); }
  uint8_t* begin() { return data(); }
  uint8_t* end() { return data() + size(); }
  const uint8_t& operator[](std::size_t i) const { return data()[i]; }
  uint8_t& operator[](std::size_t i) { return data()[i]; }

  // Room for `n` bytes without another allocation.
  void reserve(std::size_t n) {
    if (n > capacity()) grow(n);
  }
  void push_back(uint8_t b) {
    if (is_inline() && raw_[kTag] < kInline) {
      std::size_t n = raw_[kTag];
      raw_[n] = b;
      raw_[kTag] = static_cast<uint8_t>(n + 1);
      return;
    }
    if (is_inline()) grow(2 * kInline);
    vec().push_back(b);
  }

  std::vector<uint8_t> to_vector() const { return std::vector<uint8_t>(begin(), end()); }

  friend bool operator==(const ByteString& a, const ByteString& b) {
    return equal(a.data(), a.size(), b.data(), b.size());
  }
  friend std::strong_ordering operator<=>(const ByteString& a, const ByteString& b) {
    return compare(a.data(), a.size(), b.data(), b.size());
  }
  // Against any other contiguous byte range (a vector, a span).
  template <class R>
    requires(!std::same_as<std::remove_cvref_t<R>, ByteString> &&
             std::ranges::contiguous_range<const R&> && std::ranges::sized_range<const R&> &&
             std::same_as<std::ranges::range_value_t<const R&>, uint8_t>)
  friend bool operator==(const ByteString& a, const R& b) {
    return equal(a.data(), a.size(), std::ranges::data(b), std::ranges::size(b));
  }

 private:
  static constexpr std::size_t kTag = 31;
  static constexpr uint8_t kLong = 0xFF;
  static_assert(sizeof(std::vector<uint8_t>) <= kTag);

  std::vector<uint8_t>& vec() { return *std::launder(reinterpret_cast<std::vector<uint8_t>*>(raw_)); }
  const std::vector<uint8_t>& vec() const {
    return *std::launder(reinterpret_cast<const std::vector<uint8_t>*>(raw_));
  }

  void set_inline(const uint8_t* p, std::size_t n) {
    if (n != 0) std::memcpy(raw_, p, n);
    raw_[kTag] = static_cast<uint8_t>(n);
  }
  void init(const uint8_t* p, std::size_t n) {
    if (n <= kInline) {
      set_inline(p, n);
    } else {
      new (raw_) std::vector<uint8_t>(p, p + n);
      raw_[kTag] = kLong;
    }
  }
  // Moves `other`'s content here (this holds nothing) and leaves `other` empty and inline.
  void take(ByteString& other) noexcept {
    if (other.is_inline()) {
      std::memcpy(raw_, other.raw_, sizeof raw_);
    } else {
      new (raw_) std::vector<uint8_t>(std::move(other.vec()));
      raw_[kTag] = kLong;
      other.vec().~vector();
    }
    other.raw_[kTag] = 0;
  }
  void destroy() noexcept {
    if (!is_inline()) vec().~vector();
  }
  // Turns the inline form into the long form with room for `n` bytes (or grows the vector).
  void grow(std::size_t n) {
    if (!is_inline()) {
      vec().reserve(n);
      return;
    }
    std::vector<uint8_t> v;
    v.reserve(n);
    v.assign(raw_, raw_ + raw_[kTag]);
    new (raw_) std::vector<uint8_t>(std::move(v));
    raw_[kTag] = kLong;
  }
  static bool equal(const uint8_t* a, std::size_t an, const uint8_t* b, std::size_t bn) {
    return an == bn && (an == 0 || std::memcmp(a, b, an) == 0);
  }
  static std::strong_ordering compare(const uint8_t* a, std::size_t an, const uint8_t* b,
                                      std::size_t bn) {
    std::size_t n = std::min(an, bn);
    int c = n == 0 ? 0 : std::memcmp(a, b, n);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    return an <=> bn;
  }

  alignas(std::vector<uint8_t>) uint8_t raw_[32];
};

}  // namespace qor::interp
