// Decoding bytes to UTF-8 text: UTF-8, ASCII, Latin-1, UTF-16 and UTF-32.
//
// Valid input takes one validation pass and one copy (or one conversion loop for the UTF-16 and
// UTF-32 orders). At each bad unit, the byte range a decoder cannot decode, the handler is
// resolved and applied; decoding then continues after the unit unless it ends the input.
// Offsets are byte offsets from the first byte of the input, a byte-order mark included.

#include <fmt/format.h>

#include <cstring>

#include "qor/fault.hpp"
#include "qor/interpreter/builtins/codecs/bounded_output.hpp"
#include "qor/interpreter/builtins/codecs/codecs.hpp"
#include "qor/interpreter/core/exception_builders.hpp"

namespace qor::interp {

namespace {

using codec_detail::BoundedOutput;
using Output = BoundedOutput<std::string>;

// The top bit of each of eight bytes. The pattern reads the same in either byte order, so a word
// loaded with memcpy can be tested without caring how the host orders it.
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// The length of the leading run of bytes below 0x80.
std::size_t ascii_prefix(const uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Some byte of this word is not ASCII. `i` stays at the start of the word and the byte loop
    // below finds which one.
    if (w & kHighBits) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

bool is_cont(uint8_t b) { return (b & 0xC0) == 0x80; }

// The length of the longest prefix of p[0, n) that is well-formed UTF-8 and ends on a character
// boundary.
std::size_t utf8_valid_prefix(const uint8_t* p, std::size_t n) {
  // `i` moves only past whole characters, so every break leaves it on the lead byte of the
  // character that failed or was cut short.
  std::size_t i = 0;
  while (i < n) {
    i += ascii_prefix(p + i, n - i);
    if (i == n) break;
    uint8_t c = p[i];
    std::size_t left = n - i;
    // 0xC0 and 0xC1 are left out because they could only spell code points below 0x80 in two
    // bytes, which is overlong.
    if (c >= 0xC2 && c <= 0xDF) {
      if (left < 2 || !is_cont(p[i + 1])) break;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (left < 3) break;
      // The second byte has a narrower range after two leads: E0 80..9F would be an overlong form
      // of something below U+0800, and ED A0..BF would be a surrogate (U+D800..U+DFFF).
      uint8_t lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      if (p[i + 1] < lo || p[i + 1] > hi || !is_cont(p[i + 2])) break;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (left < 4) break;
      // F0 80..8F would be overlong for a code point below U+10000, and F4 90..BF would pass
      // U+10FFFF.
      uint8_t lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      if (p[i + 1] < lo || p[i + 1] > hi || !is_cont(p[i + 2]) || !is_cont(p[i + 3])) break;
      i += 4;
    } else {
      break;
    }
  }
  return i;
}

// The maximal ill-formed subsequence at the start of b[i, n), which is not a valid character:
// its length and its reason.
struct BadUtf8 {
  // From 1 to 3, never 0, so a decoder that skips the unit always moves forward.
  std::size_t len;
  const char* reason;
};

// Walks the sequence the lead byte promises and stops at the first byte that does not fit, which
// is not part of the unit. E2 82 41 gives length 2, and 41 is then decoded as a character of its
// own. ED A0 80 gives length 1, because A0 is above the 9F allowed after ED; A0 and 80 then follow
// as two more units, each an invalid start byte.
BadUtf8 utf8_bad_unit(std::span<const uint8_t> b, std::size_t i) {
  uint8_t c = b[i];
  std::size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, "invalid start byte"};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // The input ends inside the character, so the unit takes all `k` bytes that are left: E2 82 at
    // the end gives length 2.
    if (i + k >= b.size()) return {k, "unexpected end of data"};
    uint8_t x = b[i + k];
    bool ok = k == 1 ? (x >= lo && x <= hi) : is_cont(x);
    if (!ok) return {k, "invalid continuation byte"};
  }
  // Reached only when this function accepts what utf8_valid_prefix rejected. The lead and
  // second-byte ranges of the two must change together.
  throw InternalFault("a valid UTF-8 sequence was taken for a bad unit");
}

constexpr std::string_view kSurrogateRefusal =
    "the '{}' error handler is not supported by Plumo for decoding: Plumo strings cannot contain "
    "the lone surrogate characters it produces";

// One decoding call: the input, the output, the handler and the label that errors show.
struct Decoder {
  Decoder(std::span<const uint8_t> in, std::string_view errors, const ResourceTracker& tracker)
      : in_(in), handler_(errors), out_(tracker) {}

  // Borrowed, as is the errors text: both must outlive the decoder.
  std::span<const uint8_t> in_;
  LazyErrorHandler handler_;
  Output out_;
  // Set by a decoding function before its first bad unit. decode_latin1 leaves it empty, since it
  // has no bad units to report.
  std::string_view label_;

  // The bad unit [start, end): its handler's output, or the error that ends the call.
  std::expected<void, RunError> bad_unit(std::size_t start, std::size_t end,
                                         std::string_view reason, bool surrogate) {
    ErrorHandler h = QOR_TRY(handler_.resolve());
    switch (h) {
      case ErrorHandler::Ignore:
        return {};
      case ErrorHandler::Replace:
        // The replacement can be longer than the unit it stands for (one bad byte becomes three),
        // so the space reserved from the input size may not be enough.
        QOR_TRY(out_.ensure(3));
        out_.append("\xEF\xBF\xBD", 3);
        return {};
      case ErrorHandler::BackslashReplace: {
        static constexpr char kHex[] = "0123456789abcdef";
        // Each byte of the unit becomes four characters, so a two-byte UTF-16 unit D8 00 is
        // written as \xd8\x00, eight characters.
        QOR_TRY(out_.ensure((end - start) * 4));
        for (std::size_t k = start; k < end; ++k) {
          char esc[4] = {'\\', 'x', kHex[in_[k] >> 4], kHex[in_[k] & 0xF]};
          out_.append(esc, 4);
        }
        return {};
      }
      case ErrorHandler::XmlCharRefReplace:
      case ErrorHandler::NameReplace:
        return std::unexpected(RunError::exc(
            ExcType::TypeError, "don't know how to handle UnicodeDecodeError in error callback"));
      case ErrorHandler::SurrogateEscape:
        return std::unexpected(refusal("surrogateescape"));
      case ErrorHandler::SurrogatePass:
        // Only a unit that really holds a surrogate is refused. With any other bad unit this
        // handler has nothing to pass through and the result is the same error as under Strict.
        if (surrogate) return std::unexpected(refusal("surrogatepass"));
        break;
      case ErrorHandler::Strict:
        break;
    }
    return std::unexpected(unicode_decode_error(label_, in_, start, end, reason));
  }

  // Moves the text out, so the decoder must not be used afterwards.
  std::expected<std::string, RunError> finish() && { return std::move(out_).take(); }

  static RunError refusal(std::string_view name) {
    return RunError::exc(ExcType::NotImplementedError,
                         fmt::format(fmt::runtime(kSurrogateRefusal), name));
  }
};

std::expected<std::string, RunError> decode_utf8(Decoder& d) {
  d.label_ = "utf-8";
  std::span<const uint8_t> in = d.in_;
  // Valid UTF-8 is copied unchanged, so the input size is the exact output size unless a handler
  // writes something longer; the ensure in the loop covers that case.
  QOR_TRY(d.out_.reserve_exact(in.size()));
  std::size_t p = 0;
  while (p < in.size()) {
    std::size_t e = p + utf8_valid_prefix(in.data() + p, in.size() - p);
    QOR_TRY(d.out_.ensure(e - p));
    d.out_.append(in.data() + p, e - p);
    // Must come before utf8_bad_unit, which reads the byte at `e`.
    if (e == in.size()) break;
    BadUtf8 bad = utf8_bad_unit(in, e);
    // An encoded surrogate such as ED A0 80 is reported as a one-byte unit, so the unit's length
    // cannot reveal it. The flag looks at three bytes itself, after checking that they exist.
    bool surrogate = in.size() - e >= 3 && in[e] == 0xED && in[e + 1] >= 0xA0 &&
                     in[e + 1] <= 0xBF && is_cont(in[e + 2]);
    QOR_TRY(d.bad_unit(e, e + bad.len, bad.reason, surrogate));
    p = e + bad.len;
  }
  return std::move(d).finish();
}

std::expected<std::string, RunError> decode_ascii(Decoder& d) {
  d.label_ = "ascii";
  std::span<const uint8_t> in = d.in_;
  QOR_TRY(d.out_.reserve_exact(in.size()));
  std::size_t p = 0;
  while (p < in.size()) {
    std::size_t e = p + ascii_prefix(in.data() + p, in.size() - p);
    QOR_TRY(d.out_.ensure(e - p));
    d.out_.append(in.data() + p, e - p);
    if (e == in.size()) break;
    // Each byte is a unit of its own: FF FE under Replace gives two replacement characters.
    QOR_TRY(d.bad_unit(e, e + 1, "ordinal not in range(128)", false));
    p = e + 1;
  }
  return std::move(d).finish();
}

// Every byte is the code point of the same number, so nothing can fail and the errors text is
// never parsed. Bytes from 0x80 up take two bytes in UTF-8, which makes the size exact: 41 E9 has
// one high byte and becomes the three bytes 41 C3 A9.
std::expected<std::string, RunError> decode_latin1(Decoder& d) {
  std::span<const uint8_t> in = d.in_;
  std::size_t high = 0;
  for (uint8_t b : in) high += b >> 7;
  QOR_TRY(d.out_.reserve_exact(in.size() + high));
  d.out_.write_at_most(in.size() + high, [&](char* w) {
    char* start = w;
    for (uint8_t b : in) w += Output::encode_utf8(b, w);
    return static_cast<std::size_t>(w - start);
  });
  return std::move(d).finish();
}

}  // namespace

namespace {

template <bool Big>
uint32_t read16(const uint8_t* p) {
  return Big ? (uint32_t{p[0]} << 8 | p[1]) : (uint32_t{p[1]} << 8 | p[0]);
}

// Each byte is widened before its shift, because a plain byte promotes to int and a shift by 24
// could reach the sign bit.
template <bool Big>
uint32_t read32(const uint8_t* p) {
  return Big ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
             : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
}

// Units are converted in chunks: room for the chunk's largest output is ensured once, and the
// chunk stops at the first unit that needs the slow path (a surrogate that is not the first of a
// pair inside the chunk).
constexpr std::size_t kChunkUnits = 4096;

// Alternates between a fast loop over a chunk and a slow path for the one unit that stopped it.
// `start` skips a byte-order mark, while `p` still counts from the first byte of the input, so
// error positions include the mark.
template <bool Big>
std::expected<std::string, RunError> decode_utf16_from(Decoder& d, std::size_t start) {
  d.label_ = Big ? "utf-16-be" : "utf-16-le";
  const uint8_t* b = d.in_.data();
  std::size_t n = d.in_.size();
  QOR_TRY(d.out_.reserve_exact(n));
  std::size_t p = start;
  while (p < n) {
    // Rounds down: an odd last byte gives no units and falls through to the slow path.
    std::size_t units = std::min((n - p) / 2, kChunkUnits);
    if (units > 0) {
      // Three bytes at most per unit: a pair takes two units and writes four.
      QOR_TRY(d.out_.ensure(units * 3));
      // `q` lives outside the callback because the callback returns only the bytes written; `q`
      // carries out how much input was consumed.
      std::size_t q = p, end = p + units * 2;
      d.out_.write_at_most(units * 3, [&](char* w) {
        char* first = w;
        // Four ASCII units at a time: their high bytes and their top bits are all clear.
        constexpr uint64_t kNonAscii = Big ? 0x80FF80FF80FF80FFull : 0xFF80FF80FF80FF80ull;
        // Where the ASCII byte sits in each 16-bit lane of a word loaded on a little-endian host:
        // a big-endian unit 00 41 loads as 0x4100, so the byte is 8 bits up.
        constexpr unsigned kLow = Big ? 8 : 0;
        while (q < end) {
          if (end - q >= 8) {
            uint64_t word;
            std::memcpy(&word, b + q, 8);
            if ((word & kNonAscii) == 0) {
              for (unsigned k = 0; k < 4; ++k) *w++ = static_cast<char>(word >> (16 * k + kLow));
              q += 8;
              continue;
            }
          }
          uint32_t u = read16<Big>(b + q);
          if (u < 0x80) {
            *w++ = static_cast<char>(u);
            q += 2;
          } else if (u < 0xD800 || u > 0xDFFF) {
            w += Output::encode_utf8(u, w);
            // A high surrogate that is the last unit of the chunk fails the length test and goes
            // to the slow path, which looks for its partner up to the end of the input.
            q += 2;
          } else if (u < 0xDC00 && end - q >= 4) {
            uint32_t v = read16<Big>(b + q + 2);
            if (v < 0xDC00 || v > 0xDFFF) break;
            // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            w += Output::encode_utf8(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00), w);
            q += 4;
          } else {
            break;
          }
        }
        return static_cast<std::size_t>(w - first);
      });
      p = q;
      if (p == end) continue;
    }
    // The slow path: the unit at p is a surrogate (or the last byte).
    if (n - p == 1) {
      QOR_TRY(d.bad_unit(p, n, "truncated data", false));
      break;
    }
    uint32_t u = read16<Big>(b + p);
    // The fast loop consumes every plain unit, so one here means the two paths disagree.
    if (u < 0xD800 || u > 0xDFFF) throw InternalFault("UTF-16 slow path at a plain unit");
    if (u >= 0xDC00) {
      QOR_TRY(d.bad_unit(p, p + 2, "illegal encoding", true));
      p += 2;
      continue;
    }
    // Two or three bytes are left, and the unit takes them all, including an odd last byte.
    if (n - p < 4) {
      QOR_TRY(d.bad_unit(p, n, "unexpected end of data", true));
      break;
    }
    uint32_t v = read16<Big>(b + p + 2);
    // A valid pair gets here when it straddles the edge of a chunk.
    if (v >= 0xDC00 && v <= 0xDFFF) {
      QOR_TRY(d.out_.ensure(4));
      d.out_.put_utf8(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
      p += 4;
      continue;
    }
    // Only the high half is bad. The next unit is decoded afresh, so D800 0041 under Replace gives
    // a replacement character and then "A".
    QOR_TRY(d.bad_unit(p, p + 2, "illegal UTF-16 surrogate", true));
    p += 2;
  }
  return std::move(d).finish();
}

// Works like decode_utf16_from, but each unit is a whole code point, so no pair can cross a chunk
// edge. A code point takes at most four bytes in UTF-8, so valid text never outgrows the input
// size.
template <bool Big>
std::expected<std::string, RunError> decode_utf32_from(Decoder& d, std::size_t start) {
  d.label_ = Big ? "utf-32-be" : "utf-32-le";
  const uint8_t* b = d.in_.data();
  std::size_t n = d.in_.size();
  QOR_TRY(d.out_.reserve_exact(n));
  std::size_t p = start;
  while (p < n) {
    std::size_t units = std::min((n - p) / 4, kChunkUnits);
    if (units > 0) {
      QOR_TRY(d.out_.ensure(units * 4));
      std::size_t q = p, end = p + units * 4;
      d.out_.write_at_most(units * 4, [&](char* w) {
        char* first = w;
        for (; q < end; q += 4) {
          uint32_t c = read32<Big>(b + q);
          if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) break;
          w += Output::encode_utf8(c, w);
        }
        return static_cast<std::size_t>(w - first);
      });
      p = q;
      if (p == end) continue;
    }
    if (n - p < 4) {
      QOR_TRY(d.bad_unit(p, n, "truncated data", false));
      break;
    }
    uint32_t c = read32<Big>(b + p);
    // The fast loop stopped at this unit, so it is either a surrogate or above 0x10FFFF, and the
    // else branch needs no test.
    if (c >= 0xD800 && c <= 0xDFFF) {
      QOR_TRY(
          d.bad_unit(p, p + 4, "code point in surrogate code point range(0xd800, 0xe000)", true));
    } else {
      QOR_TRY(d.bad_unit(p, p + 4, "code point not in range(0x110000)", false));
    }
    p += 4;
  }
  return std::move(d).finish();
}

// Turns the run-time byte order into a template argument, so the loops do not test it for each
// unit.
std::expected<std::string, RunError> decode_utf16(Decoder& d, std::size_t start, bool big) {
  return big ? decode_utf16_from<true>(d, start) : decode_utf16_from<false>(d, start);
}

std::expected<std::string, RunError> decode_utf32(Decoder& d, std::size_t start, bool big) {
  return big ? decode_utf32_from<true>(d, start) : decode_utf32_from<false>(d, start);
}

}  // namespace

// `start` must index a byte of `input`, since that byte is read for the message.
RunError unicode_decode_error(std::string_view label, std::span<const uint8_t> input,
                              std::size_t start, std::size_t end, std::string_view reason) {
  RunError e = RunError::exc(ExcType::UnicodeDecodeError,
                             format_unicode_decode_error(label, input[start], start, end, reason));
  e.raise().exc.data = make_unicode_decode_error(label, input, start, end, reason);
  return e;
}

std::expected<std::string, RunError> bytes_decode(Codec codec, std::span<const uint8_t> bytes,
                                                  std::string_view errors,
                                                  const ResourceTracker& tracker) {
  Decoder d(bytes, errors, tracker);
  // The size is compared first, so an input shorter than the mark is never read past its end.
  auto starts_with = [&](std::initializer_list<uint8_t> mark) {
    return bytes.size() >= mark.size() && std::equal(mark.begin(), mark.end(), bytes.begin());
  };
  switch (codec.kind) {
    case CodecKind::Utf8:
      return decode_utf8(d);
    case CodecKind::Ascii:
      return decode_ascii(d);
    case CodecKind::Latin1:
      return decode_latin1(d);
    case CodecKind::Utf16:
      // With a fixed order a leading mark is not special: FF FE read as little-endian stays in the
      // text as U+FEFF.
      if (codec.order != ByteOrder::Bom) return decode_utf16(d, 0, codec.order == ByteOrder::Big);
      // An input that is only the mark starts at its own end and decodes to an empty string.
      if (starts_with({0xFE, 0xFF})) return decode_utf16(d, 2, true);
      if (starts_with({0xFF, 0xFE})) return decode_utf16(d, 2, false);
      return decode_utf16(d, 0, false);
    case CodecKind::Utf32:
      if (codec.order != ByteOrder::Bom) return decode_utf32(d, 0, codec.order == ByteOrder::Big);
      // This mark begins with the UTF-16 one, but the codec kind has already been chosen, so they
      // are not confused: under Utf16 the same four bytes are a mark and then U+0000.
      if (starts_with({0xFF, 0xFE, 0x00, 0x00})) return decode_utf32(d, 4, false);
      if (starts_with({0x00, 0x00, 0xFE, 0xFF})) return decode_utf32(d, 4, true);
      return decode_utf32(d, 0, false);
    case CodecKind::Unknown:
      break;
  }
  throw InternalFault("bytes_decode with an unknown codec");
}

}  // namespace qor::interp
