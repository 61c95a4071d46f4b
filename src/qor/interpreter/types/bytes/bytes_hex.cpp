// hex and fromhex of bytes. hex sizes its whole text (digits and separators) before writing
// it; fromhex reads its text by code points, so its positions are character indexes.

#include <fmt/format.h>

#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/convert.hpp"
#include "qor/interpreter/builtins/args/spec.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/heap/owned.hpp"
#include "qor/interpreter/types/bytes/bytes_common.hpp"
#include "qor/interpreter/types/context.hpp"
#include "qor/interpreter/types/lib_context.hpp"

namespace qor::interp::bytes_detail {

namespace {

// The order in this text fixes the slots that hex_method takes: 0 for the separator and 1 for the
// group size.
inline constexpr FromArgsSpec kHex = make_spec("hex", "[sep], [bytes_per_sep]", ArgStyle::Keywords);

RunError value_error(std::string msg) { return RunError::exc(ExcType::ValueError, std::move(msg)); }

RunError int_overflow() {
  return RunError::exc(ExcType::OverflowError, "Python int too large to convert to C int");
}

// The separator byte: a str or bytes of exactly one ASCII byte.
std::expected<char, RunError> sep_arg(StrContext& cx, const Value& v) {
  std::optional<std::string_view> s = str_detail::str_view(cx, v);
  if (!s) s = bytes_view(cx, v);
  if (!s) return std::unexpected(type_error("sep must be str or bytes"));
  // The size is tested first, so the first byte is not read from an empty separator. A non-ASCII
  // character in a str takes at least two bytes and fails on size; the second test catches a
  // single byte of 128 or more in a bytes value.
  if (s->size() != 1 || static_cast<unsigned char>((*s)[0]) >= 128) {
    return std::unexpected(value_error("sep must be a single ASCII character"));
  }
  return (*s)[0];
}

std::expected<int64_t, RunError> group_arg(StrContext& cx, const Value& v) {
  // A missing or None group size puts the separator between all bytes.
  if (v.is_undefined() || v.is(ValueKind::None)) return 1;
  int64_t n = QOR_TRY(str_detail::index_arg(cx, v));
  // The size must fit in 32 bits, which also means that hex_method can negate it without overflow.
  if (n < INT32_MIN || n > INT32_MAX) return std::unexpected(int_overflow());
  return n;
}

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

MethodResult hex_method(StrContext& cx, std::string_view content, ArgValues&& args) {
  BoundArgs<2> b(kHex);
  QOR_TRY(bind_checked(b, std::move(args), cx.heap, cx.interns));
  OwnedValue sep_value(cx.heap, b.take(0)), group_value(cx.heap, b.take(1));
  std::optional<char> sep;
  int64_t per = 0;
  if (!sep_value.get().is_undefined() && !sep_value.get().is(ValueKind::None)) {
    // The separator is kept as a copied char, so both argument values can be released before the
    // text is built. Without a separator the group size is not looked at.
    sep = QOR_TRY(sep_arg(cx, sep_value.get()));
    per = QOR_TRY(group_arg(cx, group_value.get()));
  }
  sep_value.reset();
  group_value.reset();
  std::size_t n = content.size();
  std::size_t g = per < 0 ? static_cast<std::size_t>(-per) : static_cast<std::size_t>(per);
  // Separators stand only between groups, hence n - 1: 5 bytes in groups of 2 need 4 / 2 = 2. A
  // group size of 0 turns them off.
  std::size_t separators = (!sep || g == 0 || n == 0) ? 0 : (n - 1) / g;
  std::size_t total = sat_add(sat_mul(n, 2), separators);
  // The full length is checked against the limit before the string is resized to it.
  if (auto ok = cx.heap.tracker().check_result_size(total); !ok) {
    return std::unexpected(ok.error().to_run_error());
  }
  std::string out;
  out.resize(total);
  char* p = out.data();
  // With a positive count the groups are counted from the right: the first one is short.
  std::size_t first = separators == 0 ? n : per > 0 ? (n % g == 0 ? g : n % g) : g;
  for (std::size_t i = 0; i < n; ++i) {
    // Five bytes with size 2 have a first group of 1, so separators precede bytes 1 and 3, as in
    // "aa:bbcc:ddee". With size -2 the first group is 2 and they precede bytes 2 and 4, as in
    // "aabb:ccdd:ee".
    if (separators != 0 && i >= first && (i - first) % g == 0) *p++ = *sep;
    auto c = static_cast<unsigned char>(content[i]);
    *p++ = kDigits[c >> 4];
    *p++ = kDigits[c & 15];
  }
  return string_to_str_value(std::move(out), cx.heap);
}

MethodResult fromhex_method(StrContext& cx, ArgValues&& args) {
  OwnedValue arg(cx.heap, QOR_TRY(exactly_one_arg(std::move(args), "bytes.fromhex", cx.heap)));
  auto text = str_detail::str_view(cx, arg.get());
  if (!text) {
    return std::unexpected(type_error(fmt::format("fromhex() argument must be str, not {}",
                                                  str_detail::type_name(cx, arg.get()))));
  }
  auto digit = [](char32_t c) -> int {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
  };
  auto bad = [](std::size_t at) {
    return value_error(
        fmt::format("non-hexadecimal number found in fromhex() arg at position {}", at));
  };
  std::vector<uint8_t> out;
  // Two digits make one byte, so half the text's size is enough room.
  out.reserve(text->size() / 2);
  // `i` is the byte offset that decode_next moves on, while `pos` counts characters for the error
  // messages.
  std::size_t i = 0, pos = 0;
  while (i < text->size()) {
    char32_t c = str_detail::decode_next(*text, i);
    // White space is skipped only between pairs. In "a b" the space is read as the second digit
    // and is reported at position 1.
    if (str_detail::is_white_space(c)) {
      ++pos;
      continue;
    }
    int hi = digit(c);
    if (hi < 0) return std::unexpected(bad(pos));
    ++pos;
    // The text ended after the first digit of a pair, as in "abc"; this test also keeps
    // decode_next from reading past the end.
    if (i == text->size()) {
      return std::unexpected(
          value_error("fromhex() arg must contain an even number of hexadecimal digits"));
    }
    int lo = digit(str_detail::decode_next(*text, i));
    if (lo < 0) return std::unexpected(bad(pos));
    ++pos;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return bytes_result(cx, std::move(out));
}

}  // namespace qor::interp::bytes_detail
