/*
 * Converts between bytes and base-85 text for the base64 module. Four bytes are read as one
 * big-endian 32-bit word and written as five digits; decoding reverses this. Base85 and Z85 share
 * one encoder and one decoder and differ in alphabet and error name, while Ascii85 has its own
 * loops because of its one-character short forms, the Adobe frame, line wrapping and ignorable
 * characters. A short last group is completed before conversion and the surplus is cut afterwards,
 * so the filling and the cut must stay matched. The entry points bind the arguments, check the
 * output size before building and return a new bytes value.
 */
#include "qor/interpreter/modules/base64/base85.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string_view>

#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/core/bigint.hpp"
#include "qor/interpreter/modules/binascii/bound_slots.hpp"
#include "qor/interpreter/modules/binascii/byte_input.hpp"
#include "qor/interpreter/operators/numeric.hpp"
#include "qor/interpreter/protocol/equality.hpp"
#include "qor/interpreter/vm/object_protocol.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

// The index of a character is its digit value, for encoding and for the reverse table in
// `b85_decode`. The order is therefore part of the format.
constexpr std::string_view kB85Alphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&()*+-;<=>?@^_`{|}~";
constexpr std::string_view kZ85Alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

RunError value_error(std::string message) {
  return RunError::exc(ExcType::ValueError, std::move(message));
}

// A slot left out is false; another value gets the interpreter's truth test, whose error is passed
// on.
std::expected<bool, RunError> flag(Vm& vm, const OwnedValue& v) {
  if (v.get().is_undefined()) return false;
  return py_bool(v.get(), vm.heap, vm.interns);
}

// Bytes past the end count as zero, so a last group of one byte 'a' reads as 0x61000000.
// `push_word` is the inverse for a full group.
uint32_t be_word(ByteView in, std::size_t i) {
  uint32_t v = 0;
  for (std::size_t j = 0; j < 4; ++j) v = v << 8 | (i + j < in.size() ? in[i + j] : 0);
  return v;
}

void push_word(std::vector<uint8_t>& out, uint32_t v) {
  for (int b = 3; b >= 0; --b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
}

// Five digits of `v`, most significant first, each written through `digit`.
template <class Digit>
void push_digits(std::vector<uint8_t>& out, uint32_t v, Digit digit) {
  // Division yields the lowest digit first, so the array is filled from the back. Five digits are
  // enough for a 32-bit word, because 85 to the fifth power is 4437053125.
  std::array<uint8_t, 5> d;
  for (int k = 4; k >= 0; --k) {
    d[k] = static_cast<uint8_t>(v % 85);
    v /= 85;
  }
  for (uint8_t x : d) out.push_back(digit(x));
}

// ---- Base85 and Z85 ----

std::expected<std::vector<uint8_t>, RunError> b85_encode(const Heap& heap, ByteView in,
                                                         std::string_view alphabet, bool pad) {
  std::size_t groups = (in.size() + 3) / 4;
  QOR_TRY(check_output_size(heap, groups * 5));
  std::vector<uint8_t> out;
  out.reserve(groups * 5);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    push_digits(out, be_word(in, i), [&](uint8_t d) { return alphabet[d]; });
  }
  // The number of zero bytes that `be_word` added; the outer remainder turns 4 into 0 for whole
  // groups. Without pad the same number of characters is dropped, so a single 'a' is cut from five
  // characters to VE. With pad the five stay, and decoding gives the zero bytes back as data.
  std::size_t short_by = (4 - in.size() % 4) % 4;
  if (!pad) out.resize(out.size() - short_by);
  return out;
}

// Whitespace is not skipped: a character outside the alphabet is an error that gives its position.
// `name` only serves the messages.
std::expected<std::vector<uint8_t>, RunError> b85_decode(const Heap& heap, ByteView in,
                                                         std::string_view alphabet,
                                                         std::string_view name) {
  std::array<int, 256> rev;
  rev.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    rev[static_cast<uint8_t>(alphabet[i])] = static_cast<int>(i);
  }
  std::size_t groups = (in.size() + 4) / 5;
  QOR_TRY(check_output_size(heap, groups * 4));
  std::vector<uint8_t> out;
  out.reserve(groups * 4);
  for (std::size_t i = 0; i < in.size(); i += 5) {
    // Must be wider than 32 bits: five digits can reach 4437053124, and the excess has to be seen
    // by the overflow test instead of wrapping around.
    uint64_t acc = 0;
    for (std::size_t j = i; j < i + 5; ++j) {
      int d = 84;  // a short last group is completed with the highest digit
      if (j < in.size()) {
        d = rev[in[j]];
        if (d < 0)
          return std::unexpected(
              value_error(fmt::format("bad {} character at position {}", name, j)));
      }
      acc = acc * 85 + static_cast<uint64_t>(d);
    }
    // Five '~' in Base85 are five digits of 84 and end up here. The fill digits count too, so a
    // lone '~' also overflows.
    if (acc > 0xFFFFFFFFull) {
      return std::unexpected(
          value_error(fmt::format("{} overflow in hunk starting at byte {}", name, i)));
    }
    push_word(out, static_cast<uint32_t>(acc));
  }
  // One byte is dropped for each digit filled in. VE is completed with three digits of 84, giving
  // a word whose top byte is still 0x61, and three bytes are dropped, leaving 'a'. A single
  // leftover character yields no byte at all.
  if (in.size() % 5 != 0) out.resize(out.size() - (5 - in.size() % 5));
  return out;
}

// ---- Ascii85 ----

// The line width of a85encode: the larger of `minimum` and `wrapcol` by the interpreter's
// ordering; nothing means unlimited (a big integer).
std::expected<std::optional<std::size_t>, RunError> a85_wrapcol_arg(Vm& vm, const Value& wrapcol,
                                                                    int64_t minimum) {
  Value min_value = Value::from_int(minimum);
  // The comparison goes through the interpreter and can fail. A value that is not above the
  // minimum returns at once and is never converted to an integer.
  bool greater = QOR_TRY(vm_compare_order(vm, 4, wrapcol, min_value));
  if (!greater) return static_cast<std::size_t>(minimum);
  auto num = as_number(vm.heap, vm.interns, wrapcol);
  if (num && num->kind == Number::Kind::Big) return std::nullopt;
  LibContext lib = vm_lib_context(vm);
  // Reached only above the minimum and when the value is not a big integer. The callback supplies
  // the error for a value that does not fit the C size type.
  int64_t w = QOR_TRY(index_to_isize(wrapcol, lib.convert(), [] {
    return RunError::exc(ExcType::OverflowError, "Python int too large to convert to C ssize_t");
  }));
  return static_cast<std::size_t>(w);
}

// Pieces of `width` bytes joined by newlines; with the Adobe frame, one more newline when the
// closing "~>" would not fit on the last line.
std::vector<uint8_t> wrap_lines(const std::vector<uint8_t>& text, std::optional<std::size_t> width,
                                bool adobe) {
  // An unlimited width (a big integer) leaves the text on one line that always has room.
  if (text.empty() || !width) return text;
  std::size_t w = *width;
  // A single line. `text` already holds the opening "<~" when framed, and the caller adds "~>"
  // later: at width 10, a text of 9 gets a newline because 9 + 2 is above 10.
  if (w >= text.size()) {
    std::vector<uint8_t> out = text;
    if (adobe && text.size() + 2 > w) out.push_back('\n');
    return out;
  }
  std::vector<uint8_t> out;
  out.reserve(text.size() + text.size() / w + 2);
  // Kept after the loop to tell how full the last line is.
  std::size_t last_len = 0;
  for (std::size_t i = 0; i < text.size(); i += w) {
    if (i != 0) out.push_back('\n');
    last_len = std::min(w, text.size() - i);
    out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(i),
               text.begin() + static_cast<std::ptrdiff_t>(i + last_len));
  }
  // At width 6, a text of 10 ends in a line of 4, which leaves room for the closing mark; a text
  // of 11 ends in a line of 5 and gets a newline.
  if (adobe && last_len + 2 > w) out.push_back('\n');
  return out;
}

// The character of a byte value as a one-character text (UTF-8 for 128..255).
std::string byte_as_char(uint8_t c) {
  std::string s;
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else {
    // Byte values from 128 up are taken as code points and need two UTF-8 bytes: 0xE9 becomes C3
    // A9. Adding the raw byte would make the error message invalid UTF-8.
    s.push_back(static_cast<char>(0xC0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return s;
}

// The characters skipped when the program passes no ignorechars. Form feed is not among them.
bool default_ignored(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\r';
}

}  // namespace

std::expected<Value, RunError> b85encode_call(Vm& vm, ArgValues&& args) {
  auto slots = QOR_TRY(bind_owned<2>(vm, sig::kB85encode, std::move(args)));
  // Tested before the bytes of b are read, so an error from the truth test is reported first.
  bool pad = QOR_TRY(flag(vm, slots[1]));
  ByteView b = QOR_TRY(encode_input_bytes(slots[0].get(), "memoryview: ", vm.heap, vm.interns));
  return new_bytes_value(vm.heap, QOR_TRY(b85_encode(vm.heap, b, kB85Alphabet, pad)));
}

std::expected<Value, RunError> b85decode_call(Vm& vm, ArgValues&& args) {
  auto slots = QOR_TRY(bind_owned<1>(vm, sig::kB85decode, std::move(args)));
  ByteView b = QOR_TRY(decode_input_bytes(slots[0].get(), kBase64DecodeKind, vm.heap, vm.interns));
  return new_bytes_value(vm.heap, QOR_TRY(b85_decode(vm.heap, b, kB85Alphabet, "base85")));
}

std::expected<Value, RunError> z85encode_call(Vm& vm, ArgValues&& args) {
  auto slots = QOR_TRY(bind_owned<1>(vm, sig::kZ85encode, std::move(args)));
  ByteView s = QOR_TRY(encode_input_bytes(slots[0].get(), "memoryview: ", vm.heap, vm.interns));
  // There is no pad argument, so the encoding of a short last group is always cut.
  return new_bytes_value(vm.heap, QOR_TRY(b85_encode(vm.heap, s, kZ85Alphabet, false)));
}

std::expected<Value, RunError> z85decode_call(Vm& vm, ArgValues&& args) {
  auto slots = QOR_TRY(bind_owned<1>(vm, sig::kZ85decode, std::move(args)));
  ByteView s = QOR_TRY(decode_input_bytes(slots[0].get(), kBase64DecodeKind, vm.heap, vm.interns));
  return new_bytes_value(vm.heap, QOR_TRY(b85_decode(vm.heap, s, kZ85Alphabet, "z85")));
}

// Slots: b, foldspaces, wrapcol, pad, adobe.
std::expected<Value, RunError> a85encode_call(Vm& vm, ArgValues&& args) {
  auto slots = QOR_TRY(bind_owned<5>(vm, sig::kA85encode, std::move(args)));
  ByteView b = QOR_TRY(encode_input_bytes(slots[0].get(), "memoryview: ", vm.heap, vm.interns));
  bool foldspaces = QOR_TRY(flag(vm, slots[1]));
  std::size_t short_by = (4 - b.size() % 4) % 4;
  // The flag is tested only when the input has a short last group; otherwise its truth test does
  // not run at all.
  bool pad = short_by != 0 && QOR_TRY(flag(vm, slots[3]));
  bool adobe = QOR_TRY(flag(vm, slots[4]));
  std::size_t groups = (b.size() + 3) / 4;
  QOR_TRY(check_output_size(vm.heap, groups * 6 + 4));
  std::vector<uint8_t> text;
  text.reserve(groups * 5 + 4);
  if (adobe) {
    text.push_back('<');
    text.push_back('~');
  }
  // Where the text of the latest group begins. The cut below needs it to recognise a last group
  // written as a single character.
  std::size_t last_start = text.size();
  for (std::size_t i = 0; i < b.size(); i += 4) {
    last_start = text.size();
    uint32_t v = be_word(b, i);
    // A zero word becomes one 'z' regardless of foldspaces, while four spaces become 'y' only when
    // it is on.
    if (v == 0) {
      text.push_back('z');
    } else if (foldspaces && v == 0x20202020u) {
      text.push_back('y');
    } else {
      // Digits 0 to 84 become '!' to 'u', which leaves 'y' and 'z' free for the short forms.
      push_digits(text, v, [](uint8_t d) { return static_cast<uint8_t>(d + 33); });
    }
  }
  if (short_by != 0 && !pad) {
    // A short group of zero bytes was folded to 'z', which has no digits to cut, so it is first
    // spelled out as five '!'. One zero byte then loses three of them and becomes two '!'. The 'y'
    // form cannot occur here, because the added zero bytes differ from spaces.
    if (text.size() - last_start == 1 && text.back() == 'z') {
      text.resize(last_start);
      text.insert(text.end(), 5, '!');
    }
    text.resize(text.size() - short_by);
  }
  bool wrap = false;
  // A wrapcol that is missing or false, such as 0, means no wrapping.
  if (!slots[2].get().is_undefined()) wrap = QOR_TRY(py_bool(slots[2].get(), vm.heap, vm.interns));
  if (wrap) {
    // With the frame the minimum is 2, so that the opening mark is not split over two lines.
    auto width = QOR_TRY(a85_wrapcol_arg(vm, slots[2].get(), adobe ? 2 : 1));
    text = wrap_lines(text, width, adobe);
  }
  // Added after wrapping, so the closing mark is never broken; `wrap_lines` has already started a
  // new line if it would not fit.
  if (adobe) {
    text.push_back('~');
    text.push_back('>');
  }
  return new_bytes_value(vm.heap, std::move(text));
}

// Slots: b, foldspaces, adobe, ignorechars.
std::expected<Value, RunError> a85decode_call(Vm& vm, ArgValues&& args) {
  auto slots = QOR_TRY(bind_owned<4>(vm, sig::kA85decode, std::move(args)));
  ByteView view =
      QOR_TRY(decode_input_bytes(slots[0].get(), kBase64DecodeKind, vm.heap, vm.interns));
  // A private copy: the membership test of a program's ignorechars may run program code.
  std::vector<uint8_t> data(view.begin(), view.end());
  if (QOR_TRY(flag(vm, slots[2]))) {
    auto ends_with = [&](char a, char b) {
      return data.size() >= 2 && data[data.size() - 2] == a && data.back() == b;
    };
    if (!ends_with('~', '>')) {
      return std::unexpected(value_error("Ascii85 encoded byte sequences must end with b'~>'"));
    }
    // The opening mark is optional, while the closing one is required.
    bool framed = data.size() >= 2 && data[0] == '<' && data[1] == '~';
    if (framed) {
      // Up to four bytes there is nothing between the marks. In the three bytes <~> they even
      // share the '~', so cutting two bytes from each end would overlap.
      if (data.size() <= 4) {
        data.clear();
      } else {
        data = std::vector<uint8_t>(data.begin() + 2, data.end() - 2);
      }
    } else {
      data.resize(data.size() - 2);
    }
  }
  bool foldspaces = QOR_TRY(flag(vm, slots[1]));
  const Value& ignorechars = slots[3].get();
  // Four bytes for each five characters, with two spare groups for rounding and for the fill at
  // the end.
  std::size_t bound = (data.size() / 5 + 2) * 4;
  std::size_t shorts = 0;
  // A 'z' or 'y' gives four bytes from one character, so each adds four to the bound. With
  // foldspaces off a 'y' is counted as well, which only makes the bound looser.
  for (uint8_t c : data) shorts += (c == 'z' || c == 'y');
  bound += shorts * 4;
  QOR_TRY(check_output_size(vm.heap, bound));
  std::vector<uint8_t> out;
  out.reserve(bound);
  uint64_t acc = 0;
  int count = 0;
  uint64_t slow = 0;
  // Four extra 'u', the highest digit, run through the same loop to complete a last short group.
  std::size_t n = data.size() + 4;
  for (std::size_t i = 0; i < n; ++i) {
    uint8_t c = i < data.size() ? data[i] : 'u';
    if (c >= '!' && c <= 'u') {
      acc = acc * 85 + (c - 33);
      if (++count == 5) {
        // Five digits can exceed 32 bits, as five 'u' do. The fill digits are included in this
        // test.
        if (acc > 0xFFFFFFFFull) return std::unexpected(value_error("Ascii85 overflow"));
        push_word(out, static_cast<uint32_t>(acc));
        acc = 0;
        count = 0;
      }
    } else if (c == 'z') {
      // The short forms stand for a whole group and are valid only between groups, where `count`
      // is 0.
      if (count != 0) return std::unexpected(value_error("z inside Ascii85 5-tuple"));
      push_word(out, 0);
    } else if (foldspaces && c == 'y') {
      if (count != 0) return std::unexpected(value_error("y inside Ascii85 5-tuple"));
      push_word(out, 0x20202020u);
    } else {
      // A membership test may run program code and cost far more than a digit, so the time limit
      // is checked at every 64th character that lands here.
      if (++slow % 64 == 0) {
        auto t = vm.heap.tracker().check_time();
        if (!t) return std::unexpected(t.error().to_run_error());
      }
      // Reached only by characters that are neither digits nor active short forms, so listing a
      // digit in ignorechars has no effect. An ignored character may stand inside a group, since
      // `acc` and `count` are left alone.
      bool ignored = ignorechars.is_undefined()
                         ? default_ignored(c)
                         : QOR_TRY(vm_contains(vm, ignorechars, Value::from_int(c)));
      if (!ignored) {
        return std::unexpected(
            value_error(fmt::format("Non-Ascii85 digit found: {}", byte_as_char(c))));
      }
    }
  }
  // Two leftover characters take three fill digits to complete a group, and the fourth leaves
  // `count` at 1, so three bytes are dropped and one remains. After whole groups the fill only
  // reaches a count of 4 and nothing is dropped.
  std::size_t drop = static_cast<std::size_t>(4 - count);
  out.resize(out.size() > drop ? out.size() - drop : 0);
  return new_bytes_value(vm.heap, std::move(out));
}

}  // namespace qor::interp
