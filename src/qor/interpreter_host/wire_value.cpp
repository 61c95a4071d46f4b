// Field numbers of the `PlumoObject` message (the oneof `kind`; 10 is not used):
//   1 Ellipsis {}   2 None {}   3 NotImplemented {}   4 Bool bool   5 Int sint64
//   6 BigInt {1 bool negative, 2 bytes magnitude (big-endian, zero as one 0x00 byte)}
//   7 Float double  8 Str string  9 Bytes bytes
//   11 List, 12 Tuple, 15 Set, 16 FrozenSet: ValueList {1 repeated PlumoObject items}
//   13 NamedTuple {1 string type_name, 2 repeated string field_names, 3 repeated PlumoObject}
//   14 Dict: PairList {1 repeated Pair}, Pair {1 PlumoObject key, 2 PlumoObject value}
//   17 Date {1 int32 year, 2 month, 3 day}
//   18 Time {1 hour, 2 minute, 3 second, 4 microsecond, 5 opt int32 offset, 6 opt zone, 7 fold}
//   19 DateTime {1 int32 year, 2..7 month..microsecond, 8 opt int32 offset, 9 opt zone}
//   20 TimeDelta {1 days, 2 seconds, 3 microseconds: int32}
//   21 TimeZone {1 int32 offset_seconds, 2 opt string name}
//   22 Exception {1 string exc_type, 2 opt string arg, 3 opt bytes arg not strict UTF-8}
//   23 Type {1 name, 2 opt Uuid id, 3 int32 origin, 4 bool is_dataclass, 5 opt PairList attrs}
//   24 ClassInstance {1 Type, 2 Uuid instance_id, 3 PairList attrs}
//   25 Function {1 name, 2 opt docstring}   26 BuiltinFunction string   27 Path string
//   28 FileHandle {1 path, 2 mode, 3 uint64 position}   29 Repr string
//   30 Cycle {1 uint64 heap_id, 2 string placeholder}
//   31 Str bytes: a str that is not strict UTF-8 (lone surrogates in their three-byte forms)
//   Uuid {1 bytes data}
// Unmarked scalars are uint32 (or string); they are omitted at their default, "opt" fields are
// written whenever set, and arms are always written.
#include "qor/interpreter_host/wire_value.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <unordered_map>

#include "qor/fault.hpp"
#include "qor/interpreter_host/value_checks.hpp"
#include "qor/interpreter_host/wire_exception.hpp"
#include "qor/try.hpp"

namespace qor::host {

namespace p = interp::plumo;
using interp::PlumoObject;
using interp::PlumoPair;
using interp::PlumoType;
using interp::PlumoTypeCode;
using Kind = ExchangeValueError::Kind;

// The text depends on the kind, and `reason` appears only for `InvalidValue`, as in "invalid value
// for Date.day: 30 is outside the range 1..=29". The return after the switch covers a kind that
// matches no case.
std::string ExchangeValueError::display() const {
  switch (kind) {
    case Kind::MissingField:
      return fmt::format("missing required field {}", subject);
    case Kind::UnknownExceptionType:
      return fmt::format("unknown exception type {}", subject);
    case Kind::UnknownTypeName:
      return fmt::format("unknown type name {}", subject);
    case Kind::UnknownBuiltinFunction:
      return fmt::format("unknown builtin function {}", subject);
    case Kind::InvalidFileMode:
      return fmt::format("invalid file mode {}", subject);
    case Kind::InvalidValue:
      return fmt::format("invalid value for {}: {}", subject, reason);
  }
  return subject;
}

namespace {

// Only the rendered text survives in the decode error; the kind is not kept as a value. The list
// of enclosing fields starts empty and is filled by `within` as the error passes outwards.
std::unexpected<WireDecodeError> fail(Kind kind, std::string subject, std::string reason = {}) {
  return wire_error(ExchangeValueError{kind, std::move(subject), std::move(reason)}.display());
}
std::unexpected<WireDecodeError> invalid(std::string field, std::string reason) {
  return fail(Kind::InvalidValue, std::move(field), std::move(reason));
}
std::unexpected<WireDecodeError> missing(std::string field) {
  return fail(Kind::MissingField, std::move(field));
}

// ---- names of builtin types ---------------------------------------------------------------

std::string builtin_type_name(const PlumoType& t) {
  // All exception types share one type code, so the name has to come from `exc_type`.
  if (t.code == PlumoTypeCode::Exception)
    return std::string(interp::exception_kind_name(t.exc_type));
  // A class carries its own name in its class record, so asking for a builtin name here is a
  // caller's mistake and not bad input.
  if (t.code == PlumoTypeCode::Class) throw InternalFault("builtin_type_name of a class type");
  return std::string(interp::Type::of(PlumoType::kind_of(t.code)).name());
}

// The inverse of `builtin_type_name`, built by calling that function for every builtin type, so
// the two directions cannot drift apart. The table is filled on the first call and only read
// afterwards; initialization of a function-local static is thread-safe.
std::optional<PlumoType> builtin_type_from_name(std::string_view name) {
  static const auto table = [] {
    std::unordered_map<std::string, PlumoType> m;
    // Exceptions go in first. `emplace` keeps an existing entry, so if two types shared a name,
    // the earlier one would win.
    for (int e = 0; e < interp::kExcTypeCount; ++e) {
      auto t = PlumoType::exception(static_cast<interp::ExcType>(e));
      m.emplace(builtin_type_name(t), std::move(t));
    }
    for (int c = 0; c < interp::kPlumoTypeCodeCount; ++c) {
      auto code = static_cast<PlumoTypeCode>(c);
      // `Class` would make `builtin_type_name` throw, and `Exception` was covered for each
      // `exc_type` by the loop above.
      if (code == PlumoTypeCode::Class || code == PlumoTypeCode::Exception) continue;
      auto t = PlumoType::of(code);
      m.emplace(builtin_type_name(t), std::move(t));
    }
    return m;
  }();
  auto it = table.find(std::string(name));
  // The caller turns this into an "unknown type name" error, since the name came from the wire.
  if (it == table.end()) return std::nullopt;
  return PlumoType::of(it->second.code).code == PlumoTypeCode::Exception
             ? PlumoType::exception(it->second.exc_type)
             : PlumoType::of(it->second.code);
}

// ---- encoding -----------------------------------------------------------------------------

template <class Sink>
void put_value(Sink& s, const PlumoObject& v);

// Shared by the four sequence and set arms, which differ only in the outer field number. An empty
// container still writes a message of length 0, so its kind is not lost.
template <class Sink>
void put_items(Sink& s, std::uint32_t field, const std::vector<PlumoObject>& items) {
  put_message_field(s, field, [&](auto& sub) {
    for (const auto& item : items) put_plumo_field(sub, 1, item);
  });
}

// Writes the pairs without an enclosing key or length, so that a caller can place them in a field
// of its own: the `Dict` arm, the attributes of a class or the attributes of an instance. Pairs
// keep the order of the vector.
template <class Sink>
void put_pair_list_body(Sink& s, const std::vector<PlumoPair>& pairs) {
  for (const auto& pair : pairs) {
    put_message_field(s, 1, [&](auto& sub) {
      put_plumo_field(sub, 1, pair.key);
      put_plumo_field(sub, 2, pair.value);
    });
  }
}

// The id sits in a message of its own, not directly in the field. For 16 bytes the inner message
// is 0A 10 and the bytes, 18 in all.
template <class Sink>
void put_uuid(Sink& s, std::uint32_t field, const interp::BoundaryId& id) {
  put_message_field(s, field, [&](auto& sub) { put_bytes_field(sub, 1, id.data(), id.size()); });
}

// Writes a class, as opposed to a builtin type. The id is always sent because `read_type` rejects
// a class without one, while the name, the dataclass flag and the attributes are dropped when
// empty or false and come back as those defaults.
template <class Sink>
void put_class_type_body(Sink& s, const interp::PlumoClassType& c) {
  if (!c.name.empty()) put_string_field(s, 1, c.name);
  put_uuid(s, 2, c.id);
  // 3 stands for a host class and 2 for any other origin; `read_type` maps them back. 1 marks a
  // builtin type and 0 is refused as unspecified, so neither may be used here.
  put_int32_field(s, 3, c.origin == interp::ClassOrigin::Host ? 3 : 2);
  if (c.is_dataclass) put_varint_field(s, 4, 1);
  if (!c.attributes.empty()) {
    put_message_field(s, 5, [&](auto& sub) { put_pair_list_body(sub, c.attributes); });
  }
}

template <class Sink>
void put_type_body(Sink& s, const PlumoType& t) {
  if (t.code == PlumoTypeCode::Class) {
    // `read_type` takes the id and attributes of a class from this record, so a class type without
    // one has nothing valid to send.
    if (!t.cls) throw InternalFault("a class type without its class record");
    put_class_type_body(s, *t.cls);
    return;
  }
  std::string name = builtin_type_name(t);
  if (!name.empty()) put_string_field(s, 1, name);
  // Origin 1 marks a builtin, which is identified by name alone. Adding an id or attributes here
  // would make `read_type` reject the message.
  put_int32_field(s, 3, 1);
}

// This helper and the two after it leave out a field at its default. That loses nothing, because
// the readers start from the same default. Fields whose presence carries meaning, such as
// `offset_seconds`, must not go through them: an offset of 0 would turn into no offset at all.
template <class Sink>
void put_opt_str(Sink& s, std::uint32_t field, const std::string& text) {
  if (!text.empty()) put_string_field(s, field, text);
}
template <class Sink>
void put_opt_u(Sink& s, std::uint32_t field, std::uint64_t v) {
  if (v != 0) put_varint_field(s, field, v);
}
template <class Sink>
void put_opt_i32(Sink& s, std::uint32_t field, std::int32_t v) {
  if (v != 0) put_int32_field(s, field, v);
}

// Turns 64-bit limbs, least significant first, into big-endian bytes without leading zeros. The
// limbs {5, 1}, which stand for 2^64 + 5, give nine bytes: 01, seven times 00, then 05.
std::vector<std::uint8_t> magnitude_bytes(const p::BigInt& b) {
  std::vector<std::uint8_t> out;
  for (auto it = b.magnitude.rbegin(); it != b.magnitude.rend(); ++it) {
    for (int k = 7; k >= 0; --k) {
      auto byte = static_cast<std::uint8_t>(*it >> (8 * k));
      // Only zeros before the first nonzero byte are dropped; once `out` has a byte, zeros are
      // digits and must stay.
      if (out.empty() && byte == 0) continue;
      out.push_back(byte);
    }
  }
  // Reached when there are no limbs or all of them are zero; the format wants one 0x00 byte for
  // zero.
  if (out.empty()) out.push_back(0);
  return out;
}

// Writes exactly one arm of the oneof, chosen at compile time for each alternative of the variant.
// There is no outer length, so the caller decides whether the value is a whole body or a nested
// field. It runs over both the counter and the writer, so its output must depend on nothing but
// the value.
template <class Sink>
void put_value(Sink& s, const PlumoObject& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        auto empty = [](auto&) {};
        if constexpr (std::is_same_v<T, p::Ellipsis>) {
          put_message_field(s, 1, empty);
        } else if constexpr (std::is_same_v<T, p::None>) {
          put_message_field(s, 2, empty);
        } else if constexpr (std::is_same_v<T, p::NotImplemented>) {
          put_message_field(s, 3, empty);
        } else if constexpr (std::is_same_v<T, p::Bool>) {
          // False is written too: leaving it out would leave a message with no arm, which the
          // readers take as a missing value.
          put_varint_field(s, 4, x.value ? 1 : 0);
        } else if constexpr (std::is_same_v<T, p::Int>) {
          // Zigzag keeps small negative numbers short: -1 becomes 1, 1 becomes 2 and -3 becomes 5,
          // each one byte, where a plain varint would need ten for the negatives.
          put_varint_field(s, 5, zigzag(x.value));
        } else if constexpr (std::is_same_v<T, p::BigInt>) {
          // Computed outside the body lambda, which may run twice, so that counting and writing
          // share the same bytes.
          auto mag = magnitude_bytes(x);
          // A zero magnitude never goes out as negative, whatever sign the value holds.
          bool negative = x.sign == p::Sign::Minus && !(mag.size() == 1 && mag[0] == 0);
          put_message_field(s, 6, [&](auto& sub) {
            if (negative) put_varint_field(sub, 1, 1);
            put_bytes_field(sub, 2, mag.data(), mag.size());
          });
        } else if constexpr (std::is_same_v<T, p::Float>) {
          put_key(s, 7, WireType::Fixed64);
          // The bit pattern is sent, so -0.0, infinities and NaN payloads are kept as they are.
          s.fixed64(std::bit_cast<std::uint64_t>(x.value));
        } else if constexpr (std::is_same_v<T, p::Str>) {
          // Two arms stand for one kind here: 8 for strict UTF-8 and 31 for text with lone
          // surrogates. `read_arm` turns both into the same `Str`.
          put_text_field(s, 8, 31, x.text);
        } else if constexpr (std::is_same_v<T, p::Bytes>) {
          put_bytes_field(s, 9, x.bytes.data(), x.bytes.size());
        } else if constexpr (std::is_same_v<T, p::List>) {
          put_items(s, 11, x.items);
        } else if constexpr (std::is_same_v<T, p::Tuple>) {
          put_items(s, 12, x.items);
        } else if constexpr (std::is_same_v<T, p::NamedTuple>) {
          put_message_field(s, 13, [&](auto& sub) {
            put_opt_str(sub, 1, x.type_name);
            for (const auto& f : x.field_names) put_string_field(sub, 2, f);
            for (const auto& item : x.values) put_plumo_field(sub, 3, item);
          });
        } else if constexpr (std::is_same_v<T, p::Dict>) {
          put_message_field(s, 14, [&](auto& sub) { put_pair_list_body(sub, x.pairs); });
        } else if constexpr (std::is_same_v<T, p::Set>) {
          put_items(s, 15, x.items);
        } else if constexpr (std::is_same_v<T, p::FrozenSet>) {
          put_items(s, 16, x.items);
        } else if constexpr (std::is_same_v<T, p::Date>) {
          put_message_field(s, 17, [&](auto& sub) {
            put_opt_i32(sub, 1, x.year);
            put_opt_u(sub, 2, x.month);
            put_opt_u(sub, 3, x.day);
          });
        } else if constexpr (std::is_same_v<T, p::Time>) {
          put_message_field(s, 18, [&](auto& sub) {
            put_opt_u(sub, 1, x.hour);
            put_opt_u(sub, 2, x.minute);
            put_opt_u(sub, 3, x.second);
            put_opt_u(sub, 4, x.microsecond);
            // Written whenever set, even at 0, because an offset of 0 is a zone while no offset
            // means a time without one.
            if (x.offset_seconds) put_int32_field(sub, 5, *x.offset_seconds);
            if (x.timezone_name) put_string_field(sub, 6, *x.timezone_name);
            put_opt_u(sub, 7, x.fold);
          });
        } else if constexpr (std::is_same_v<T, p::DateTime>) {
          put_message_field(s, 19, [&](auto& sub) {
            put_opt_i32(sub, 1, x.year);
            put_opt_u(sub, 2, x.month);
            put_opt_u(sub, 3, x.day);
            put_opt_u(sub, 4, x.hour);
            put_opt_u(sub, 5, x.minute);
            put_opt_u(sub, 6, x.second);
            put_opt_u(sub, 7, x.microsecond);
            if (x.offset_seconds) put_int32_field(sub, 8, *x.offset_seconds);
            if (x.timezone_name) put_string_field(sub, 9, *x.timezone_name);
          });
        } else if constexpr (std::is_same_v<T, p::TimeDelta>) {
          put_message_field(s, 20, [&](auto& sub) {
            put_opt_i32(sub, 1, x.days);
            put_opt_i32(sub, 2, x.seconds);
            put_opt_i32(sub, 3, x.microseconds);
          });
        } else if constexpr (std::is_same_v<T, p::TimeZone>) {
          put_message_field(s, 21, [&](auto& sub) { put_timezone_body(sub, x); });
        } else if constexpr (std::is_same_v<T, p::Exception>) {
          put_message_field(s, 22, [&](auto& sub) {
            put_string_field(sub, 1, interp::exception_kind_name(x.exc_type));
            // An empty argument is still written, which keeps it apart from no argument. Field 3
            // takes the text when it is not strict UTF-8.
            if (x.arg) put_text_field(sub, 2, 3, *x.arg);
          });
        } else if constexpr (std::is_same_v<T, p::TypeObject>) {
          put_message_field(s, 23, [&](auto& sub) { put_type_body(sub, x.type); });
        } else if constexpr (std::is_same_v<T, p::ClassInstance>) {
          // The type, the id and the attributes all come from the record, so it is checked before
          // a byte of this arm is written.
          if (!x.rec) throw InternalFault("a class instance without its record");
          put_message_field(s, 24, [&](auto& sub) {
            put_message_field(sub, 1, [&](auto& t) { put_class_type_body(t, x.rec->type); });
            put_uuid(sub, 2, x.rec->instance_id);
            // Written even when there are no attributes, unlike the attributes of a type:
            // `read_instance` treats an absent field 3 as an error.
            put_message_field(sub, 3, [&](auto& a) { put_pair_list_body(a, x.rec->attrs); });
          });
        } else if constexpr (std::is_same_v<T, p::Function>) {
          put_message_field(s, 25, [&](auto& sub) {
            put_opt_str(sub, 1, x.name);
            if (x.docstring) put_string_field(sub, 2, *x.docstring);
          });
        } else if constexpr (std::is_same_v<T, p::Builtin>) {
          put_string_field(s, 26, interp::builtin_name(x.function));
        } else if constexpr (std::is_same_v<T, p::Path>) {
          put_string_field(s, 27, x.text);
        } else if constexpr (std::is_same_v<T, p::FileHandle>) {
          put_message_field(s, 28, [&](auto& sub) {
            put_opt_str(sub, 1, x.path);
            // Always written, since `read_file_handle` has to parse a mode to accept the message.
            put_string_field(sub, 2, interp::file_mode_text(x.mode));
            put_opt_u(sub, 3, x.position);
          });
        } else if constexpr (std::is_same_v<T, p::Repr>) {
          put_string_field(s, 29, x.text);
        } else if constexpr (std::is_same_v<T, p::Cycle>) {
          put_message_field(s, 30, [&](auto& sub) {
            put_opt_u(sub, 1, x.heap_id);
            put_opt_str(sub, 2, x.placeholder);
          });
        } else {
          // The condition depends on T, so it is evaluated only for an alternative that reaches
          // this branch. A new alternative without an arm above then stops the build.
          static_assert(sizeof(T) == 0, "every variant has an arm");
        }
      },
      v.data);
}

// ---- decoding -----------------------------------------------------------------------------

using Key = WireReader::Key;

// Builds the shared wording for inclusive bounds, such as "13 is outside the range 1..=12". The
// 64-bit parameters hold both unsigned and signed 32-bit values without changing them.
std::string fmt_range(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  return fmt::format("{} is outside the range {}..={}", v, lo, hi);
}

// A uint32 field: the low 32 bits of the varint, as the standard decoders take it.
WireResult<std::uint32_t> u32(WireReader& in, Key k) {
  return static_cast<std::uint32_t>(QOR_TRY(in.varint_field(k.type)));
}
// Keeps the low 32 bits and reads them as two's complement. -1 arrives as a ten-byte varint with
// all 64 bits set; the low half is 0xFFFFFFFF, which becomes -1 again.
WireResult<std::int32_t> i32(WireReader& in, Key k) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(QOR_TRY(in.varint_field(k.type))));
}

// Collects the items in wire order until the body ends; an empty body gives an empty list. Each
// item must hold a value, so an item without an arm fails the whole list. For sets this does no
// check for duplicates.
WireResult<std::vector<PlumoObject>> read_value_list(WireReader& body) {
  std::vector<PlumoObject> items;
  while (!body.done()) {
    Key k = QOR_TRY(body.key());
    if (k.field == 1) {
      items.push_back(QOR_TRY(within(read_required_plumo(body, k.type), "ValueList", "items")));
    } else {
      QOR_TRY(body.skip(k));
    }
  }
  return items;
}

// Fields may come in either order, and a repeated key or value replaces the earlier one. The flags
// record that a field was present, the optionals that it held a value, so the two failures can be
// told apart.
WireResult<PlumoPair> read_pair(WireReader& body) {
  std::optional<PlumoObject> key, value;
  bool key_seen = false, value_seen = false;
  while (!body.done()) {
    Key k = QOR_TRY(body.key());
    if (k.field == 1 || k.field == 2) {
      const char* field = k.field == 1 ? "key" : "value";
      WireReader sub = QOR_TRY(within(body.message(k.type), "Pair", field));
      (k.field == 1 ? key : value) = QOR_TRY(within(merge_plumo(sub), "Pair", field));
      (k.field == 1 ? key_seen : value_seen) = true;
    } else {
      QOR_TRY(body.skip(k));
    }
  }
  if (!key_seen) return missing("Pair.key");
  if (!value_seen) return missing("Pair.value");
  // The field was there but its message had no arm, for example a key of length 0. The error then
  // names the missing kind and not the missing field.
  if (!key || !value) return missing("PlumoObject.kind");
  return PlumoPair{std::move(*key), std::move(*value)};
}

WireResult<std::vector<PlumoPair>> read_pair_list(WireReader& body) {
  std::vector<PlumoPair> pairs;
  while (!body.done()) {
    Key k = QOR_TRY(body.key());
    if (k.field == 1) {
      WireReader sub = QOR_TRY(within(body.message(k.type), "PairList", "pairs"));
      pairs.push_back(QOR_TRY(within(read_pair(sub), "PairList", "pairs")));
    } else {
      QOR_TRY(body.skip(k));
    }
  }
  return pairs;
}

// A `PairList` inside `Type` or `ClassInstance` costs two levels.
WireResult<std::vector<PlumoPair>> read_attrs(WireReader& in, WireType type) {
  WireReader sub = QOR_TRY(in.message(type));
  // The extra level is taken before any pair is read, so attributes nested in attributes use up
  // the allowance two at a time and fail with "recursion limit reached" once it is gone.
  QOR_TRY(sub.take_level());
  return read_pair_list(sub);
}

// The loop shared by most of the message readers. `f` gets each key and returns true once it has
// consumed the payload through the same reader. It must return false before reading anything,
// because the payload is then skipped here and a partly read one would shift every later key.
template <class F>
WireResult<void> each_field(WireReader& body, F&& f) {
  while (!body.done()) {
    Key k = QOR_TRY(body.key());
    bool known = QOR_TRY(f(k));
    if (!known) QOR_TRY(body.skip(k));
  }
  return {};
}

// Accepts any big-endian magnitude, including one with leading zeros or none at all, and rebuilds
// the limbs with the least significant first. This undoes `magnitude_bytes`.
WireResult<p::BigInt> read_bigint(WireReader& b) {
  bool negative = false;
  std::vector<std::uint8_t> mag;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    if (k.field == 1)
      negative = QOR_TRY(b.varint_field(k.type)) != 0;
    else if (k.field == 2)
      mag = QOR_TRY(b.bytes_field(k.type));
    else
      return false;
    return true;
  }));
  p::BigInt out;
  // Leading zero bytes are passed over so that the top limb is never zero and zero itself has no
  // limbs.
  std::size_t start = 0;
  while (start < mag.size() && mag[start] == 0) ++start;
  // Walks from the last byte to the first, eight bytes to a limb. Nine bytes, 01, seven times 00
  // and 05, give the limb 5 and then a limb 1 made from the single byte left.
  for (std::size_t i = mag.size(); i > start;) {
    std::uint64_t limb = 0;
    for (int k = 0; k < 8 && i > start; ++k)
      limb |= static_cast<std::uint64_t>(mag[--i]) << (8 * k);
    out.magnitude.push_back(limb);
  }
  // The sign follows the magnitude: no limbs means zero, even if the negative flag was set on the
  // wire.
  out.sign = out.magnitude.empty() ? p::Sign::Zero : (negative ? p::Sign::Minus : p::Sign::Plus);
  return out;
}

// The month must already be in 1 to 12, since it indexes the table. A year divisible by 100 is a
// leap year only if 400 divides it too: February has 29 days in 2000 and 28 in 1900.
int days_in_month(std::int64_t year, std::uint32_t month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Year, month and day as for `Date`; range checks compare the raw 32 bits as unsigned.
WireResult<void> check_date(std::string_view msg, std::int32_t year, std::uint32_t month,
                            std::uint32_t day) {
  // As unsigned, a negative year becomes a very large number and fails the upper bound: -1 turns
  // into 4294967295. The message still prints the signed value.
  auto uyear = static_cast<std::uint32_t>(year);
  if (uyear < 1 || uyear > 9999) {
    return invalid(fmt::format("{}.year", msg),
                   fmt::format("{} is outside the range 1..=9999", year));
  }
  // This has to come before the day check, which looks the month up in a table.
  if (month < 1 || month > 12)
    return invalid(fmt::format("{}.month", msg), fmt_range(month, 1, 12));
  int dim = days_in_month(year, month);
  // The upper bound depends on the month and year, so February 30 is refused with 1..=28 or
  // 1..=29.
  if (day < 1 || day > static_cast<std::uint32_t>(dim)) {
    return invalid(fmt::format("{}.day", msg), fmt_range(day, 1, dim));
  }
  return {};
}

// Checks the raw 32-bit values before the callers narrow them. The order of the checks decides
// which field is reported when several are wrong.
WireResult<void> check_clock(std::string_view msg, std::uint32_t hour, std::uint32_t minute,
                             std::uint32_t second, std::uint32_t micro,
                             std::optional<std::int32_t> offset) {
  if (hour > 23) return invalid(fmt::format("{}.hour", msg), fmt_range(hour, 0, 23));
  if (minute > 59) return invalid(fmt::format("{}.minute", msg), fmt_range(minute, 0, 59));
  if (second > 59) return invalid(fmt::format("{}.second", msg), fmt_range(second, 0, 59));
  if (micro > 999999) {
    return invalid(fmt::format("{}.microsecond", msg),
                   fmt::format("{} exceeds maximum 999999", micro));
  }
  // An offset must be shorter than one day in either direction: 86399 is 86400 seconds less one.
  // No offset is valid.
  if (offset && (*offset < -86399 || *offset > 86399)) {
    return invalid(fmt::format("{}.offset_seconds", msg), fmt_range(*offset, -86399, 86399));
  }
  return {};
}

// An absent field stays 0, which is out of range for all three, so an incomplete date fails in
// `check_date`.
WireResult<p::Date> read_date(WireReader& b) {
  std::int32_t year = 0;
  std::uint32_t month = 0, day = 0;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    if (k.field == 1)
      year = QOR_TRY(i32(b, k));
    else if (k.field == 2)
      month = QOR_TRY(u32(b, k));
    else if (k.field == 3)
      day = QOR_TRY(u32(b, k));
    else
      return false;
    return true;
  }));
  QOR_TRY(check_date("Date", year, month, day));
  // Narrowing is done only after the check. A month of 257 cast first would become 1 and pass.
  return p::Date{year, static_cast<std::uint8_t>(month), static_cast<std::uint8_t>(day)};
}

// Absent fields are zero, so an empty body is midnight without a zone. Checks wait until the whole
// body is read because the fields may come in any order.
WireResult<p::Time> read_time(WireReader& b) {
  std::uint32_t hour = 0, minute = 0, second = 0, micro = 0, fold = 0;
  std::optional<std::int32_t> offset;
  std::optional<std::string> zone;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    switch (k.field) {
      case 1:
        hour = QOR_TRY(u32(b, k));
        break;
      case 2:
        minute = QOR_TRY(u32(b, k));
        break;
      case 3:
        second = QOR_TRY(u32(b, k));
        break;
      case 4:
        micro = QOR_TRY(u32(b, k));
        break;
      case 5:
        offset = QOR_TRY(i32(b, k));
        break;
      case 6:
        zone = QOR_TRY(b.string_field(k.type));
        break;
      case 7:
        fold = QOR_TRY(u32(b, k));
        break;
      default:
        return false;
    }
    return true;
  }));
  // A zone name alone does not say how far the time is from UTC, so it is accepted only with an
  // offset.
  if (zone && !offset)
    return invalid("Time.timezone_name", "timezone_name requires offset_seconds");
  QOR_TRY(check_clock("Time", hour, minute, second, micro, offset));
  // `fold` has no place in `check_clock`, which is shared with `DateTime`, a message without that
  // field.
  if (fold > 1) return invalid("Time.fold", fmt_range(fold, 0, 1));
  p::Time t;
  t.hour = static_cast<std::uint8_t>(hour);
  t.minute = static_cast<std::uint8_t>(minute);
  t.second = static_cast<std::uint8_t>(second);
  t.microsecond = micro;
  t.fold = static_cast<std::uint8_t>(fold);
  t.offset_seconds = offset;
  t.timezone_name = std::move(zone);
  return t;
}

// Combines the rules of `Date` and `Time`: the date part may not be left out, while absent clock
// fields mean midnight. The zone rule is tested first, then the date, then the clock.
WireResult<p::DateTime> read_datetime(WireReader& b) {
  std::int32_t year = 0;
  std::uint32_t month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
  std::optional<std::int32_t> offset;
  std::optional<std::string> zone;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    switch (k.field) {
      case 1:
        year = QOR_TRY(i32(b, k));
        break;
      case 2:
        month = QOR_TRY(u32(b, k));
        break;
      case 3:
        day = QOR_TRY(u32(b, k));
        break;
      case 4:
        hour = QOR_TRY(u32(b, k));
        break;
      case 5:
        minute = QOR_TRY(u32(b, k));
        break;
      case 6:
        second = QOR_TRY(u32(b, k));
        break;
      case 7:
        micro = QOR_TRY(u32(b, k));
        break;
      case 8:
        offset = QOR_TRY(i32(b, k));
        break;
      case 9:
        zone = QOR_TRY(b.string_field(k.type));
        break;
      default:
        return false;
    }
    return true;
  }));
  if (zone && !offset) {
    return invalid("DateTime.timezone_name", "timezone_name requires offset_seconds");
  }
  QOR_TRY(check_date("DateTime", year, month, day));
  QOR_TRY(check_clock("DateTime", hour, minute, second, micro, offset));
  p::DateTime t;
  t.year = year;
  t.month = static_cast<std::uint8_t>(month);
  t.day = static_cast<std::uint8_t>(day);
  t.hour = static_cast<std::uint8_t>(hour);
  t.minute = static_cast<std::uint8_t>(minute);
  t.second = static_cast<std::uint8_t>(second);
  t.microsecond = micro;
  t.offset_seconds = offset;
  t.timezone_name = std::move(zone);
  return t;
}

WireResult<p::TimeDelta> read_timedelta(WireReader& b) {
  p::TimeDelta t;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    if (k.field == 1)
      t.days = QOR_TRY(i32(b, k));
    else if (k.field == 2)
      t.seconds = QOR_TRY(i32(b, k));
    else if (k.field == 3)
      t.microseconds = QOR_TRY(i32(b, k));
    else
      return false;
    return true;
  }));
  // The unsigned cast rejects negative values together with those of a day or more. Only `days`
  // carries a sign and it is taken unchecked, so one second before zero is days -1 and seconds
  // 86399.
  if (static_cast<std::uint32_t>(t.seconds) > 86399) {
    return invalid("TimeDelta.seconds",
                   fmt::format("{} is outside the normalized range 0..86400", t.seconds));
  }
  if (static_cast<std::uint32_t>(t.microseconds) > 999999) {
    return invalid("TimeDelta.microseconds",
                   fmt::format("{} is outside the normalized range 0..1000000", t.microseconds));
  }
  return t;
}

// Adds the range check to `read_timezone_unchecked`. Callers that use the unchecked reader
// directly have to deal with an offset of a day or more themselves.
WireResult<p::TimeZone> read_timezone(WireReader& b) {
  p::TimeZone tz = QOR_TRY(read_timezone_unchecked(b));
  if (tz.offset_seconds < -86399 || tz.offset_seconds > 86399) {
    return invalid("TimeZone.offset_seconds", fmt_range(tz.offset_seconds, -86399, 86399));
  }
  return tz;
}

// Fields 2 and 3 both fill `arg`: the first must be strict UTF-8, the second may hold lone
// surrogates. If both are sent, the later one wins.
WireResult<p::Exception> read_exception(WireReader& b) {
  std::string name;
  std::optional<std::string> arg;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    if (k.field == 1)
      name = QOR_TRY(b.string_field(k.type));
    else if (k.field == 2)
      arg = QOR_TRY(b.string_field(k.type));
    else if (k.field == 3)
      arg = QOR_TRY(b.surrogate_text_field(k.type));
    else
      return false;
    return true;
  }));
  auto kind = exc_type_from_name(name);
  if (!kind) return fail(Kind::UnknownExceptionType, name);
  return p::Exception{*kind, std::move(arg)};
}

// Reads all fields first and judges them afterwards, because `origin` decides which others are
// required or forbidden and may arrive after them.
WireResult<PlumoType> read_type(WireReader& b) {
  std::string name;
  std::optional<std::vector<std::uint8_t>> id;
  std::int32_t origin = 0;
  bool is_dataclass = false;
  std::optional<std::vector<PlumoPair>> attrs;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    switch (k.field) {
      case 1:
        name = QOR_TRY(b.string_field(k.type));
        break;
      case 2: {
        WireReader sub = QOR_TRY(within(b.message(k.type), "Type", "id"));
        id = QOR_TRY(within(read_uuid_body(sub), "Type", "id"));
        break;
      }
      case 3:
        origin = QOR_TRY(i32(b, k));
        break;
      case 4:
        is_dataclass = QOR_TRY(b.varint_field(k.type)) != 0;
        break;
      case 5: {
        attrs = QOR_TRY(within(read_attrs(b, k.type), "Type", "attrs"));
        break;
      }
      default:
        return false;
    }
    return true;
  }));
  // Covers both a field that was not sent and one sent as 0, so a type cannot pass without saying
  // what it is.
  if (origin == 0) return invalid("Type", "origin must be specified");
  if (origin == 1) {
    // An id or attributes on a builtin mean that the message contradicts itself, so it fails
    // instead of dropping them.
    if (id) return invalid("Type", "a builtin type must not carry an id");
    if (attrs) return invalid("Type", "a builtin type must not carry attrs");
    auto t = builtin_type_from_name(name);
    if (!t) return fail(Kind::UnknownTypeName, name);
    return std::move(*t);
  }
  if (origin == 2 || origin == 3) {
    if (!id) return invalid("Type", "a class type must carry an id");
    auto bid = boundary_id_of(*id);
    // An id message without its data field gives an empty vector and is reported here as "got 0".
    if (!bid) return invalid("Type.id", fmt::format("uuid must be 16 bytes, got {}", id->size()));
    interp::PlumoClassType c;
    c.name = std::move(name);
    c.id = *bid;
    c.origin = origin == 3 ? interp::ClassOrigin::Host : interp::ClassOrigin::Sandbox;
    c.is_dataclass = is_dataclass;
    // Attributes are optional for a class, since the encoder leaves them out when there are none.
    if (attrs) c.attributes = std::move(*attrs);
    return PlumoType::class_type(std::move(c));
  }
  return invalid("Type.origin", fmt::format("unknown origin {}", origin));
}

WireResult<p::ClassInstance> read_instance(WireReader& b) {
  std::optional<PlumoType> type;
  std::optional<std::vector<std::uint8_t>> id;
  std::optional<std::vector<PlumoPair>> attrs;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    if (k.field == 1) {
      WireReader sub = QOR_TRY(within(b.message(k.type), "ClassInstance", "type"));
      type = QOR_TRY(within(read_type(sub), "ClassInstance", "type"));
    } else if (k.field == 2) {
      WireReader sub = QOR_TRY(within(b.message(k.type), "ClassInstance", "instance_id"));
      id = QOR_TRY(within(read_uuid_body(sub), "ClassInstance", "instance_id"));
    } else if (k.field == 3) {
      attrs = QOR_TRY(within(read_attrs(b, k.type), "ClassInstance", "attrs"));
    } else {
      return false;
    }
    return true;
  }));
  if (!type) return missing("ClassInstance.type");
  // `type` may hold a builtin here, which has no class record. The dereference of `cls` at the end
  // relies on this check.
  if (type->code != PlumoTypeCode::Class) {
    return invalid("ClassInstance.type", "must be a class type, not a builtin");
  }
  if (!id) return missing("ClassInstance.instance_id");
  // Absent attributes are an error, while an empty list is accepted, which matches what
  // `put_value` writes for an instance.
  if (!attrs) return missing("ClassInstance.attrs");
  auto bid = boundary_id_of(*id);
  if (!bid) {
    return invalid("ClassInstance.instance_id",
                   fmt::format("uuid must be 16 bytes, got {}", id->size()));
  }
  return p::make_instance(std::move(*type->cls), std::move(*attrs), *bid);
}

// Names and values are gathered separately, each in wire order, so it makes no difference whether
// they arrive interleaved or one group after the other.
WireResult<p::NamedTuple> read_named_tuple(WireReader& b) {
  p::NamedTuple t;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    if (k.field == 1) {
      t.type_name = QOR_TRY(b.string_field(k.type));
    } else if (k.field == 2) {
      t.field_names.push_back(QOR_TRY(b.string_field(k.type)));
    } else if (k.field == 3) {
      t.values.push_back(QOR_TRY(within(read_required_plumo(b, k.type), "NamedTuple", "values")));
    } else {
      return false;
    }
    return true;
  }));
  return t;
}

WireResult<p::Function> read_function(WireReader& b) {
  p::Function f;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    if (k.field == 1)
      f.name = QOR_TRY(b.string_field(k.type));
    else if (k.field == 2)
      f.docstring = QOR_TRY(b.string_field(k.type));
    else
      return false;
    return true;
  }));
  return f;
}

// The mode travels as text and is parsed after the whole body is read; text that `parse_open_mode`
// does not accept fails the message.
WireResult<p::FileHandle> read_file_handle(WireReader& b) {
  std::string path, mode;
  std::uint64_t position = 0;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    if (k.field == 1)
      path = QOR_TRY(b.string_field(k.type));
    else if (k.field == 2)
      mode = QOR_TRY(b.string_field(k.type));
    else if (k.field == 3)
      position = QOR_TRY(b.varint_field(k.type));
    else
      return false;
    return true;
  }));
  auto parsed = interp::parse_open_mode(mode);
  if (!parsed) return fail(Kind::InvalidFileMode, mode);
  return p::FileHandle{std::move(path), *parsed, position};
}

WireResult<p::Cycle> read_cycle(WireReader& b) {
  p::Cycle c;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    if (k.field == 1)
      c.heap_id = QOR_TRY(b.varint_field(k.type));
    else if (k.field == 2)
      c.placeholder = QOR_TRY(b.string_field(k.type));
    else
      return false;
    return true;
  }));
  return c;
}

// The payload of a message arm: one level down, then its reader.
template <class F>
WireResult<PlumoObject> sub_arm(WireReader& in, WireType type, F&& read) {
  // Takes the recursion level and checks the wire type before `read` sees the body, so the readers
  // passed in need to do neither.
  WireReader sub = QOR_TRY(in.message(type));
  return PlumoObject(QOR_TRY(read(sub)));
}

// Decodes the payload of one arm. The key has already been read, and its field must satisfy
// `is_arm`. Errors leave without the enclosing "PlumoObject.kind", which `merge_plumo_arm` adds.
WireResult<PlumoObject> read_arm(Key k, WireReader& in) {
  switch (k.field) {
    case 1:
      return sub_arm(in, k.type, [](WireReader& b) -> WireResult<p::Ellipsis> {
        // An empty message may still carry fields unknown to this reader. The body is walked to
        // skip them, and malformed bytes still fail.
        QOR_TRY(each_field(b, [](Key) -> WireResult<bool> { return false; }));
        return p::Ellipsis{};
      });
    case 2:
      return sub_arm(in, k.type, [](WireReader& b) -> WireResult<p::None> {
        QOR_TRY(each_field(b, [](Key) -> WireResult<bool> { return false; }));
        return p::None{};
      });
    case 3:
      return sub_arm(in, k.type, [](WireReader& b) -> WireResult<p::NotImplemented> {
        QOR_TRY(each_field(b, [](Key) -> WireResult<bool> { return false; }));
        return p::NotImplemented{};
      });
    case 4:
      return PlumoObject(p::Bool{QOR_TRY(in.varint_field(k.type)) != 0});
    case 5:
      return PlumoObject(p::Int{unzigzag(QOR_TRY(in.varint_field(k.type)))});
    case 6:
      return sub_arm(in, k.type, read_bigint);
    case 7: {
      // `fixed64` is given no wire type, so the check the other scalar arms get from their
      // `_field` readers is made here.
      if (k.type != WireType::Fixed64)
        return wire_error("invalid wire type: expected SixtyFourBit");
      return PlumoObject(p::Float{std::bit_cast<double>(QOR_TRY(in.fixed64()))});
    }
    case 8:
      return PlumoObject(p::Str{QOR_TRY(in.string_field(k.type))});
    case 31:
      return PlumoObject(p::Str{QOR_TRY(in.surrogate_text_field(k.type))});
    case 9:
      return PlumoObject(p::Bytes{QOR_TRY(in.bytes_field(k.type))});
    case 11:
      return sub_arm(in, k.type, [](WireReader& b) -> WireResult<p::List> {
        return p::List{QOR_TRY(read_value_list(b))};
      });
    case 12:
      return sub_arm(in, k.type, [](WireReader& b) -> WireResult<p::Tuple> {
        return p::Tuple{QOR_TRY(read_value_list(b))};
      });
    case 13:
      return sub_arm(in, k.type, read_named_tuple);
    case 14:
      return sub_arm(in, k.type, [](WireReader& b) -> WireResult<p::Dict> {
        return p::Dict{QOR_TRY(read_pair_list(b))};
      });
    case 15:
      return sub_arm(in, k.type, [](WireReader& b) -> WireResult<p::Set> {
        return p::Set{QOR_TRY(read_value_list(b))};
      });
    case 16:
      return sub_arm(in, k.type, [](WireReader& b) -> WireResult<p::FrozenSet> {
        return p::FrozenSet{QOR_TRY(read_value_list(b))};
      });
    case 17:
      return sub_arm(in, k.type, read_date);
    case 18:
      return sub_arm(in, k.type, read_time);
    case 19:
      return sub_arm(in, k.type, read_datetime);
    case 20:
      return sub_arm(in, k.type, read_timedelta);
    case 21:
      return sub_arm(in, k.type, read_timezone);
    case 22:
      return sub_arm(in, k.type, read_exception);
    case 23:
      return sub_arm(in, k.type, [](WireReader& b) -> WireResult<p::TypeObject> {
        return p::TypeObject{QOR_TRY(read_type(b))};
      });
    case 24:
      return sub_arm(in, k.type, read_instance);
    case 25:
      return sub_arm(in, k.type, read_function);
    case 26: {
      std::string name = QOR_TRY(in.string_field(k.type));
      auto f = interp::builtin_function_from_name(name);
      // The name is data from the wire, so an unknown one is a decode error, not an internal
      // fault.
      if (!f) return fail(Kind::UnknownBuiltinFunction, name);
      return PlumoObject(p::Builtin{*f});
    }
    case 27:
      return PlumoObject(p::Path{QOR_TRY(in.string_field(k.type))});
    case 28:
      return sub_arm(in, k.type, read_file_handle);
    case 29:
      return PlumoObject(p::Repr{QOR_TRY(in.string_field(k.type))});
    case 30:
      return sub_arm(in, k.type, read_cycle);
  }
  // `merge_plumo_arm` lets only arm numbers through, so getting here means that the switch and
  // `is_arm` disagree.
  throw InternalFault("read_arm of a field that is not an arm");
}

// Must match the cases of `read_arm`: a number accepted here without a case there throws, and a
// case missing here is skipped as an unknown field.
bool is_arm(std::uint32_t field) { return field >= 1 && field <= 31 && field != 10; }

}  // namespace

// Reads one field of a `PlumoObject`. A field that is not an arm is skipped and leaves `into`
// alone. An arm replaces the previous value as a whole, even one of the same kind, so the last arm
// wins.
WireResult<void> merge_plumo_arm(Key key, WireReader& in, std::optional<PlumoObject>& into) {
  if (!is_arm(key.field)) return in.skip(key);
  auto value = QOR_TRY(within(read_arm(key, in), "PlumoObject", "kind"));
  // Charged for nested values as well, since each passes through here on its own. A value that is
  // replaced later does not give its charge back. On failure `into` keeps its old content.
  QOR_TRY(within(in.state().charge(value_size_hint(value)), "PlumoObject", "kind"));
  into = std::move(value);
  return {};
}

// Returns no value when the body has no arm, which is not an error here: `read_required_plumo` and
// `read_pair` refuse it, and `decode_plumo` hands it on.
WireResult<std::optional<PlumoObject>> merge_plumo(WireReader& body) {
  std::optional<PlumoObject> out;
  while (!body.done()) {
    Key k = QOR_TRY(body.key());
    QOR_TRY(merge_plumo_arm(k, body, out));
  }
  return out;
}

WireResult<PlumoPair> read_pair_body(WireReader& body) { return read_pair(body); }

// For places where a value must be present. The caller adds the enclosing field with `within`,
// because this function does not know which message it is reading.
WireResult<PlumoObject> read_required_plumo(WireReader& in, WireType type) {
  WireReader sub = QOR_TRY(in.message(type));
  auto v = QOR_TRY(merge_plumo(sub));
  if (!v) return missing("PlumoObject.kind");
  return std::move(*v);
}

WireResult<std::optional<PlumoObject>> decode_plumo(std::span<const std::uint8_t> body,
                                                    std::uint32_t depth, std::uint64_t budget) {
  // The state lives for this call only, so the budget covers one decoded body with everything
  // nested in it.
  WireDecodeState state{budget};
  WireReader in(body, depth, state);
  return merge_plumo(in);
}

// These two overloads write the arm alone, without a key or length for the `PlumoObject` itself. A
// caller that nests it needs the same value counted first.
void encode_plumo(const PlumoObject& value, WireCounter& s) { put_value(s, value); }
void encode_plumo(const PlumoObject& value, WireWriter& s) { put_value(s, value); }

// Appends to what `out` already holds. Counting first lets one `reserve` cover the old bytes and
// the new ones, so the vector does not grow during the write.
void encode_plumo(const PlumoObject& value, std::vector<std::uint8_t>& out) {
  WireCounter c;
  put_value(c, value);
  out.reserve(out.size() + c.n);
  WireWriter w{out};
  put_value(w, value);
}

// Walks the whole value without storing a byte; the result equals the number of bytes that
// `encode_plumo` appends.
std::size_t plumo_encoded_len(const PlumoObject& value) {
  WireCounter c;
  put_value(c, value);
  return c.n;
}

// Leaves the offset as sent, including values of a day or more; absent fields keep the defaults of
// `TimeZone`.
WireResult<p::TimeZone> read_timezone_unchecked(WireReader& b) {
  p::TimeZone tz;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    if (k.field == 1)
      tz.offset_seconds = QOR_TRY(i32(b, k));
    else if (k.field == 2)
      tz.name = QOR_TRY(b.string_field(k.type));
    else
      return false;
    return true;
  }));
  return tz;
}

// Accepts exactly 16 bytes and copies them in order. Any other length gives no id, and the caller
// reports it with the size it got.
std::optional<interp::BoundaryId> boundary_id_of(const std::vector<std::uint8_t>& data) {
  if (data.size() != 16) return std::nullopt;
  interp::BoundaryId id{};
  std::copy(data.begin(), data.end(), id.begin());
  return id;
}

// Returns the raw bytes without checking their length, so that the caller can name its own field
// in the error. An absent field gives an empty vector, and a repeated one replaces the earlier
// bytes.
WireResult<std::vector<std::uint8_t>> read_uuid_body(WireReader& b) {
  std::vector<std::uint8_t> data;
  QOR_TRY(each_field(b, [&](Key k) -> WireResult<bool> {
    if (k.field != 1) return false;
    data = QOR_TRY(b.bytes_field(k.type));
    return true;
  }));
  return data;
}

}  // namespace qor::host
