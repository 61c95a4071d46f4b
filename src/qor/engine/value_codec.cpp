/*
 * Converts interpreter values to a compact byte string and back. Encoding is one recursive walk,
 * put_value, written against a sink type: a counting sink gives the size and a buffer sink stores
 * the bytes, so both passes follow the same layout. Decoding goes through Reader, which
 * bounds-checks each primitive, while ValueDecoder keeps the containers still being filled on its
 * own stack and hands finished values upwards. The wire carries plain variant and enumerator
 * numbers without field tags, so the encoder's write order and the decoder's read order must
 * change together. Bad input comes back as a ValueCodecError; a broken in-memory record throws
 * InternalFault.
 */
#include "qor/engine/value_codec.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qor/fault.hpp"
#include "qor/try.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::engine {

namespace {

using interp::PlumoClassType;
using interp::PlumoObject;
using interp::PlumoPair;
namespace plumo = interp::plumo;

constexpr std::string_view kEndOfBuffer = "Hit the end of buffer, expected more data";
constexpr std::string_view kUnterminatedVarint =
    "Found a varint that didn't terminate. Is the usize too big for this platform?";
constexpr std::string_view kBadBool = "Found a bool that wasn't 0 or 1";
constexpr std::string_view kBadUtf8 = "Tried to parse invalid utf-8";
constexpr std::string_view kBadOption = "Found an Option discriminant that wasn't 0 or 1";
constexpr std::string_view kOutOfRange = "Found a value that does not fit its type";
constexpr std::string_view kBufferFull = "The serialize buffer is full";
// The limit is spelled out in the text, so this message has to change along with kMaxValueNesting.
constexpr std::string_view kTooDeep = "value nesting exceeds 1000 levels";

// The largest allocation a count read from the input may reserve ahead of its elements.
constexpr std::size_t kReserveBytes = std::size_t{1} << 20;

// Variants 0 to 28 pass the check in start_value. A new variant needs this count raised, a case in
// start_value or read_scalar, and a branch in put_value.
constexpr std::uint64_t kVariantCount = 29;
constexpr std::uint64_t kTypeKindCount = 69;
// The encoder writes the numeric value of PlumoTypeCode::Class and PlumoTypeCode::Exception, and
// the decoder compares what it reads with this constant and the next one. They must stay equal to
// those enumerators, or the payload after the type code would be read as something else.
constexpr std::uint64_t kClassTypeKind = 26;
constexpr std::uint64_t kExceptionTypeKind = 27;
constexpr std::uint64_t kFileModeKindCount = 6;

// The returned std::unexpected converts to std::expected of any value type with this error, so one
// helper serves functions with different results.
std::unexpected<ValueCodecError> fail(std::string_view message) {
  return std::unexpected(ValueCodecError{std::string(message)});
}

// Maps 0, -1, 1, -2 to 0, 1, 2, 3, so numbers near zero of either sign make short varints. For -2
// the shifted word is ...FC and n >> 63 is all ones, and their xor is 3.
std::uint64_t zigzag64(std::int64_t n) {
  return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
}
std::uint32_t zigzag32(std::int32_t n) {
  return (static_cast<std::uint32_t>(n) << 1) ^ static_cast<std::uint32_t>(n >> 31);
}
// ~(v & 1) + 1 negates the low bit: zero for an even v, all ones for an odd one. For v = 3, v >> 1
// is 1, and 1 xor all ones is -2, which undoes zigzag64.
std::int64_t unzigzag64(std::uint64_t v) {
  return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1));
}
std::int32_t unzigzag32(std::uint32_t v) {
  return static_cast<std::int32_t>((v >> 1) ^ (~(v & 1) + 1));
}

// ---- encoding ---------------------------------------------------------------------------------

// Counts bytes only: the first pass, which sizes the buffer of the second.
struct SizeSink {
  std::uint64_t size = 0;
  void byte(std::uint8_t) { ++size; }
  void raw(const void*, std::size_t n) { size += n; }
};

// Writes into a caller's buffer; running out of room marks it full and writes nothing more.
struct BufferSink {
  // The sink only borrows this memory. `at` never passes buffer.size(), which keeps the
  // subtraction in raw() from wrapping.
  std::span<std::uint8_t> buffer;
  std::size_t at = 0;
  bool full = false;
  void byte(std::uint8_t b) {
    if (at == buffer.size()) {
      full = true;
      return;
    }
    buffer[at++] = b;
  }
  // A block is written whole or not at all. When it does not fit, `at` jumps to the end so that a
  // later, smaller write cannot land after the gap: with 10 bytes of room and `at` at 8, a block
  // of 5 sets `at` to 10, and the next byte() finds the buffer full.
  void raw(const void* p, std::size_t n) {
    if (n > buffer.size() - at) {
      full = true;
      at = buffer.size();
      return;
    }
    // An empty vector or view may give a null pointer, which memcpy must not be handed even for
    // zero bytes.
    if (n > 0) std::memcpy(buffer.data() + at, p, n);
    at += n;
  }
};

// Seven bits go into each byte, lowest first, and the high bit says that more follow. 300 is
// 0x12C: the first byte is 0xAC, the remaining 2 is the last byte. The largest 64-bit value takes
// ten bytes, which is the limit Reader::u64 reads up to.
template <class Sink>
void put_varint(Sink& s, std::uint64_t v) {
  while (v >= 0x80) {
    s.byte(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  s.byte(static_cast<std::uint8_t>(v));
}

// The length counts bytes, not characters, and no terminator is written, so text may contain zero
// bytes.
template <class Sink>
void put_text(Sink& s, std::string_view text) {
  put_varint(s, text.size());
  s.raw(text.data(), text.size());
}

template <class Sink>
void put_optional_text(Sink& s, const std::optional<std::string>& text) {
  s.byte(text ? 1 : 0);
  if (text) put_text(s, *text);
}

// The leading flag keeps an absent value apart from a present zero: the first is the single byte
// 0, the second is 1 followed by 0.
template <class Sink>
void put_optional_zigzag32(Sink& s, const std::optional<std::int32_t>& v) {
  s.byte(v ? 1 : 0);
  if (v) put_varint(s, zigzag32(*v));
}

template <class Sink>
std::expected<void, ValueCodecError> put_value(Sink& s, const PlumoObject& value,
                                               std::uint64_t depth);

// `depth` is the level of the items themselves; callers have already added one to the container's
// level.
template <class Sink>
std::expected<void, ValueCodecError> put_items(Sink& s, const std::vector<PlumoObject>& items,
                                               std::uint64_t depth) {
  put_varint(s, items.size());
  for (const PlumoObject& item : items) QOR_TRY(put_value(s, item, depth));
  return {};
}

// The count is of pairs, not of values, and each key comes directly before its value.
// OpenValue::add relies on that alternation to tell them apart. `depth` is again the level of the
// keys and values.
template <class Sink>
std::expected<void, ValueCodecError> put_pairs(Sink& s, const std::vector<PlumoPair>& pairs,
                                               std::uint64_t depth) {
  put_varint(s, pairs.size());
  for (const PlumoPair& pair : pairs) {
    QOR_TRY(put_value(s, pair.key, depth));
    QOR_TRY(put_value(s, pair.value, depth));
  }
  return {};
}

// A class record whose attributes sit one level below the value that carries it (`depth`).
template <class Sink>
std::expected<void, ValueCodecError> put_class(Sink& s, const PlumoClassType& cls,
                                               std::uint64_t depth) {
  put_text(s, cls.name);
  s.raw(cls.id.data(), cls.id.size());
  s.byte(cls.origin == interp::ClassOrigin::Host ? 1 : 0);
  s.byte(cls.is_dataclass ? 1 : 0);
  return put_pairs(s, cls.attributes, depth + 1);
}

// The outermost value is at depth 1. The bound is tested before anything of this value is written,
// and it also limits how deep this recursion can go. Returning an error stops the walk but leaves
// what the sink already took.
template <class Sink>
std::expected<void, ValueCodecError> put_value(Sink& s, const PlumoObject& value,
                                               std::uint64_t depth) {
  if (depth > kMaxValueNesting) return fail(kTooDeep);
  // The number is the value's position among the variants, the same one that the decoder's case
  // labels spell out. Reordering the variants would therefore change the meaning of bytes already
  // encoded.
  put_varint(s, static_cast<std::uint64_t>(value.variant()));
  return std::visit(
      [&](const auto& v) -> std::expected<void, ValueCodecError> {
        using T = std::decay_t<decltype(v)>;
        // These three carry nothing beyond their variant number, so the branch is left empty.
        if constexpr (std::is_same_v<T, plumo::Ellipsis> ||
                      std::is_same_v<T, plumo::NotImplemented> || std::is_same_v<T, plumo::None>) {
        } else if constexpr (std::is_same_v<T, plumo::Bool>) {
          s.byte(v.value ? 1 : 0);
        } else if constexpr (std::is_same_v<T, plumo::Int>) {
          put_varint(s, zigzag64(v.value));
        } else if constexpr (std::is_same_v<T, plumo::BigInt>) {
          // Minus is 0xFF, zero is 0 and plus is 1; read_bigint refuses other bytes.
          s.byte(v.sign == plumo::Sign::Minus ? 0xFF : v.sign == plumo::Sign::Zero ? 0 : 1);
          // 32-bit digits, least significant first, without trailing zero digits.
          std::size_t digits = v.magnitude.size() * 2;
          // Each 64-bit limb yields two digits, the low half at the even index. A magnitude of one
          // limb 0x0000000500000007 gives the digits 7 and 5; a limb of just 7 starts with two
          // digits and is trimmed to one by the loop below.
          auto digit = [&](std::size_t i) {
            return static_cast<std::uint32_t>(v.magnitude[i / 2] >> (i % 2 ? 32 : 0));
          };
          while (digits > 0 && digit(digits - 1) == 0) --digits;
          put_varint(s, digits);
          for (std::size_t i = 0; i < digits; ++i) put_varint(s, digit(i));
        } else if constexpr (std::is_same_v<T, plumo::Float>) {
          // The raw bit pattern is kept, so negative zero and NaN payloads survive. Shifting the
          // bytes out lowest first makes the order independent of the host's endianness.
          std::uint64_t bits = std::bit_cast<std::uint64_t>(v.value);
          for (int i = 0; i < 8; ++i) s.byte(static_cast<std::uint8_t>(bits >> (8 * i)));
        } else if constexpr (std::is_same_v<T, plumo::Str> || std::is_same_v<T, plumo::Path> ||
                             std::is_same_v<T, plumo::Repr>) {
          // The three kinds share one payload; only the variant number tells them apart.
          put_text(s, v.text);
        } else if constexpr (std::is_same_v<T, plumo::Bytes>) {
          put_varint(s, v.bytes.size());
          s.raw(v.bytes.data(), v.bytes.size());
        } else if constexpr (std::is_same_v<T, plumo::List> || std::is_same_v<T, plumo::Tuple> ||
                             std::is_same_v<T, plumo::Set> || std::is_same_v<T, plumo::FrozenSet>) {
          return put_items(s, v.items, depth + 1);
        } else if constexpr (std::is_same_v<T, plumo::NamedTuple>) {
          put_text(s, v.type_name);
          put_varint(s, v.field_names.size());
          for (const std::string& name : v.field_names) put_text(s, name);
          return put_items(s, v.values, depth + 1);
        } else if constexpr (std::is_same_v<T, plumo::Dict>) {
          return put_pairs(s, v.pairs, depth + 1);
        } else if constexpr (std::is_same_v<T, plumo::Date>) {
          put_varint(s, zigzag32(v.year));
          s.byte(v.month);
          s.byte(v.day);
        } else if constexpr (std::is_same_v<T, plumo::DateTime>) {
          put_varint(s, zigzag32(v.year));
          for (std::uint8_t b : {v.month, v.day, v.hour, v.minute, v.second}) s.byte(b);
          put_varint(s, v.microsecond);
          put_optional_zigzag32(s, v.offset_seconds);
          put_optional_text(s, v.timezone_name);
        } else if constexpr (std::is_same_v<T, plumo::Time>) {
          for (std::uint8_t b : {v.hour, v.minute, v.second}) s.byte(b);
          put_varint(s, v.microsecond);
          put_optional_zigzag32(s, v.offset_seconds);
          put_optional_text(s, v.timezone_name);
          s.byte(v.fold);
        } else if constexpr (std::is_same_v<T, plumo::TimeDelta>) {
          for (std::int32_t n : {v.days, v.seconds, v.microseconds}) put_varint(s, zigzag32(n));
        } else if constexpr (std::is_same_v<T, plumo::TimeZone>) {
          put_varint(s, zigzag32(v.offset_seconds));
          put_optional_text(s, v.name);
        } else if constexpr (std::is_same_v<T, plumo::Exception>) {
          put_varint(s, static_cast<std::uint8_t>(v.exc_type));
          put_optional_text(s, v.arg);
        } else if constexpr (std::is_same_v<T, plumo::TypeObject>) {
          put_varint(s, static_cast<std::uint8_t>(v.type.code));
          if (v.type.code == interp::PlumoTypeCode::Class) {
            // This is a broken object in memory, not bad data a caller could handle, hence an
            // exception instead of a ValueCodecError.
            if (!v.type.cls) throw InternalFault("class type value without its class");
            // The type object's own level is passed, since put_class adds the one for the
            // attributes.
            return put_class(s, *v.type.cls, depth);
          }
          if (v.type.code == interp::PlumoTypeCode::Exception) {
            put_varint(s, static_cast<std::uint8_t>(v.type.exc_type));
          }
        } else if constexpr (std::is_same_v<T, plumo::Builtin>) {
          put_varint(s, static_cast<std::uint8_t>(v.function));
        } else if constexpr (std::is_same_v<T, plumo::FileHandle>) {
          put_text(s, v.path);
          put_varint(s, static_cast<std::uint8_t>(v.mode.kind));
          s.byte(v.mode.binary ? 1 : 0);
          put_varint(s, v.position);
        } else if constexpr (std::is_same_v<T, plumo::ClassInstance>) {
          if (!v.rec) throw InternalFault("class instance value without its record");
          // The class record comes first, then the instance id, then the instance's own
          // attributes. The decoder's two phases depend on this order. Both sets of attributes sit
          // one level below the instance.
          QOR_TRY(put_class(s, v.rec->type, depth));
          s.raw(v.rec->instance_id.data(), v.rec->instance_id.size());
          return put_pairs(s, v.rec->attrs, depth + 1);
        } else if constexpr (std::is_same_v<T, plumo::Function>) {
          put_text(s, v.name);
          put_optional_text(s, v.docstring);
        } else if constexpr (std::is_same_v<T, plumo::Cycle>) {
          put_varint(s, v.heap_id);
          put_text(s, v.placeholder);
        } else {
          // The condition depends on T, so it fails only when a variant type really reaches this
          // branch; adding a variant without an encoding then stops the build.
          static_assert(sizeof(T) == 0, "every variant has an encoding");
        }
        return {};
      },
      value.data);
}

// ---- decoding ---------------------------------------------------------------------------------

class Reader {
 public:
  // The bytes are borrowed and must outlive the reader, as must the spans take() returns; text()
  // and id() copy.
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - at_; }

  std::expected<std::uint8_t, ValueCodecError> byte() {
    if (at_ == bytes_.size()) return fail(kEndOfBuffer);
    return bytes_[at_++];
  }

  std::expected<std::span<const std::uint8_t>, ValueCodecError> take(std::uint64_t n) {
    // The count is compared with what is left instead of being added to at_, so a huge count
    // cannot wrap around. Once the check has passed, the casts below lose nothing.
    if (n > remaining()) return fail(kEndOfBuffer);
    auto out = bytes_.subspan(at_, static_cast<std::size_t>(n));
    at_ += static_cast<std::size_t>(n);
    return out;
  }

  // A varint of at most `max_bytes` bytes whose last byte may be at most `last_max`.
  std::expected<std::uint64_t, ValueCodecError> varint(int max_bytes, std::uint8_t last_max) {
    // For the bytes 0xAC 0x02, the first adds 44 and asks for more, the second adds 2 << 7 = 256,
    // giving 300.
    std::uint64_t v = 0;
    for (int i = 0; i < max_bytes; ++i) {
      std::uint8_t b = QOR_TRY(byte());
      // The limit is tested before the bits are used, so the value cannot overflow. As both
      // callers pass a limit below 0x80, a last byte that still has its continuation bit is
      // refused here too.
      if (i == max_bytes - 1 && b > last_max) return fail(kUnterminatedVarint);
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return v;
    }
    return fail(kUnterminatedVarint);  // not reached: the last byte has no continuation bit
  }
  // Nine bytes carry 63 bits, which leaves one bit, at most 1, for the tenth.
  std::expected<std::uint64_t, ValueCodecError> u64() { return varint(10, 1); }
  // Four bytes carry 28 bits, which leaves four bits, at most 15, for the fifth. The narrowing
  // cast therefore drops nothing.
  std::expected<std::uint32_t, ValueCodecError> u32() {
    return static_cast<std::uint32_t>(QOR_TRY(varint(5, 15)));
  }
  // An enumerator position below `count`.
  std::expected<std::uint32_t, ValueCodecError> index(std::uint64_t count) {
    // Callers cast the result straight to an enum or switch on it, so the bound has to match the
    // number of enumerators.
    std::uint32_t i = QOR_TRY(u32());
    if (i >= count) return fail(kOutOfRange);
    return i;
  }

  std::expected<bool, ValueCodecError> boolean() {
    std::uint8_t b = QOR_TRY(byte());
    if (b > 1) return fail(kBadBool);
    return b == 1;
  }
  // Same bytes as boolean(), but a separate error, so the message tells a bad flag from a bad
  // presence marker.
  std::expected<bool, ValueCodecError> option() {
    std::uint8_t b = QOR_TRY(byte());
    if (b > 1) return fail(kBadOption);
    return b == 1;
  }

  std::expected<std::string, ValueCodecError> text() {
    std::uint64_t n = QOR_TRY(u64());
    // The length is checked against the input before any string is allocated, so a large false
    // length costs no memory.
    auto bytes = QOR_TRY(take(n));
    std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Interpreter text: a str may hold lone surrogates.
    if (!vfs::is_valid_utf8(view, true)) return fail(kBadUtf8);
    return std::string(view);
  }
  std::expected<std::optional<std::string>, ValueCodecError> optional_text() {
    if (!QOR_TRY(option())) return std::optional<std::string>();
    return std::optional<std::string>(QOR_TRY(text()));
  }
  std::expected<std::int32_t, ValueCodecError> zigzag32() { return unzigzag32(QOR_TRY(u32())); }
  std::expected<std::optional<std::int32_t>, ValueCodecError> optional_zigzag32() {
    if (!QOR_TRY(option())) return std::optional<std::int32_t>();
    return std::optional<std::int32_t>(QOR_TRY(zigzag32()));
  }
  std::expected<interp::BoundaryId, ValueCodecError> id() {
    // Copying uses out.size(), so a BoundaryId must not be larger than the 16 bytes taken here.
    // The encoder writes the id's own size, which has to be the same 16.
    auto bytes = QOR_TRY(take(16));
    interp::BoundaryId out;
    std::memcpy(out.data(), bytes.data(), out.size());
    return out;
  }

  // Reserves room for `count` elements only when the remaining input could hold them (every
  // element takes at least one byte), and never more than kReserveBytes worth.
  template <class T>
  void reserve_backed(std::vector<T>& v, std::uint64_t count) const {
    // An impossible count is no error here; the element reads that follow run into the end of the
    // buffer and report it. For a 64-byte element the cap is 1048576 / 64 = 16384 slots, beyond
    // which the vector grows as elements really arrive.
    if (count > remaining()) return;
    v.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, kReserveBytes / sizeof(T))));
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Reverses the digit split of put_value. The loop needs no separate limit on `digits`, since each
// digit uses up at least one byte of input.
std::expected<plumo::BigInt, ValueCodecError> read_bigint(Reader& r) {
  plumo::BigInt out;
  std::uint8_t sign = QOR_TRY(r.byte());
  if (sign == 0xFF) {
    out.sign = plumo::Sign::Minus;
  } else if (sign == 0) {
    out.sign = plumo::Sign::Zero;
  } else if (sign == 1) {
    out.sign = plumo::Sign::Plus;
  } else {
    return fail(kOutOfRange);
  }
  std::uint64_t digits = QOR_TRY(r.u64());
  // Rounds up to whole limbs, so 3 digits need 2. Adding one before halving could overflow for the
  // largest count.
  r.reserve_backed(out.magnitude, digits / 2 + (digits & 1));
  for (std::uint64_t i = 0; i < digits; ++i) {
    std::uint64_t d = QOR_TRY(r.u32());
    // An even digit opens a new limb and the odd one after it fills the upper half: 7 then 5 make
    // 0x0000000500000007. `d` is 64 bits wide so that the shift by 32 is valid.
    if (i % 2 == 0) {
      out.magnitude.push_back(d);
    } else {
      out.magnitude.back() |= d << 32;
    }
  }
  // The in-memory magnitude keeps no high zero limbs; the number is the same either way.
  while (!out.magnitude.empty() && out.magnitude.back() == 0) out.magnitude.pop_back();
  return out;
}

// Reads the variants whose payload holds no nested values, with fields in the order put_value
// writes them. start_value deals with 9 to 14, 21 and 25 itself, so reaching the default means the
// two switches disagree, not that the input is bad.
std::expected<PlumoObject, ValueCodecError> read_scalar(Reader& r, std::uint32_t variant) {
  switch (variant) {
    case 0:
      return PlumoObject(plumo::Ellipsis{});
    case 1:
      return PlumoObject(plumo::NotImplemented{});
    case 2:
      return PlumoObject(plumo::None{});
    case 3:
      return PlumoObject(plumo::Bool{QOR_TRY(r.boolean())});
    case 4:
      return PlumoObject(plumo::Int{unzigzag64(QOR_TRY(r.u64()))});
    case 5:
      return PlumoObject(QOR_TRY(read_bigint(r)));
    case 6: {
      auto bytes = QOR_TRY(r.take(8));
      std::uint64_t bits = 0;
      for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
      return PlumoObject(plumo::Float{std::bit_cast<double>(bits)});
    }
    case 7:
      return PlumoObject(plumo::Str{QOR_TRY(r.text())});
    case 8: {
      std::uint64_t n = QOR_TRY(r.u64());
      auto bytes = QOR_TRY(r.take(n));
      return PlumoObject(plumo::Bytes{std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    }
    case 15: {
      plumo::Date d;
      d.year = QOR_TRY(r.zigzag32());
      d.month = QOR_TRY(r.byte());
      d.day = QOR_TRY(r.byte());
      return PlumoObject(d);
    }
    case 16: {
      plumo::DateTime d;
      d.year = QOR_TRY(r.zigzag32());
      d.month = QOR_TRY(r.byte());
      d.day = QOR_TRY(r.byte());
      d.hour = QOR_TRY(r.byte());
      d.minute = QOR_TRY(r.byte());
      d.second = QOR_TRY(r.byte());
      d.microsecond = QOR_TRY(r.u32());
      d.offset_seconds = QOR_TRY(r.optional_zigzag32());
      d.timezone_name = QOR_TRY(r.optional_text());
      return PlumoObject(std::move(d));
    }
    case 17: {
      plumo::Time t;
      t.hour = QOR_TRY(r.byte());
      t.minute = QOR_TRY(r.byte());
      t.second = QOR_TRY(r.byte());
      t.microsecond = QOR_TRY(r.u32());
      t.offset_seconds = QOR_TRY(r.optional_zigzag32());
      t.timezone_name = QOR_TRY(r.optional_text());
      // The fold is the last field, after the optional zone name, and a DateTime has none on the
      // wire.
      t.fold = QOR_TRY(r.byte());
      return PlumoObject(std::move(t));
    }
    case 18: {
      plumo::TimeDelta t;
      t.days = QOR_TRY(r.zigzag32());
      t.seconds = QOR_TRY(r.zigzag32());
      t.microseconds = QOR_TRY(r.zigzag32());
      return PlumoObject(t);
    }
    case 19: {
      plumo::TimeZone z;
      z.offset_seconds = QOR_TRY(r.zigzag32());
      z.name = QOR_TRY(r.optional_text());
      return PlumoObject(std::move(z));
    }
    case 20: {
      plumo::Exception e;
      e.exc_type = static_cast<interp::ExcType>(QOR_TRY(r.index(interp::kExcTypeCount)));
      e.arg = QOR_TRY(r.optional_text());
      return PlumoObject(std::move(e));
    }
    case 22:
      return PlumoObject(plumo::Builtin{
          static_cast<interp::BuiltinFunction>(QOR_TRY(r.index(interp::kBuiltinFunctionCount)))});
    case 23:
      return PlumoObject(plumo::Path{QOR_TRY(r.text())});
    case 24: {
      plumo::FileHandle f;
      f.path = QOR_TRY(r.text());
      f.mode.kind = static_cast<interp::FileModeKind>(QOR_TRY(r.index(kFileModeKindCount)));
      f.mode.binary = QOR_TRY(r.boolean());
      f.position = QOR_TRY(r.u64());
      return PlumoObject(std::move(f));
    }
    case 26: {
      plumo::Function f;
      f.name = QOR_TRY(r.text());
      f.docstring = QOR_TRY(r.optional_text());
      return PlumoObject(std::move(f));
    }
    case 27:
      return PlumoObject(plumo::Repr{QOR_TRY(r.text())});
    case 28: {
      plumo::Cycle c;
      c.heap_id = QOR_TRY(r.u64());
      c.placeholder = QOR_TRY(r.text());
      return PlumoObject(std::move(c));
    }
    default:
      throw InternalFault("value variant without a scalar payload");
  }
}

// A container whose elements are being read: values for the sequences, key/value pairs for
// dicts and attributes. A class instance is read in two phases, its class's attributes and then
// its own, with the instance id between them.
struct OpenValue {
  enum class Kind : std::uint8_t { Sequence, NamedTuple, Dict, ClassType, Instance };
  Kind kind = Kind::Sequence;
  std::uint32_t variant = 0;    // of a sequence: List, Tuple, Set or FrozenSet
  std::uint64_t depth = 0;      // the container's own level; its elements are one below
  std::uint64_t remaining = 0;  // elements, or pairs, still to read
  bool instance_attrs = false;  // an instance in its second phase
  std::vector<PlumoObject> items;
  std::vector<PlumoPair> pairs;
  std::optional<PlumoObject> key;  // the read key of a pair whose value is next
  plumo::NamedTuple named;         // name and field names, read before the values
  PlumoClassType cls;              // name, id and flags, read before the attributes
  interp::BoundaryId instance_id{};

  bool holds_pairs() const { return kind != Kind::Sequence && kind != Kind::NamedTuple; }
  // An empty container is complete as soon as it is opened, and is closed without a single add().
  // For pairs, `remaining` falls only when the value arrives, so a lone key never completes one.
  bool complete() const { return remaining == 0 && !key; }

  // For a dict of one pair, the first call stores the key and leaves `remaining` at 1; the second
  // joins key and value and brings it to 0. It must not be called on a complete container, as
  // `remaining` would wrap.
  void add(PlumoObject value) {
    if (!holds_pairs()) {
      items.push_back(std::move(value));
      --remaining;
    } else if (!key) {
      key = std::move(value);
    } else {
      pairs.push_back(PlumoPair{std::move(*key), std::move(value)});
      // Moving out of the key leaves the optional engaged, so without the reset the next key would
      // be taken for a value.
      key.reset();
      --remaining;
    }
  }

  // Moves the contents out, so it may be called once, and the container has to be popped
  // afterwards.
  PlumoObject finish() {
    switch (kind) {
      case Kind::Sequence:
        if (variant == 9) return plumo::List{std::move(items)};
        if (variant == 10) return plumo::Tuple{std::move(items)};
        if (variant == 13) return plumo::Set{std::move(items)};
        // Only 14 is left here, because start_value opens a Sequence for 9, 10, 13 and 14 alone.
        return plumo::FrozenSet{std::move(items)};
      case Kind::NamedTuple:
        named.values = std::move(items);
        return std::move(named);
      case Kind::Dict:
        return plumo::Dict{std::move(pairs)};
      case Kind::ClassType:
        cls.attributes = std::move(pairs);
        return plumo::TypeObject{interp::PlumoType::class_type(std::move(cls))};
      case Kind::Instance:
        // By now `pairs` holds the instance's own attributes; start_instance_attrs has already
        // moved the class's into `cls`.
        return plumo::make_instance(std::move(cls), std::move(pairs), instance_id);
    }
    throw InternalFault("open value of no kind");
  }
};

// Decodes with an explicit stack of open containers instead of recursion, so that the native
// stack stays flat whatever the input's nesting; the nesting bound limits the open stack.
class ValueDecoder {
 public:
  explicit ValueDecoder(std::span<const std::uint8_t> bytes) : r_(bytes) {}

  // Take a list holding 1 and an empty list. The outer list opens with 2 remaining, and 1 is added
  // at once. The inner list opens already complete, so it is finished, popped and added to the
  // outer one, which is then complete as well. With the stack empty, the finished outer list is
  // returned.
  std::expected<PlumoObject, ValueCodecError> run() {
    for (;;) {
      // Levels are counted as in put_value, with the outermost value at 1, so both directions
      // accept the same nesting.
      std::uint64_t depth = open_.empty() ? 1 : open_.back().depth + 1;
      if (depth > kMaxValueNesting) return fail(kTooDeep);
      std::optional<PlumoObject> value = QOR_TRY(start_value(depth));
      // Hand each finished value to the container that holds it, closing every container that
      // is then complete.
      for (;;) {
        if (value) {
          if (open_.empty()) return std::move(*value);
          open_.back().add(std::move(*value));
          value.reset();
        }
        if (open_.empty() || !open_.back().complete()) break;
        // The reference is good only until pop_back, so finish() has to run first.
        OpenValue& top = open_.back();
        if (top.kind == OpenValue::Kind::Instance && !top.instance_attrs) {
          QOR_TRY(start_instance_attrs(top));
          // Going round again, with `value` still empty, closes an instance that has no attributes
          // of its own; leaving the loop would read the next value as one of them.
          continue;
        }
        value = top.finish();
        open_.pop_back();
      }
    }
  }

 private:
  // Reads a value's variant and whatever precedes its elements; a scalar is returned whole, a
  // container is opened and nothing is returned.
  std::expected<std::optional<PlumoObject>, ValueCodecError> start_value(std::uint64_t depth) {
    std::uint32_t variant = QOR_TRY(r_.index(kVariantCount));
    switch (variant) {
      case 9:
      case 10:
      case 13:
      case 14: {
        OpenValue& v = open(OpenValue::Kind::Sequence, depth);
        v.variant = variant;
        QOR_TRY(count_items(v));
        return std::nullopt;
      }
      case 11: {
        OpenValue& v = open(OpenValue::Kind::NamedTuple, depth);
        v.named.type_name = QOR_TRY(r_.text());
        std::uint64_t count = QOR_TRY(r_.u64());
        r_.reserve_backed(v.named.field_names, count);
        // The count is not checked up front. Each name takes at least its length byte, so a false
        // count ends in an end-of-buffer error.
        for (std::uint64_t i = 0; i < count; ++i) v.named.field_names.push_back(QOR_TRY(r_.text()));
        QOR_TRY(count_items(v));
        return std::nullopt;
      }
      case 12: {
        QOR_TRY(count_pairs(open(OpenValue::Kind::Dict, depth)));
        return std::nullopt;
      }
      case 21: {
        std::uint32_t kind = QOR_TRY(r_.index(kTypeKindCount));
        if (kind == kClassTypeKind) {
          OpenValue& v = open(OpenValue::Kind::ClassType, depth);
          QOR_TRY(class_prefix(v.cls));
          QOR_TRY(count_pairs(v));
          return std::nullopt;
        }
        if (kind == kExceptionTypeKind) {
          auto e = static_cast<interp::ExcType>(QOR_TRY(r_.index(interp::kExcTypeCount)));
          return PlumoObject(plumo::TypeObject{interp::PlumoType::exception(e)});
        }
        // Kinds other than class and exception are complete with their code. index() has kept it
        // below kTypeKindCount, which makes the cast valid.
        return PlumoObject(
            plumo::TypeObject{interp::PlumoType::of(static_cast<interp::PlumoTypeCode>(kind))});
      }
      case 25: {
        OpenValue& v = open(OpenValue::Kind::Instance, depth);
        QOR_TRY(class_prefix(v.cls));
        // This counts the class's attributes; the count of the instance's own follows the instance
        // id and is read in start_instance_attrs.
        QOR_TRY(count_pairs(v));
        return std::nullopt;
      }
      default:
        return std::optional<PlumoObject>(QOR_TRY(read_scalar(r_, variant)));
    }
  }

  // The reference lasts only until the next open(), as growing the vector moves its elements.
  // start_value keeps to this by opening at most one container per call.
  OpenValue& open(OpenValue::Kind kind, std::uint64_t depth) {
    OpenValue& v = open_.emplace_back();
    v.kind = kind;
    v.depth = depth;
    return v;
  }

  std::expected<void, ValueCodecError> count_items(OpenValue& v) {
    // The count is taken as read; if it is too large, the decoder runs out of input while the
    // container is still open and fails there.
    v.remaining = QOR_TRY(r_.u64());
    r_.reserve_backed(v.items, v.remaining);
    return {};
  }

  std::expected<void, ValueCodecError> count_pairs(OpenValue& v) {
    v.remaining = QOR_TRY(r_.u64());
    r_.reserve_backed(v.pairs, v.remaining);
    return {};
  }

  // The class record up to its attributes: name, id, origin flag, dataclass flag.
  std::expected<void, ValueCodecError> class_prefix(PlumoClassType& cls) {
    cls.name = QOR_TRY(r_.text());
    cls.id = QOR_TRY(r_.id());
    cls.origin = QOR_TRY(r_.boolean()) ? interp::ClassOrigin::Host : interp::ClassOrigin::Sandbox;
    cls.is_dataclass = QOR_TRY(r_.boolean());
    return {};
  }

  // The class's attributes are complete: the instance id and the instance's own attributes follow.
  std::expected<void, ValueCodecError> start_instance_attrs(OpenValue& v) {
    // The class's attributes have to leave `pairs` before the second count is read, because the
    // same vector then collects the instance's own.
    v.cls.attributes = std::move(v.pairs);
    v.pairs.clear();  // moved from, so valid but unspecified
    v.instance_id = QOR_TRY(r_.id());
    v.instance_attrs = true;
    // Sets `remaining` afresh, so the instance counts as incomplete again unless it has no
    // attributes.
    return count_pairs(v);
  }

  Reader r_;
  std::vector<OpenValue> open_;
};

}  // namespace

// Gives the exact number of bytes encode_result_value will write for the same unchanged value, and
// fails the same way if the nesting is too deep.
std::expected<std::uint64_t, ValueCodecError> result_value_size(const PlumoObject& value) {
  SizeSink sink;
  QOR_TRY(put_value(sink, value, 1));
  return sink.size;
}

// Returns the bytes used, which may be fewer than the buffer holds; the rest is left untouched. A
// buffer that is too small is reported only after the whole walk, and by then it may hold the
// beginning of the encoding, so its contents mean nothing after an error.
std::expected<std::size_t, ValueCodecError> encode_result_value(const PlumoObject& value,
                                                                std::span<std::uint8_t> buffer) {
  BufferSink sink{buffer};
  QOR_TRY(put_value(sink, value, 1));
  if (sink.full) return fail(kBufferFull);
  return sink.at;
}

// Text, byte strings and ids are copied out of the input, so `bytes` need only stay alive during
// the call.
std::expected<PlumoObject, ValueCodecError> decode_result_value(
    std::span<const std::uint8_t> bytes) {
  return ValueDecoder(bytes).run();
}

}  // namespace qor::engine
