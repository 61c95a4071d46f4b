/*
 * Computes a 128-bit number from a value's kind and content, or from its heap id, and hands it out
 * as an integer value. value_identity picks a code and a payload; kinds made of several small
 * parts go through packed_payload, which writes them as bytes and folds those into one number.
 * value_py_id then returns the number as an Int or, when it is too large, as a new big integer,
 * the one step here that allocates.
 */
#include "qor/interpreter/protocol/identity.hpp"

#include <bit>

#include "qor/fault.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

// A zeroed 14-byte buffer and its cursor.
class IdentityWriter {
 public:
  void write(uint8_t b) {
    // Fourteen bytes fold to less than 2^113, so the later payload * 32 + code still fits in 128
    // bits.
    if (n_ == sizeof buf_) throw InternalFault("identity enum payload fits in 14 bytes");
    buf_[n_++] = b;
  }
  void write_pair(uint8_t a, uint8_t b) {
    write(a);
    write(b);
  }
  // Seven bits per byte, low group first, with the top bit set while more follow: 300 becomes 0xAC
  // 0x02. Zero still writes one byte.
  void write_leb128(uint64_t v) {
    do {
      uint8_t byte = v & 0x7f;
      v >>= 7;
      write(v ? byte | 0x80 : byte);
    } while (v);
  }
  // A leading 1 followed by the bytes read as a big-endian number.
  unsigned __int128 fold() const {
    // The leading 1 keeps the length and leading zeros significant: one zero byte gives 256, two
    // give 65536.
    unsigned __int128 p = 1;
    for (std::size_t i = 0; i < n_; ++i) p = p * 256 + buf_[i];
    return p;
  }

 private:
  uint8_t buf_[14] = {};
  std::size_t n_ = 0;
};

unsigned __int128 packed_payload(const Value& v) {
  IdentityWriter w;
  switch (v.kind()) {
    case ValueKind::Builtin: {
      Builtins b = v.as_builtin();
      switch (b.kind) {
        case Builtins::Kind::Function:
          w.write_pair(0, static_cast<uint8_t>(b.function));
          break;
        case Builtins::Kind::ExcType:
          w.write_pair(1, static_cast<uint8_t>(b.exc_type));
          break;
        case Builtins::Kind::Type:
          w.write_pair(2, static_cast<uint8_t>(b.type.kind));
          if (b.type.kind == TypeKind::Instance) w.write_leb128(b.type.payload);
          if (b.type.kind == TypeKind::Exception) w.write(static_cast<uint8_t>(b.type.payload));
          break;
      }
      break;
    }
    case ValueKind::ModuleFunction: {
      ModuleFunction f = v.as_module_function();
      // For these two modules the function byte is fixed at 0, so f.function has no effect on the
      // identity.
      bool single = f.module == BuiltinModule::Collections || f.module == BuiltinModule::Functools;
      w.write_pair(static_cast<uint8_t>(f.module), single ? 0 : f.function);
      if (f.module == BuiltinModule::Dataclasses && f.function == 2) {
        w.write_pair(f.options.eq ? 1 : 0, f.options.frozen ? 1 : 0);
      }
      break;
    }
    case ValueKind::Marker:
      // Marker ids count from 1000 here, so id 1000 writes a single 0 byte and folds to 256.
      w.write_leb128(raw(v.as_marker()) - 1000);
      break;
    case ValueKind::Property:
      w.write_pair(0, 0);
      break;
    default:
      throw InternalFault("identity: not a packed variant");
  }
  return w.fold();
}

}  // namespace

// The codes are distinct and below 32, so values of different kinds cannot collide. Renumbering
// one changes every id of that kind.
Identity value_identity(const Value& v) {
  unsigned __int128 payload = 0;
  unsigned code = 0;
  switch (v.kind()) {
    case ValueKind::Undefined:
      code = 0;
      break;
    case ValueKind::Ellipsis:
      code = 1;
      break;
    case ValueKind::NotImplemented:
      code = 2;
      break;
    case ValueKind::None:
      code = 3;
      break;
    case ValueKind::Bool:
      code = 4;
      payload = v.as_bool() ? 1 : 0;
      break;
    case ValueKind::Int: {
      code = 5;
      int64_t i = v.as_int();
      // Zigzag: 5 gives 10 and -1 gives 1, so small negatives keep small ids. Negating as unsigned
      // avoids overflow for the lowest int64, which gives 2^64 - 1.
      payload = i >= 0 ? 2 * static_cast<uint64_t>(i) : 2 * (0 - static_cast<uint64_t>(i)) - 1;
      break;
    }
    case ValueKind::Float:
      code = 6;
      // The rotation brings the sign and exponent to the low bits: 1.0 gives 1023 instead of a
      // huge number. Working on bits keeps 0.0 and -0.0 apart.
      payload = std::rotl(std::bit_cast<uint64_t>(v.as_float()), 12);
      break;
    case ValueKind::InternString:
      code = 7;
      payload = raw(v.as_string_id());
      break;
    case ValueKind::InternBytes:
      code = 8;
      payload = raw(v.as_bytes_id());
      break;
    case ValueKind::InternLongInt:
      code = 9;
      payload = raw(v.as_long_int_id());
      break;
    case ValueKind::Builtin:
      code = 10;
      payload = packed_payload(v);
      break;
    case ValueKind::ModuleFunction:
      code = 11;
      payload = packed_payload(v);
      break;
    case ValueKind::DefFunction:
      code = 12;
      payload = raw(v.as_function_id());
      break;
    case ValueKind::Marker:
      code = 14;
      payload = packed_payload(v);
      break;
    case ValueKind::Property:
      code = 15;
      payload = packed_payload(v);
      break;
    case ValueKind::Ref:
      code = 16;
      payload = raw(v.as_ref());
      break;
  }
  unsigned __int128 id = payload * 32 + code;
  return Identity{static_cast<uint64_t>(id), static_cast<uint64_t>(id >> 64)};
}

std::expected<Value, ResourceError> value_py_id(const Value& v, Heap& heap) {
  Identity id = value_identity(v);
  // An Int of 2^57 is the first whose id reaches 2^63 and needs the big integer below.
  if (id.high == 0 && id.low < (uint64_t{1} << 63))
    return Value::from_int(static_cast<int64_t>(id.low));
  uint8_t bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(id.low >> (8 * i));
    bytes[8 + i] = static_cast<uint8_t>(id.high >> (8 * i));
  }
  // The bytes are little-endian, so leading zeros of the number sit at the end. An Int of 2^58 has
  // high 1 and low 5, which leaves n at 9.
  std::size_t n = 16;
  while (n > 0 && bytes[n - 1] == 0) --n;
  auto big = BigInt::from_magnitude(std::span<const uint8_t>(bytes, n), false);
  if (!big) return std::unexpected(ResourceError::memory(heap.tracker().total_limit(), 16));
  auto ref = QOR_TRY(heap.alloc(LongIntData{std::move(*big)}));
  return Value::ref(ref);
}

}  // namespace qor::interp
