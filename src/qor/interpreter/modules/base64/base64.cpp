/*
 * Runs the functions of the base64 module on interpreter values. `base64_call` picks a function by
 * index and hands it the argument pack; that function binds the pack into owned slots, takes a
 * view of the input bytes, runs a codec and wraps the output in a new bytes value. Base32 and
 * Base16 are coded here, Base64 goes through the binascii codec, and the Base85 family is passed
 * on to base85. Alternative alphabets are handled by translating bytes through a 256-entry table,
 * after encoding or before decoding, so the Base64 codec knows only the standard alphabet. Errors
 * leave through QOR_TRY before a result value is made.
 */
#include "qor/interpreter/modules/base64/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "qor/fault.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/builtins/object_builtins.hpp"
#include "qor/interpreter/core/text_repr.hpp"
#include "qor/interpreter/modules/base64/base85.hpp"
#include "qor/interpreter/modules/binascii/base64_codec.hpp"
#include "qor/interpreter/modules/binascii/bound_slots.hpp"
#include "qor/interpreter/modules/binascii/byte_input.hpp"
#include "qor/interpreter/protocol/equality.hpp"
#include "qor/interpreter/vm/object_protocol.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

using Table = std::array<uint8_t, 256>;

// The starting point for the translations below: callers overwrite a few entries and the other
// bytes pass through unchanged.
Table identity_table() {
  Table t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
  return t;
}

// Writes to a new buffer because the view belongs to the caller's argument, which must not change.
// `translate_in_place` is for buffers this code owns.
std::vector<uint8_t> translated(ByteView in, const Table& t) {
  std::vector<uint8_t> out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = t[in[i]];
  return out;
}

void translate_in_place(std::vector<uint8_t>& bytes, const Table& t) {
  for (uint8_t& b : bytes) b = t[b];
}

// The truth of an optional flag: false when unset.
std::expected<bool, RunError> flag(Vm& vm, const OwnedValue& v) {
  // An undefined slot means the argument was left out. An explicit None is not undefined and goes
  // through the ordinary truth test, which can fail.
  if (v.get().is_undefined()) return false;
  return py_bool(v.get(), vm.heap, vm.interns);
}

// For optional arguments where None means the same as leaving them out.
bool given(const OwnedValue& v) { return !v.get().is_undefined() && !v.get().is(ValueKind::None); }

RunError assertion_error(std::string message) {
  return RunError::exc(ExcType::AssertionError, std::move(message));
}

std::string bytes_repr_text(ByteView bytes) {
  std::string out;
  append_bytes_repr(out, bytes);
  return out;
}

// A private copy of decoder input.
std::vector<uint8_t> copy_of(ByteView in) { return std::vector<uint8_t>(in.begin(), in.end()); }

// ---- Base64 ----

std::expected<Value, RunError> b64encode(Vm& vm, ArgValues&& args) {
  // Slots: s, altchars. The input is encoded before altchars is looked at, so an error in the
  // input is reported first.
  auto slots = QOR_TRY(bind_owned<2>(vm, sig::kB64encode, std::move(args)));
  ByteView s = QOR_TRY(encode_input_bytes(slots[0].get(), "", vm.heap, vm.interns));
  std::vector<uint8_t> out = QOR_TRY(b64_encode(vm.heap, s));
  if (given(slots[1])) {
    const Value& alt = slots[1].get();
    // The length is asked of the object itself before its bytes are read: a value without a length
    // gives the TypeError, and a length other than 2 gives the AssertionError whose message is the
    // repr of the value.
    auto len = value_len(alt, vm.heap, vm.interns);
    if (!len) {
      return std::unexpected(RunError::exc(
          ExcType::TypeError,
          fmt::format("object of type '{}' has no len()", alt.type_name(vm.heap, vm.interns))));
    }
    if (*len != 2) return std::unexpected(assertion_error(QOR_TRY(vm_repr_text(vm, alt))));
    ByteView chars = QOR_TRY(encode_input_bytes(alt, "", vm.heap, vm.interns));
    Table t = identity_table();
    // Both replacements happen in one pass through the table, so altchars of b'/+' really swaps
    // the two characters instead of mapping one onto the other. The '=' padding is not touched.
    t['+'] = chars[0];
    t['/'] = chars[1];
    translate_in_place(out, t);
  }
  return new_bytes_value(vm.heap, std::move(out));
}

std::expected<Value, RunError> b64decode(Vm& vm, ArgValues&& args) {
  // Slots: s, altchars, validate.
  auto slots = QOR_TRY(bind_owned<3>(vm, sig::kB64decode, std::move(args)));
  ByteView s = QOR_TRY(decode_input_bytes(slots[0].get(), kBase64DecodeKind, vm.heap, vm.interns));
  // Declared outside the branch because `s` may be pointed at it and is still read by the decoder
  // after the branch ends.
  std::vector<uint8_t> copy;
  if (given(slots[1])) {
    ByteView chars =
        QOR_TRY(decode_input_bytes(slots[1].get(), kBase64DecodeKind, vm.heap, vm.interns));
    if (chars.size() != 2) return std::unexpected(assertion_error(bytes_repr_text(chars)));
    Table t = identity_table();
    // The reverse of the mapping in `b64encode`: with altchars b'-_', the text -_8= becomes +/8=
    // before decoding. '+' and '/' keep their identity entries, so they are still accepted. If
    // both altchars are the same byte, the second assignment wins and it reads as '/'.
    t[chars[0]] = '+';
    t[chars[1]] = '/';
    copy = translated(s, t);
    s = copy;
  }
  bool strict = QOR_TRY(flag(vm, slots[2]));
  return new_bytes_value(vm.heap, QOR_TRY(b64_decode(vm.heap, s, strict)));
}

// The common body of the standard and the URL-safe encoder; `spec` supplies the signature that the
// arguments are bound against.
std::expected<Value, RunError> standard_b64encode(Vm& vm, const FromArgsSpec& spec,
                                                  ArgValues&& args, bool urlsafe) {
  auto slots = QOR_TRY(bind_owned<1>(vm, spec, std::move(args)));
  ByteView s = QOR_TRY(encode_input_bytes(slots[0].get(), "", vm.heap, vm.interns));
  std::vector<uint8_t> out = QOR_TRY(b64_encode(vm.heap, s));
  if (urlsafe) {
    // The bytes FB FF encode to +/8= and leave here as -_8=.
    Table t = identity_table();
    t['+'] = '-';
    t['/'] = '_';
    translate_in_place(out, t);
  }
  return new_bytes_value(vm.heap, std::move(out));
}

// The common body of the standard and the URL-safe decoder. Neither has a validate argument, so
// the codec runs with strict off.
std::expected<Value, RunError> standard_b64decode(Vm& vm, const FromArgsSpec& spec,
                                                  ArgValues&& args, bool urlsafe) {
  auto slots = QOR_TRY(bind_owned<1>(vm, spec, std::move(args)));
  ByteView s = QOR_TRY(decode_input_bytes(slots[0].get(), kBase64DecodeKind, vm.heap, vm.interns));
  std::vector<uint8_t> copy;
  if (urlsafe) {
    // The URL-safe form adds '-' and '_' to the accepted characters; '+' and '/' still map to
    // themselves and go on working.
    Table t = identity_table();
    t['-'] = '+';
    t['_'] = '/';
    copy = translated(s, t);
    s = copy;
  }
  return new_bytes_value(vm.heap, QOR_TRY(b64_decode(vm.heap, s, false)));
}

// Lines of at most 57 input bytes (76 characters), each followed by a newline.
std::expected<Value, RunError> encodebytes(Vm& vm, ArgValues&& args) {
  // A multiple of 3, so only the last line can end in padding.
  constexpr std::size_t kMaxBinSize = 57;
  auto slots = QOR_TRY(bind_owned<1>(vm, sig::kEncodebytes, std::move(args)));
  ByteView s = QOR_TRY(encodebytes_input(slots[0].get(), vm.heap, vm.interns));
  // Rounded up, with 77 bytes for each line and its newline. This is an upper bound: 58 input
  // bytes give two lines and a bound of 154, while the text takes 77 + 5 = 82. Empty input has no
  // lines and gives empty output without a newline.
  std::size_t lines = (s.size() + kMaxBinSize - 1) / kMaxBinSize;
  QOR_TRY(check_output_size(vm.heap, lines * 77));
  std::vector<uint8_t> out;
  out.reserve(lines * 77);
  for (std::size_t i = 0; i < s.size(); i += kMaxBinSize) {
    std::vector<uint8_t> line =
        QOR_TRY(b64_encode(vm.heap, s.subspan(i, std::min(kMaxBinSize, s.size() - i))));
    out.insert(out.end(), line.begin(), line.end());
    out.push_back('\n');
  }
  return new_bytes_value(vm.heap, std::move(out));
}

// The text goes to the decoder with its newlines still in it and strict off; nothing is split into
// lines here.
std::expected<Value, RunError> decodebytes(Vm& vm, ArgValues&& args) {
  auto slots = QOR_TRY(bind_owned<1>(vm, sig::kDecodebytes, std::move(args)));
  ByteView s = QOR_TRY(encodebytes_input(slots[0].get(), vm.heap, vm.interns));
  return new_bytes_value(vm.heap, QOR_TRY(b64_decode(vm.heap, s, false)));
}

// ---- Base32 ----

constexpr std::string_view kB32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// In both alphabets the index of a character is its 5-bit value; `b32_encode` indexes the string
// and `b32_decode` builds its reverse table from it.
constexpr std::string_view kB32HexAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUV";

// Each group of 5 bytes is 40 bits and becomes 8 characters of 5 bits. A short last group is
// filled with '=' to 8, so the output length is a multiple of 8.
std::expected<std::vector<uint8_t>, RunError> b32_encode(const Heap& heap, ByteView in,
                                                         std::string_view alphabet) {
  std::size_t groups = (in.size() + 4) / 5;
  QOR_TRY(check_output_size(heap, groups * 8));
  std::vector<uint8_t> out;
  out.reserve(groups * 8);
  static constexpr int kChars[] = {0, 2, 4, 5, 7, 8};  // characters for 0..5 bytes
  for (std::size_t i = 0; i < in.size(); i += 5) {
    std::size_t k = std::min<std::size_t>(5, in.size() - i);
    uint64_t v = 0;
    // Missing bytes count as zero, which keeps the bytes that are there at the top of the 40 bits,
    // where the character loop starts reading.
    for (std::size_t j = 0; j < 5; ++j) v = v << 8 | (j < k ? in[i + j] : 0);
    for (int c = 0; c < 8; ++c) {
      if (c < kChars[k]) {
        // For the single byte 'f' (0x66) the first shift gives 12, 'M', and the second gives 24,
        // 'Y'. kChars[1] is 2, so six '=' follow: MY======.
        out.push_back(alphabet[(v >> (35 - 5 * c)) & 31]);
      } else {
        out.push_back('=');
      }
    }
  }
  return out;
}

// In ASCII the two cases differ only in bit 0x20. The range test matters, because flipping that
// bit in other bytes would turn them into different characters.
void upper_case_in_place(std::vector<uint8_t>& bytes) {
  for (uint8_t& b : bytes) {
    if (b >= 'a' && b <= 'z') b ^= 0x20;
  }
}

// Callers must have checked that the length is a multiple of 8. The padding test and the final cut
// both depend on it.
std::expected<std::vector<uint8_t>, RunError> b32_decode(const Heap& heap,
                                                         const std::vector<uint8_t>& s,
                                                         std::string_view alphabet) {
  std::array<int8_t, 256> rev;
  rev.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    rev[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  }
  // Only '=' at the end counts as padding. One in the middle stays in the data, has no entry in
  // the reverse table and is reported as a non-base32 digit.
  std::size_t data_len = s.size();
  while (data_len > 0 && s[data_len - 1] == '=') --data_len;
  std::size_t pads = s.size() - data_len;
  // Five bytes for each full group, plus five for a possible short one, which is also written as
  // five bytes before the cut below.
  std::size_t bound = data_len / 8 * 5 + 5;
  QOR_TRY(check_output_size(heap, bound));
  std::vector<uint8_t> out;
  out.reserve(bound);
  uint64_t acc = 0;
  for (std::size_t i = 0; i < data_len; i += 8) {
    acc = 0;
    std::size_t end = std::min(data_len, i + 8);
    for (std::size_t j = i; j < end; ++j) {
      int v = rev[s[j]];
      if (v < 0) return std::unexpected(binascii_error("Non-base32 digit found"));
      acc = acc << 5 | static_cast<uint64_t>(v);
    }
    // A short last group (only before padding) is aligned as if padded with zero digits.
    acc <<= 5 * (i + 8 - end);
    // Five bytes are written even for a short group; the surplus is removed once the padding count
    // has been accepted.
    for (int b = 4; b >= 0; --b) out.push_back(static_cast<uint8_t>(acc >> (8 * b)));
  }
  // Encoding 1 to 4 leftover bytes leaves 6, 4, 3 or 1 pad characters, so other counts cannot come
  // from an encoder. Digits are checked earlier, so a bad digit is reported before bad padding.
  if (pads != 0 && pads != 1 && pads != 3 && pads != 4 && pads != 6) {
    return std::unexpected(binascii_error("Incorrect padding"));
  }
  // The last five bytes are replaced by the number that the digits really carry: 6 pads give 13 /
  // 8 = 1 byte, 4 give 2, 3 give 3 and 1 gives 4. MY====== thus shrinks from 5 bytes to the single
  // 'f'.
  if (pads > 0 && !out.empty()) out.resize(out.size() - 5 + (43 - 5 * pads) / 8);
  return out;
}

std::expected<Value, RunError> b32encode(Vm& vm, const FromArgsSpec& spec, ArgValues&& args,
                                         std::string_view alphabet) {
  auto slots = QOR_TRY(bind_owned<1>(vm, spec, std::move(args)));
  ByteView s = QOR_TRY(encode_input_bytes(slots[0].get(), "memoryview: ", vm.heap, vm.interns));
  return new_bytes_value(vm.heap, QOR_TRY(b32_encode(vm.heap, s, alphabet)));
}

std::expected<Value, RunError> b32decode(Vm& vm, ArgValues&& args) {
  // Slots: s, casefold, map01.
  auto slots = QOR_TRY(bind_owned<3>(vm, sig::kB32decode, std::move(args)));
  ByteView s = QOR_TRY(decode_input_bytes(slots[0].get(), kBase64DecodeKind, vm.heap, vm.interns));
  // The mapping and case steps rewrite bytes, so they work on a copy and leave the argument as it
  // is.
  std::vector<uint8_t> copy = copy_of(s);
  if (copy.size() % 8 != 0) return std::unexpected(binascii_error("Incorrect padding"));
  if (given(slots[2])) {
    ByteView m =
        QOR_TRY(decode_input_bytes(slots[2].get(), kBase64DecodeKind, vm.heap, vm.interns));
    if (m.size() != 1) return std::unexpected(assertion_error(bytes_repr_text(m)));
    Table t = identity_table();
    // The digits 0 and 1 are not in this alphabet and would be rejected without map01. The mapping
    // runs before case folding, so a map01 of b'l' works only when casefold is on.
    t['0'] = 'O';
    t['1'] = m[0];
    translate_in_place(copy, t);
  }
  if (QOR_TRY(flag(vm, slots[1]))) upper_case_in_place(copy);
  return new_bytes_value(vm.heap, QOR_TRY(b32_decode(vm.heap, copy, kB32Alphabet)));
}

// There is no map01 slot here, because 0 and 1 are digits of the hex alphabet.
std::expected<Value, RunError> b32hexdecode(Vm& vm, ArgValues&& args) {
  auto slots = QOR_TRY(bind_owned<2>(vm, sig::kB32hexdecode, std::move(args)));
  ByteView s = QOR_TRY(decode_input_bytes(slots[0].get(), kBase64DecodeKind, vm.heap, vm.interns));
  std::vector<uint8_t> copy = copy_of(s);
  if (copy.size() % 8 != 0) return std::unexpected(binascii_error("Incorrect padding"));
  if (QOR_TRY(flag(vm, slots[1]))) upper_case_in_place(copy);
  return new_bytes_value(vm.heap, QOR_TRY(b32_decode(vm.heap, copy, kB32HexAlphabet)));
}

// ---- Base16 ----

std::expected<Value, RunError> b16encode(Vm& vm, ArgValues&& args) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  auto slots = QOR_TRY(bind_owned<1>(vm, sig::kB16encode, std::move(args)));
  ByteView s = QOR_TRY(encode_input_bytes(slots[0].get(), "", vm.heap, vm.interns));
  QOR_TRY(check_output_size(vm.heap, 2 * s.size()));
  std::vector<uint8_t> out;
  out.reserve(2 * s.size());
  for (uint8_t b : s) {
    // High half first: 0x2F becomes 2F.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return new_bytes_value(vm.heap, std::move(out));
}

std::expected<Value, RunError> b16decode(Vm& vm, ArgValues&& args) {
  auto slots = QOR_TRY(bind_owned<2>(vm, sig::kB16decode, std::move(args)));
  ByteView s = QOR_TRY(decode_input_bytes(slots[0].get(), kBase64DecodeKind, vm.heap, vm.interns));
  std::vector<uint8_t> copy = copy_of(s);
  if (QOR_TRY(flag(vm, slots[1]))) upper_case_in_place(copy);
  // Lower-case letters are not digits here; they pass only if casefold has already raised them.
  auto digit = [](uint8_t c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // A full pass before the length test, so ABG is reported for its bad digit and not for its odd
  // length. It also lets the loop below use `digit` without testing for -1.
  for (uint8_t c : copy) {
    if (digit(c) < 0) return std::unexpected(binascii_error("Non-base16 digit found"));
  }
  if (copy.size() % 2 != 0) return std::unexpected(binascii_error("Odd-length string"));
  std::vector<uint8_t> out;
  out.reserve(copy.size() / 2);
  for (std::size_t i = 0; i < copy.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(digit(copy[i]) << 4 | digit(copy[i + 1])));
  }
  return new_bytes_value(vm.heap, std::move(out));
}

}  // namespace

// The cases must keep the order of the namespace, since the index is the only link between a name
// and its function. Each case moves the argument pack into the callee, which then owns it.
std::expected<Value, RunError> base64_call(Vm& vm, uint8_t function, ArgValues&& args) {
  switch (function) {
    case 0:
      return b64encode(vm, std::move(args));
    case 1:
      return b64decode(vm, std::move(args));
    case 2:
      return standard_b64encode(vm, sig::kStandardB64encode, std::move(args), false);
    case 3:
      return standard_b64decode(vm, sig::kStandardB64decode, std::move(args), false);
    case 4:
      return standard_b64encode(vm, sig::kUrlsafeB64encode, std::move(args), true);
    case 5:
      return standard_b64decode(vm, sig::kUrlsafeB64decode, std::move(args), true);
    case 6:
      return b32encode(vm, sig::kB32encode, std::move(args), kB32Alphabet);
    case 7:
      return b32decode(vm, std::move(args));
    case 8:
      return b32encode(vm, sig::kB32hexencode, std::move(args), kB32HexAlphabet);
    case 9:
      return b32hexdecode(vm, std::move(args));
    case 10:
      return b16encode(vm, std::move(args));
    case 11:
      return b16decode(vm, std::move(args));
    case 12:
      return encodebytes(vm, std::move(args));
    case 13:
      return decodebytes(vm, std::move(args));
    case 14:
      return b85encode_call(vm, std::move(args));
    case 15:
      return b85decode_call(vm, std::move(args));
    case 16:
      return z85encode_call(vm, std::move(args));
    case 17:
      return z85decode_call(vm, std::move(args));
    case 18:
      return a85encode_call(vm, std::move(args));
    case 19:
      return a85decode_call(vm, std::move(args));
    default:
      break;
  }
  // No callee has taken the pack on this path, so it must be released here before the throw.
  args.release(vm.heap);
  throw InternalFault(fmt::format("base64 has no function {}", function));
}

}  // namespace qor::interp
