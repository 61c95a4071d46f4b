/*
 * Runs the Python-level hexadecimal, Base64 and CRC-32 functions, which binascii_call selects by
 * index. Each one moves its arguments into owning holders, converts the options, borrows a byte
 * view of the data, computes the result in a plain vector or integer and wraps it as a value. The
 * holders must outlive the view, because the view points into the argument's storage. hex_render
 * and crc32_update touch no interpreter state, so other code can call them directly.
 */
#include "qor/interpreter/modules/binascii/binascii.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

#include "qor/fault.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/builtins/ctor_numbers.hpp"
#include "qor/interpreter/builtins/object_builtins.hpp"
#include "qor/interpreter/modules/binascii/base64_codec.hpp"
#include "qor/interpreter/modules/binascii/bound_slots.hpp"
#include "qor/interpreter/modules/binascii/byte_input.hpp"
#include "qor/interpreter/operators/numeric.hpp"
#include "qor/interpreter/protocol/equality.hpp"
#include "qor/interpreter/vm/object_protocol.hpp"
#include "qor/interpreter/vm/vm.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

// The separator byte of hexlify: the length check, then the kind.
std::expected<uint8_t, RunError> hex_separator(Vm& vm, const Value& sep) {
  // The length is judged before the type, so a value without a length and a value of the wrong
  // length each get their own error, and only a one-element value of another kind reaches the last
  // line. It also makes reading element 0 below valid.
  auto len = value_len(sep, vm.heap, vm.interns);
  if (!len) {
    return std::unexpected(RunError::exc(
        ExcType::TypeError,
        fmt::format("object of type '{}' has no len()", sep.type_name(vm.heap, vm.interns))));
  }
  if (*len != 1)
    return std::unexpected(RunError::exc(ExcType::ValueError, "sep must be length 1."));
  if (auto text = value_str_view(sep, vm.heap, vm.interns)) {
    auto c = static_cast<uint8_t>((*text)[0]);
    // A single non-ASCII character passes the length check, but its first stored byte has the high
    // bit set and is caught here.
    if (c >= 0x80) return std::unexpected(RunError::exc(ExcType::ValueError, "sep must be ASCII."));
    return c;
  }
  if (auto bytes = value_bytes_view(sep, vm.heap, vm.interns)) return (*bytes)[0];
  return std::unexpected(RunError::exc(ExcType::TypeError, "sep must be str or bytes."));
}

std::expected<Value, RunError> hexlify(Vm& vm, const FromArgsSpec& spec, ArgValues&& args) {
  auto slots = QOR_TRY(bind_owned<3>(vm, spec, std::move(args)));
  // Options are converted before the data is looked at, so with several bad arguments the count's
  // error wins, then the separator's, then the data's.
  int32_t per_sep = 1;
  if (!slots[2].get().is_undefined()) {
    LibContext lib = vm_lib_context(vm);
    auto n = int_arg_as_i32(slots[2].get(), ArgLocator{}, lib.convert());
    if (!n) {
      // The count is a C int: every out-of-range value gets the one overflow text.
      if (n.error().exc_type() == ExcType::OverflowError) {
        return std::unexpected(
            RunError::exc(ExcType::OverflowError, "Python int too large to convert to C int"));
      }
      return std::unexpected(std::move(n.error()));
    }
    per_sep = *n;
  }
  std::optional<uint8_t> sep;
  if (!slots[1].get().is_undefined()) sep = QOR_TRY(hex_separator(vm, slots[1].get()));
  ByteView data = QOR_TRY(encode_input_bytes(slots[0].get(), "", vm.heap, vm.interns));
  // Two digits and at most one separator for each byte, so three times the input is an upper bound
  // for any grouping.
  QOR_TRY(check_output_size(vm.heap, data.size() * 3));
  return new_bytes_value(vm.heap, hex_render(data, sep, per_sep));
}

int hex_digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<Value, RunError> unhexlify(Vm& vm, std::string_view name, ArgValues&& args) {
  std::vector<Value> values = QOR_TRY(into_positional(std::move(args), name, vm.heap));
  // Every argument gets an owner before the count is checked, so a call with the wrong number of
  // arguments still releases them all.
  std::vector<OwnedValue> owned;
  owned.reserve(values.size());
  for (Value v : values) owned.emplace_back(vm.heap, v);
  if (owned.size() != 1) return std::unexpected(arg_count_error(name, 1, owned.size()));
  ByteView in =
      QOR_TRY(decode_input_bytes(owned[0].get(), kBinasciiDecodeKind, vm.heap, vm.interns));
  // An even length guarantees that in[i + 1] exists in the loop below.
  if (in.size() % 2 != 0) return std::unexpected(binascii_error("Odd-length string"));
  std::vector<uint8_t> out;
  out.reserve(in.size() / 2);
  for (std::size_t i = 0; i < in.size(); i += 2) {
    int hi = hex_digit(in[i]);
    int lo = hex_digit(in[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(binascii_error("Non-hexadecimal digit found"));
    // The first digit is the high half: "4a" gives 4 << 4 | 10 = 74.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return new_bytes_value(vm.heap, std::move(out));
}

std::expected<Value, RunError> b2a_base64(Vm& vm, ArgValues&& args) {
  auto slots = QOR_TRY(bind_owned<2>(vm, sig::kB2aBase64, std::move(args)));
  ByteView data = QOR_TRY(encode_input_bytes(slots[0].get(), "", vm.heap, vm.interns));
  std::vector<uint8_t> out = QOR_TRY(b64_encode(vm.heap, data));
  bool newline = true;
  if (!slots[1].get().is_undefined())
    newline = QOR_TRY(py_bool(slots[1].get(), vm.heap, vm.interns));
  // The line feed is added here because the codec emits no line breaks; leaving the argument out
  // keeps it on.
  if (newline) out.push_back('\n');
  return new_bytes_value(vm.heap, std::move(out));
}

std::expected<Value, RunError> a2b_base64(Vm& vm, ArgValues&& args) {
  auto slots = QOR_TRY(bind_owned<2>(vm, sig::kA2bBase64, std::move(args)));
  bool strict = false;
  if (!slots[1].get().is_undefined())
    strict = QOR_TRY(py_bool(slots[1].get(), vm.heap, vm.interns));
  ByteView data =
      QOR_TRY(decode_input_bytes(slots[0].get(), kBinasciiDecodeKind, vm.heap, vm.interns));
  return new_bytes_value(vm.heap, QOR_TRY(b64_decode(vm.heap, data, strict)));
}

// The start value of crc32: any integer reduced to its low 32 bits (two's complement).
std::expected<uint32_t, RunError> crc_start(Vm& vm, const Value& v) {
  if (v.is(ValueKind::Int) || v.is(ValueKind::Bool)) {
    // The cast wraps modulo 2^32, so a start of -1 becomes 0xFFFFFFFF.
    auto num = as_number(vm.heap, vm.interns, v);
    if (num && num->kind == Number::Kind::Small) return static_cast<uint32_t>(num->small);
  } else if (auto num = as_number(vm.heap, vm.interns, v); num && num->is_int()) {
    if (num->kind == Number::Kind::Small) return static_cast<uint32_t>(num->small);
    // A big integer is stored as sign and magnitude, so its low four bytes are gathered first and
    // then negated for a negative number: a low word of 1 becomes 0xFFFFFFFF. The loop bound
    // covers a magnitude shorter than four bytes.
    std::vector<uint8_t> mag = num->big->magnitude_le();
    uint32_t low = 0;
    for (std::size_t i = 0; i < 4 && i < mag.size(); ++i) low |= uint32_t{mag[i]} << (8 * i);
    return num->big->sign() < 0 ? static_cast<uint32_t>(0u - low) : low;
  }
  return std::unexpected(RunError::exc(
      ExcType::TypeError, fmt::format("'{}' object cannot be interpreted as an integer",
                                      v.type_name(vm.heap, vm.interns))));
}

std::expected<Value, RunError> crc32(Vm& vm, ArgValues&& args) {
  auto slots = QOR_TRY(bind_owned<2>(vm, sig::kCrc32, std::move(args)));
  uint32_t start = 0;
  if (!slots[1].get().is_undefined()) start = QOR_TRY(crc_start(vm, slots[1].get()));
  ByteView data = QOR_TRY(encode_input_bytes(slots[0].get(), "", vm.heap, vm.interns));
  return Value::from_int(crc32_update(start, data));
}

}  // namespace

std::vector<uint8_t> hex_render(std::span<const uint8_t> data, std::optional<uint8_t> sep,
                                int32_t bytes_per_sep) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::size_t len = data.size();
  std::vector<uint8_t> out;
  if (!sep || bytes_per_sep == 0 || len == 0) {
    out.reserve(2 * len);
    for (uint8_t b : data) {
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 15]);
    }
    return out;
  }
  // The count is widened before abs because the smallest int32 has no positive counterpart in 32
  // bits. Capping at `len` makes an oversized count mean one group with no separator; `per` is at
  // least 1 here, so the divisions are valid.
  std::size_t per = std::min<std::size_t>(
      len, static_cast<std::size_t>(std::abs(static_cast<int64_t>(bytes_per_sep))));
  out.reserve(2 * len + len / per);
  // The length of the first group; every later group holds `per` bytes.
  std::size_t first = per;
  // A positive count aligns groups to the right end, so the short group comes first: five bytes
  // with count 2 split 1, 2, 2, and with count -2 they split 2, 2, 1.
  if (bytes_per_sep > 0 && len % per != 0) first = len % per;
  for (std::size_t i = 0; i < len; ++i) {
    if (i != 0 && (i == first || (i > first && (i - first) % per == 0))) out.push_back(*sep);
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

// The register is inverted on entry and on exit, so passing one result as the next `start` undoes
// the last inversion, and data fed in pieces gives the same value as in one call. Empty data
// returns `start` unchanged.
uint32_t crc32_update(uint32_t start, std::span<const uint8_t> data) {
  // Entry i: four reflected shift-and-reduce steps of the polynomial 0xEDB88320 applied to i.
  static constexpr std::array<uint32_t, 16> kTable = [] {
    std::array<uint32_t, 16> t{};
    for (uint32_t i = 0; i < 16; ++i) {
      uint32_t c = i;
      // For i = 1 the four steps give 0xEDB88320, 0x76DC4190, 0x3B6E20C8 and 0x1DB71064, the last
      // being the entry.
      for (int k = 0; k < 4; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t x = ~start;
  for (uint8_t b : data) {
    // The byte enters at the low end and is consumed in two table steps, low half first, as the
    // reflected form requires.
    x ^= b;
    x = kTable[x & 15] ^ (x >> 4);
    x = kTable[x & 15] ^ (x >> 4);
  }
  return ~x;
}

// The paired names share one implementation and differ only in the spec or the name passed on for
// binding and errors.
std::expected<Value, RunError> binascii_call(Vm& vm, uint8_t function, ArgValues&& args) {
  switch (function) {
    case 0:
      return hexlify(vm, sig::kHexlify, std::move(args));
    case 1:
      return unhexlify(vm, "binascii.unhexlify", std::move(args));
    case 2:
      return hexlify(vm, sig::kB2aHex, std::move(args));
    case 3:
      return unhexlify(vm, "binascii.a2b_hex", std::move(args));
    case 4:
      return b2a_base64(vm, std::move(args));
    case 5:
      return a2b_base64(vm, std::move(args));
    case 6:
      return crc32(vm, std::move(args));
    default:
      break;
  }
  // No function has taken the pack on this path, so it is released by hand before the throw. An
  // unknown index is an internal fault, not a Python error.
  args.release(vm.heap);
  throw InternalFault(fmt::format("binascii has no function {}", function));
}

}  // namespace qor::interp
