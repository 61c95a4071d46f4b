// Encoding UTF-8 text to bytes: UTF-8, UTF-16 and UTF-32 (never failing: a str holds no lone
// surrogate), ASCII and Latin-1 (with the error handlers).
//
// The UTF encoders count first and allocate the exact size once. ASCII and Latin-1 copy a text
// that is all ASCII; otherwise they write into a buffer reserved at the text's byte length,
// which only the replacement texts can outgrow. Positions in UnicodeEncodeError are character
// indices into the text.

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "qor/fault.hpp"
#include "qor/interpreter/builtins/codecs/bounded_output.hpp"
#include "qor/interpreter/builtins/codecs/codecs.hpp"
#include "qor/interpreter/core/exception_builders.hpp"
#include "qor/interpreter/unicode/unicode.hpp"

namespace qor::interp {

namespace {

using codec_detail::BoundedOutput;
using Output = BoundedOutput<std::vector<uint8_t>>;

bool all_ascii(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size(), i = 0;
  uint64_t acc = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  for (; i < n; ++i) acc |= static_cast<uint8_t>(p[i]);
  return (acc & 0x8080808080808080ull) == 0;
}

// The character of valid UTF-8 text at byte `i`; `i` moves past it.
char32_t next_char(std::string_view s, std::size_t& i) {
  auto b = static_cast<uint8_t>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  std::size_t len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (len > s.size() - i) throw InternalFault("a str's text ends inside a character");
  char32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

std::size_t checked_size(std::size_t units, std::size_t width, std::size_t mark) {
  std::size_t r = 0;
  if (__builtin_mul_overflow(units, width, &r) || __builtin_add_overflow(r, mark, &r)) {
    return SIZE_MAX;
  }
  return r;
}

template <std::size_t Width, bool Big>
void put_unit(uint8_t* out, uint32_t v) {
  for (std::size_t k = 0; k < Width; ++k) {
    std::size_t shift = 8 * (Big ? Width - 1 - k : k);
    out[k] = static_cast<uint8_t>(v >> shift);
  }
}

// Sixteen ASCII bytes at `s` widened to sixteen units at `w` (16 * Width bytes).
template <std::size_t Width, bool Big>
void widen16(const uint8_t* s, uint8_t* w) {
#if defined(__SSE2__)
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  __m128i z = _mm_setzero_si128();
  __m128i lo = Big ? _mm_unpacklo_epi8(z, x) : _mm_unpacklo_epi8(x, z);
  __m128i hi = Big ? _mm_unpackhi_epi8(z, x) : _mm_unpackhi_epi8(x, z);
  if constexpr (Width == 2) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 16), hi);
  } else {
    // Big endian: each unit 0 0 0 b; little endian: b 0 0 0.
    __m128i parts[4] = {Big ? _mm_unpacklo_epi16(z, lo) : _mm_unpacklo_epi16(lo, z),
                        Big ? _mm_unpackhi_epi16(z, lo) : _mm_unpackhi_epi16(lo, z),
                        Big ? _mm_unpacklo_epi16(z, hi) : _mm_unpacklo_epi16(hi, z),
                        Big ? _mm_unpackhi_epi16(z, hi) : _mm_unpackhi_epi16(hi, z)};
    for (std::size_t k = 0; k < 4; ++k) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 16 * k), parts[k]);
    }
  }
#else
  for (std::size_t k = 0; k < 16; ++k) put_unit<Width, Big>(w + k * Width, s[k]);
#endif
}

// The top bits of sixteen bytes, one bit a byte (bit k for byte k): the bytes that are not ASCII.
inline uint32_t high_bits16(const uint8_t* s) {
#if defined(__SSE2__)
  return static_cast<uint32_t>(
      _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s))));
#else
  uint32_t m = 0;
  for (std::size_t k = 0; k < 16; ++k) m |= static_cast<uint32_t>(s[k] >> 7) << k;
  return m;
#endif
}

// UTF-16 (width 2) or UTF-32 (width 4) in one byte order, at `w`, which has room for `room`
// bytes; the bytes written. ASCII goes sixteen bytes at a time; a block with a non-ASCII byte
// still writes its ASCII prefix whole while sixteen units of room remain, and the bytes past the
// prefix are written over by what follows.
template <std::size_t Width, bool Big>
std::size_t write_utf_wide(std::string_view text, bool mark, uint8_t* w, std::size_t room) {
  uint8_t* const start = w;
  uint8_t* const out_end = w + room;
  if (mark) {
    put_unit<Width, Big>(w, 0xFEFF);
    w += Width;
  }
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    if (n - i >= 16) {
      uint32_t high = high_bits16(s + i);
      if (high == 0) {
        widen16<Width, Big>(s + i, w);
        w += 16 * Width;
        i += 16;
        continue;
      }
      auto ascii = static_cast<std::size_t>(std::countr_zero(high));
      if (static_cast<std::size_t>(out_end - w) >= 16 * Width) {
        widen16<Width, Big>(s + i, w);
        w += ascii * Width;
        i += ascii;
      }
    }
    uint8_t b = s[i];
    if (b < 0x80) {
      put_unit<Width, Big>(w, b);
      w += Width;
      ++i;
      continue;
    }
    char32_t cp;
    if (b < 0xE0) {
      cp = (char32_t{b & 0x1Fu} << 6) | (s[i + 1] & 0x3F);
      i += 2;
    } else if (b < 0xF0) {
      cp = (char32_t{b & 0x0Fu} << 12) | (char32_t{s[i + 1] & 0x3Fu} << 6) | (s[i + 2] & 0x3F);
      i += 3;
    } else {
      cp = (char32_t{b & 0x07u} << 18) | (char32_t{s[i + 1] & 0x3Fu} << 12) |
           (char32_t{s[i + 2] & 0x3Fu} << 6) | (s[i + 3] & 0x3F);
      i += 4;
    }
    if (Width == 2 && cp >= 0x10000) {
      put_unit<2, Big>(w, 0xD800 + ((cp - 0x10000) >> 10));
      put_unit<2, Big>(w + 2, 0xDC00 + (cp & 0x3FF));
      w += 4;
    } else {
      put_unit<Width, Big>(w, cp);
      w += Width;
    }
  }
  return static_cast<std::size_t>(w - start);
}

// The number of bytes of a word whose top bit is set in `marks` (no other bit set).
std::size_t marked_bytes(uint64_t marks) {
  return static_cast<std::size_t>(((marks >> 7) * 0x0101010101010101ull) >> 56);
}

// The units of valid UTF-8 text in UTF-16 (width 2) or UTF-32: its characters, which are the
// bytes that are not continuation bytes (0x80..0xBF), and with UTF-16 one more for each
// character from U+10000 up (the lead bytes from 0xF0).
std::size_t wide_units(std::string_view text, std::size_t width) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  std::size_t n = text.size(), i = 0, cont = 0, astral = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time, compared as signed bytes: a continuation byte is below -64 and a
  // lead byte from 0xF0 is from -16 to -1. Each lane counts down by one per match, for at most
  // 255 blocks before the lanes are added up.
  const __m128i below = _mm_set1_epi8(-64), above = _mm_set1_epi8(-17), zero = _mm_setzero_si128();
  auto lane_sum = [&](__m128i acc) {
    __m128i sums = _mm_sad_epu8(_mm_sub_epi8(zero, acc), zero);
    return static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
           static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  };
  while (n - i >= 16) {
    __m128i c = zero, a = zero;
    std::size_t blocks = std::min<std::size_t>((n - i) / 16, 255);
    for (std::size_t k = 0; k < blocks; ++k, i += 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      c = _mm_add_epi8(c, _mm_cmplt_epi8(x, below));
      a = _mm_add_epi8(a, _mm_and_si128(_mm_cmpgt_epi8(x, above), _mm_cmplt_epi8(x, zero)));
    }
    cont += lane_sum(c);
    astral += lane_sum(a);
  }
#endif
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    cont += marked_bytes(w & ~(w << 1) & kHigh);
    astral += marked_bytes(w & (w << 1) & (w << 2) & (w << 3) & kHigh);
  }
  for (; i < n; ++i) {
    cont += (p[i] & 0xC0) == 0x80;
    astral += p[i] >= 0xF0;
  }
  return n - cont + (width == 2 ? astral : 0);
}

// The text converts a slice at a time into a small block that is then appended, so the output
// is written once (a buffer grown to its size up front would be zero-filled first).
template <std::size_t Width, bool Big>
void append_utf_wide(Output& out, std::string_view text, bool mark) {
  constexpr std::size_t kSlice = 2048;  // text bytes a step: at most 4 * kSlice output bytes
  uint8_t block[4 * kSlice + 4 + 16 * Width];
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  std::size_t i = 0, n = text.size();
  do {
    std::size_t end = std::min(n, i + kSlice);
    while (end < n && (s[end] & 0xC0) == 0x80) --end;  // cut before a character
    std::size_t written =
        write_utf_wide<Width, Big>(text.substr(i, end - i), mark && i == 0, block, sizeof(block));
    out.append(block, written);
    i = end;
  } while (i < n);
}

std::expected<std::vector<uint8_t>, RunError> encode_utf_wide(std::string_view text,
                                                              std::size_t width, ByteOrder order,
                                                              const ResourceTracker& tracker) {
  std::size_t units = wide_units(text, width);
  bool mark = order == ByteOrder::Bom;
  std::size_t size = checked_size(units, width, mark ? width : 0);
  Output out(tracker);
  QOR_TRY(out.reserve_exact(size));
  bool big = order == ByteOrder::Big;
  if (width == 2) {
    big ? append_utf_wide<2, true>(out, text, mark) : append_utf_wide<2, false>(out, text, mark);
  } else {
    big ? append_utf_wide<4, true>(out, text, mark) : append_utf_wide<4, false>(out, text, mark);
  }
  if (out.size() != size) throw InternalFault("a wide encoding wrote other than its counted size");
  return std::move(out).take();
}

std::string char_escape(char32_t cp) {
  if (cp < 0x100) return fmt::format("\\x{:02x}", static_cast<uint32_t>(cp));
  if (cp < 0x10000) return fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
  return fmt::format("\\U{:08x}", static_cast<uint32_t>(cp));
}

// UnicodeEncodeError for the character at index `index` (byte `at`) and the run of characters
// after it that the codec cannot encode either.
RunError unicode_encode_error(std::string_view label, char32_t limit, std::string_view text,
                              std::size_t at, std::size_t index, char32_t first) {
  std::size_t end = index + 1;
  std::size_t i = at;
  next_char(text, i);
  while (i < text.size()) {
    std::size_t j = i;
    if (next_char(text, j) < limit) break;
    i = j;
    ++end;
  }
  std::string reason = fmt::format("ordinal not in range({})", static_cast<uint32_t>(limit));
  std::string msg = end - index == 1
                        ? fmt::format("'{}' codec can't encode character '{}' in position {}: {}",
                                      label, char_escape(first), index, reason)
                        : fmt::format("'{}' codec can't encode characters in position {}-{}: {}",
                                      label, index, end - 1, reason);
  RunError e = RunError::exc(ExcType::UnicodeEncodeError, std::move(msg));
  e.raise().exc.data = make_unicode_encode_error(label, text, index, end, reason);
  return e;
}

// ASCII (limit 0x80) or Latin-1 (limit 0x100).
std::expected<std::vector<uint8_t>, RunError> encode_narrow(std::string_view text,
                                                            std::string_view label, char32_t limit,
                                                            std::string_view errors,
                                                            const ResourceTracker& tracker) {
  Output out(tracker);
  QOR_TRY(out.reserve_exact(text.size()));
  if (all_ascii(text)) {
    out.append(text.data(), text.size());
    return std::move(out).take();
  }
  LazyErrorHandler handler(errors);
  std::size_t index = 0;
  for (std::size_t i = 0; i < text.size(); ++index) {
    std::size_t at = i;
    char32_t cp = next_char(text, i);
    if (cp < limit) {
      QOR_TRY(out.ensure(1));
      out.put(static_cast<uint8_t>(cp));
      continue;
    }
    std::string owned;
    std::string_view repl;
    switch (QOR_TRY(handler.resolve())) {
      case ErrorHandler::Ignore:
        continue;
      case ErrorHandler::Replace:
        repl = "?";
        break;
      case ErrorHandler::BackslashReplace:
        owned = char_escape(cp);
        break;
      case ErrorHandler::XmlCharRefReplace:
        owned = fmt::format("&#{};", static_cast<uint32_t>(cp));
        break;
      case ErrorHandler::NameReplace:
        if (auto name = unicode::name_of(cp)) {
          owned = fmt::format("\\N{{{}}}", *name);
        } else {
          owned = char_escape(cp);
        }
        break;
      case ErrorHandler::Strict:
      case ErrorHandler::SurrogateEscape:
      case ErrorHandler::SurrogatePass:
        return std::unexpected(unicode_encode_error(label, limit, text, at, index, cp));
    }
    if (repl.empty()) repl = owned;
    QOR_TRY(out.ensure(repl.size()));
    out.append(repl.data(), repl.size());
  }
  return std::move(out).take();
}

}  // namespace

std::expected<std::vector<uint8_t>, RunError> str_encode(Codec codec, std::string_view text,
                                                         std::string_view errors,
                                                         const ResourceTracker& tracker) {
  switch (codec.kind) {
    case CodecKind::Utf8: {
      Output out(tracker);
      QOR_TRY(out.reserve_exact(text.size()));
      out.append(text.data(), text.size());
      return std::move(out).take();
    }
    case CodecKind::Ascii:
      return encode_narrow(text, "ascii", 0x80, errors, tracker);
    case CodecKind::Latin1:
      return encode_narrow(text, "latin-1", 0x100, errors, tracker);
    case CodecKind::Utf16:
      return encode_utf_wide(text, 2, codec.order, tracker);
    case CodecKind::Utf32:
      return encode_utf_wide(text, 4, codec.order, tracker);
    case CodecKind::Unknown:
      break;
  }
  throw InternalFault("str_encode with an unknown codec");
}

}  // namespace qor::interp
