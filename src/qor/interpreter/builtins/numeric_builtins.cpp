// abs, bin, oct, hex, chr and ord.
#include "qor/interpreter/builtins/numeric_builtins.hpp"

#include <fmt/format.h>

#include <cmath>

#include "qor/interpreter/builtins/int_text.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/operators/numeric.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

// Every refusal in this file that concerns the kind of an argument goes through here; chr() raises
// a ValueError itself when the kind is right but the number is not.
RunError type_error(std::string text) { return RunError::exc(ExcType::TypeError, std::move(text)); }

// Allocating the string can fail, and the heap's own error type has to be turned into a RunError
// before it can leave a builtin.
BuiltinResult str_result(Heap& heap, std::string_view text) {
  auto v = heap.str_value_from_text(text);
  if (!v) return std::unexpected(v.error().to_run_error());
  return *v;
}

// as_number serves purely as the gate: floats and non-numbers stop here with the TypeError, while
// bools and ints of either size pass. The digits are then made from the original value, not from
// the number read for the check.
BuiltinResult radix(Heap& heap, const Interns& interns, const Value& x, int base) {
  auto n = as_number(heap, interns, x);
  if (!n || !n->is_int())
    return std::unexpected(type_error(fmt::format("'{}' object cannot be interpreted as an integer",
                                                  x.type_name(heap, interns))));
  auto text = QOR_TRY(int_radix_text(heap, interns, x, base));
  return str_result(heap, text);
}

// The size of the code point picks the sequence length, the lead byte marks that length, and each
// further byte carries six bits. For U+20AC the third branch gives 0xe2, 0x82, 0xac. Nothing is
// validated here, so callers must pass an encodable code point.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

constexpr int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

BuiltinResult builtin_abs(Heap& heap, const Interns& interns, const Value& x) {
  switch (x.kind()) {
    case ValueKind::Bool:
      // The result is an int, so abs(True) gives 1 and not True.
      return Value::from_int(x.as_bool() ? 1 : 0);
    case ValueKind::Int: {
      // Widened before negating, because the magnitude of the smallest int64, 2^63, does not fit
      // in an int64. int128_value receives the full result.
      __int128 v = x.as_int();
      return int128_value(heap, v < 0 ? -v : v);
    }
    case ValueKind::Float:
      return Value::from_float(std::fabs(x.as_float()));
    case ValueKind::InternLongInt:
    case ValueKind::Ref: {
      if (auto n = as_number(heap, interns, x); n && n->kind == Number::Kind::Big) {
        // A big integer that is not negative is its own absolute value, so a new reference to it
        // is enough. The argument is only borrowed, which is why it cannot be returned as it
        // stands.
        if (n->big->sign() >= 0) return heap.clone_value(x);
        auto m = n->big->abs();
        if (!m) return std::unexpected(bigint_error(m.error()));
        return int_value(heap, std::move(*m));
      }
      if (x.is_ref())
        if (auto* td = std::get_if<TimeDeltaData>(&heap.get(x.as_ref()))) {
          // |td| of a normalised timedelta (0 <= nanoseconds < 1e9); the magnitude of the most
          // negative timedelta is still within the range, so this never overflows.
          __int128 total = static_cast<__int128>(td->seconds) * kNanosPerSecond + td->nanoseconds;
          // The sign is flipped on the combined total, since negating the two fields separately
          // would break the normal form. Minus half a second is stored as -1 s and 500000000 ns:
          // the total is -500000000, which becomes 0 s and 500000000 ns.
          if (total < 0) total = -total;
          TimeDeltaData out;
          out.seconds = static_cast<int64_t>(total / kNanosPerSecond);
          out.nanoseconds = static_cast<int32_t>(total % kNanosPerSecond);
          auto id = heap.alloc(HeapData{out});
          if (!id) return std::unexpected(id.error().to_run_error());
          return Value::ref(*id);
        }
      break;
    }
    default:
      break;
  }
  return std::unexpected(
      type_error(fmt::format("bad operand type for abs(): '{}'", x.type_name(heap, interns))));
}

BuiltinResult builtin_bin(Heap& heap, const Interns& interns, const Value& x) {
  return radix(heap, interns, x, 2);
}
BuiltinResult builtin_oct(Heap& heap, const Interns& interns, const Value& x) {
  return radix(heap, interns, x, 8);
}
BuiltinResult builtin_hex(Heap& heap, const Interns& interns, const Value& x) {
  return radix(heap, interns, x, 16);
}

BuiltinResult builtin_chr(Heap& heap, const Interns& interns, const Value& i) {
  int64_t code;
  if (i.is(ValueKind::Bool))
    code = i.as_bool() ? 1 : 0;
  else if (i.is(ValueKind::Int))
    code = i.as_int();
  else
    return std::unexpected(type_error(
        fmt::format("an integer is required (got type {})", i.type_name(heap, interns))));
  // This check must come before the cast and append_utf8, which would encode whatever they are
  // given. Surrogates are refused too, as UTF-8 has no encoding for them.
  if (code < 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
    return std::unexpected(RunError::exc(ExcType::ValueError, "chr() arg not in range(0x110000)"));
  std::string text;
  append_utf8(text, static_cast<char32_t>(code));
  return str_result(heap, text);
}

BuiltinResult builtin_ord(Heap& heap, const Interns& interns, const Value& c) {
  std::string_view text;
  if (c.is(ValueKind::InternString)) {
    uint32_t id = raw(c.as_string_id());
    // Interned string ids below 128 are the ASCII characters themselves, so the id is already the
    // answer and no text is read.
    if (id < 128) return Value::from_int(id);
    text = interns.get_str(c.as_string_id());
  } else if (c.is_ref() && std::holds_alternative<StrData>(heap.get(c.as_ref()))) {
    text = std::get<StrData>(heap.get(c.as_ref())).text;
  } else {
    return std::unexpected(type_error(fmt::format("ord() expected string of length 1, but {} found",
                                                  c.type_name(heap, interns))));
  }
  // Characters are counted as bytes that are not continuation bytes. An empty text counts 0 and is
  // refused below, so the first byte exists when it is read.
  std::size_t chars = 0;
  for (char b : text)
    if ((static_cast<unsigned char>(b) & 0xc0) != 0x80) ++chars;
  if (chars != 1)
    return std::unexpected(type_error(
        fmt::format("ord() expected a character, but string of length {} found", chars)));
  auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t len = text.size();
  // With exactly one character, the byte length is the length of its encoding and selects how many
  // payload bits the lead byte holds. For 0xc3 0xa9 the lead gives 3, and the loop makes 3 * 64 +
  // 41 = 233.
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(text[k]) & 0x3f);
  return Value::from_int(cp);
}

}  // namespace qor::interp
