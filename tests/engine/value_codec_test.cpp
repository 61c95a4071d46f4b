// The compact result-value encoding: byte vectors written out by hand from the layout table,
// the decoder's refusals with their texts, the nesting bound, and forged counts that the input
// does not back.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "qor/engine/engine.hpp"

namespace {

namespace engine = qor::engine;
namespace interp = qor::interp;
namespace plumo = qor::interp::plumo;
using interp::PlumoObject;

// Drops spaces before pairing digits, so bytes may be written apart or run together, as the
// sixteen zero bytes of the class cases are. The bound `i + 1 < digits.size()` leaves an unpaired
// last digit out, and a pair that does not start with a hex digit makes `std::stoi` throw.
std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Measures first and encodes into a buffer of exactly that size, so each caller also checks that
// the measured size and the written count agree. The checks are EXPECT because ASSERT cannot be
// used in a function that returns a value; a value that cannot be measured gives an empty vector.
std::vector<std::uint8_t> encode(const PlumoObject& v) {
  auto size = engine::result_value_size(v);
  EXPECT_TRUE(size) << size.error().message;
  if (!size) return {};
  std::vector<std::uint8_t> out(*size);
  auto written = engine::encode_result_value(v, out);
  EXPECT_TRUE(written);
  EXPECT_EQ(written.value_or(0), *size);
  return out;
}

// Limbs are 64 bits wide, least significant first, so {0, 1} is 2**64.
PlumoObject big(plumo::Sign sign, std::vector<std::uint64_t> limbs) {
  return plumo::BigInt{sign, std::move(limbs)};
}

// The first byte of each row is the value's tag. Signed integers are zigzagged, then written as
// varints of seven bits per byte, low group first: 64 becomes 128, hence 80 01, and -1 becomes 1.
TEST(ValueCodec, EncodesTheVectorsOfTheLayoutTable) {
  struct Case {
    const char* name;
    std::function<PlumoObject()> value;
    const char* bytes;
  } cases[] = {
      {"None", [] { return PlumoObject(); }, "02"},
      {"True", [] { return PlumoObject(plumo::Bool{true}); }, "03 01"},
      {"-1", [] { return PlumoObject::integer(-1); }, "04 01"},
      {"64", [] { return PlumoObject::integer(64); }, "04 80 01"},
      {"-2**63", [] { return PlumoObject::integer(std::numeric_limits<std::int64_t>::min()); },
       "04 ff ff ff ff ff ff ff ff ff 01"},
      {"2**32", [] { return big(plumo::Sign::Plus, {1ULL << 32}); }, "05 01 02 00 01"},
      {"2**64",
       [] {
         // The wire form splits limbs into 32-bit digits, low first, and drops high zero digits:
         // after the sign byte 01 come the count 03 and the digits 0, 0, 1.
         return big(plumo::Sign::Plus, {0, 1});
       },
       "05 01 03 00 00 01"},
      {"-(2**64-1)", [] { return big(plumo::Sign::Minus, {~0ULL}); },
       "05 ff 02 ff ff ff ff 0f ff ff ff ff 0f"},
      {"big zero", [] { return big(plumo::Sign::Zero, {}); }, "05 00 00"},
      {"-0.0", [] { return PlumoObject(plumo::Float{-0.0}); }, "06 00 00 00 00 00 00 00 80"},
      {"empty list", [] { return PlumoObject(plumo::List{}); }, "09 00"},
      {"{1: 2}",
       [] {
         // After the pair count 01, key and value follow as complete tagged values: 04 02 is 1 and
         // 04 04 is 2.
         plumo::Dict d;
         d.pairs.push_back({PlumoObject::integer(1), PlumoObject::integer(2)});
         return PlumoObject(std::move(d));
       },
       "0c 01 04 02 04 04"},
      {"date(2024, 2, 29)",
       [] {
         // The year is zigzagged and the month and day are plain bytes: 2024 doubles to 4048 = 31
         // * 128 + 80, giving d0 1f.
         return PlumoObject(plumo::Date{2024, 2, 29});
       },
       "0f d0 1f 02 1d"},
      {"timedelta(-1, 5, 7)",
       [] {
         return PlumoObject(plumo::TimeDelta{-1, 5, 7});
       },
       "12 01 0a 0e"},
      {"time 1:02:03.000300 fold 1 +3600",
       [] {
         // The microsecond is an unsigned varint, 300 = 2 * 128 + 44, so ac 02. The offset follows
         // as option tag 01 and zigzagged 7200 (a0 38), then 00 for the absent last field. The
         // fold is written last, although it precedes the offset in the initialiser.
         plumo::Time t{1, 2, 3, 300, 1, 3600, std::nullopt};
         return PlumoObject(std::move(t));
       },
       "11 01 02 03 ac 02 01 a0 38 00 01"},
      {"exception KeyError('k')",
       [] {
         // The text is optional: 01 says it is present, then come its length 01 and the byte 6b.
         return PlumoObject(plumo::Exception{interp::ExcType::KeyError, "k"});
       },
       "14 09 01 01 6b"},
      {"type of OSError",
       [] {
         return PlumoObject(
             plumo::TypeObject{interp::PlumoType::exception(interp::ExcType::OSError)});
       },
       "15 1b 17"},
      {"builtin object.__setattr__",
       [] { return PlumoObject(plumo::Builtin{interp::BuiltinFunction::ObjectSetattr}); }, "16 20"},
      {"file handle ab mode a+b at 300",
       [] {
         // The path is followed by the mode kind 05, the binary flag 01 and the position 300 as an
         // unsigned varint.
         return PlumoObject(plumo::FileHandle{"ab", {interp::FileModeKind::APlus, true}, 300});
       },
       "18 02 61 62 05 01 ac 02"},
      {"cycle 5 '...'",
       [] {
         // The number goes on the wire before the text, the reverse of the initialiser's order.
         return PlumoObject(plumo::Cycle{"...", 5});
       },
       "1c 05 03 2e 2e 2e"},
  };
  // Each row is checked in both directions against the same bytes, so an encoder and decoder that
  // agree on a wrong layout still fail. The decode check is an ASSERT because the next line
  // dereferences its result.
  for (const Case& c : cases) {
    PlumoObject v = c.value();
    EXPECT_EQ(encode(v), hex(c.bytes)) << c.name;
    auto back = engine::decode_result_value(hex(c.bytes));
    ASSERT_TRUE(back) << c.name << ": " << back.error().message;
    EXPECT_TRUE(*back == v) << c.name << ": " << back->debug_text();
  }
}

TEST(ValueCodec, TextLengthsAreVarintsAndTrailingBytesAreLeftAlone) {
  // A length of 300 takes two varint bytes, so the total is 1 tag + 2 length + 300 text = 303.
  auto bytes = encode(PlumoObject::str(std::string(300, 'x')));
  ASSERT_EQ(bytes.size(), 303u);
  EXPECT_EQ(bytes[0], 0x07);
  EXPECT_EQ(bytes[1], 0xac);
  EXPECT_EQ(bytes[2], 0x02);
  // One complete value is read; what follows belongs to the caller.
  auto v = engine::decode_result_value(hex("02 ff ff"));
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is<plumo::None>());
}

TEST(ValueCodec, RefusesWhatDoesNotFitItsType) {
  constexpr const char* kEnd = "Hit the end of buffer, expected more data";
  // Also the refusal for a varint too wide for its type. Five bytes carry 35 bits, so the fifth
  // byte of a u32 may be at most 0f; ten carry 70, so the tenth byte of a u64 may be at most 01.
  constexpr const char* kVarint =
      "Found a varint that didn't terminate. Is the usize too big for this platform?";
  constexpr const char* kBool = "Found a bool that wasn't 0 or 1";
  constexpr const char* kUtf8 = "Tried to parse invalid utf-8";
  constexpr const char* kOption = "Found an Option discriminant that wasn't 0 or 1";
  // Several of these cases sit one past an index that the layout table accepts: tag 1c decodes and
  // 1d does not, builtin 20 decodes and 21 does not, open mode 05 decodes and 06 does not.
  constexpr const char* kRange = "Found a value that does not fit its type";
  struct Case {
    const char* name;
    const char* bytes;
    const char* message;
  } cases[] = {
      {"nothing", "", kEnd},
      {"text shorter than its length", "07 05 61 62", kEnd},
      {"float of seven bytes", "06 00 00 00 00 00 00 00", kEnd},
      {"index 29", "1d", kRange},
      {"index ff ff ff ff 10", "ff ff ff ff 10", kVarint},
      {"index 80 80 80 80 10", "80 80 80 80 10", kVarint},
      {"u64 with a tenth byte of 2", "04 ff ff ff ff ff ff ff ff ff 02", kVarint},
      {"u32 microsecond of six bytes", "11 00 00 00 80 80 80 80 80 01", kVarint},
      {"bool 2", "03 02", kBool},
      {"file handle binary flag 2", "18 00 00 02 00", kBool},
      {"class origin flag 2", "15 1a 00 00000000000000000000000000000000 02", kBool},
      {"lone continuation byte", "07 01 80", kUtf8},
      {"surrogate cut short", "07 02 ed a0", kUtf8},
      {"five-byte form", "07 05 f8 88 80 80 80", kUtf8},
      {"overlong slash", "07 02 c0 af", kUtf8},
      {"option tag 2", "1a 01 61 02", kOption},
      {"type kind 69", "15 45", kRange},
      {"exception kind 38", "14 26 00", kRange},
      {"type exception kind 38", "15 1b 26", kRange},
      {"builtin 33", "16 21", kRange},
      {"open mode kind 6", "18 00 06 00 00", kRange},
      {"bigint sign 2", "05 02 00", kRange},
  };
  for (const Case& c : cases) {
    auto v = engine::decode_result_value(hex(c.bytes));
    // The streamed text is evaluated only when the assertion fails, which is exactly when `v`
    // holds a value to print.
    ASSERT_FALSE(v) << c.name << " decoded to " << v->debug_text();
    EXPECT_EQ(v.error().message, c.message) << c.name;
  }
  // A str may hold lone surrogates, as a Python str may: their three-byte forms decode.
  auto lone = engine::decode_result_value(hex("07 05 61 ed b3 bf 62"));
  ASSERT_TRUE(lone) << lone.error().message;
  // The literal is split because a hex escape takes every hex digit that follows it, and `b` is
  // one. The three bytes are the form of U+DCFF.
  EXPECT_EQ(lone->as<plumo::Str>().text, "a\xED\xB3\xBF" "b");
  // Unchecked plain fields decode unchanged.
  auto date = engine::decode_result_value(hex("0f 02 0d 63"));
  ASSERT_TRUE(date);
  EXPECT_EQ(date->as<plumo::Date>().month, 13);
  EXPECT_EQ(date->as<plumo::Date>().day, 99);
}

// The list takes 12 bytes: 2 for tag and count, 5 for "abc", 5 for the integer, whose zigzag 2^21
// needs a four-byte varint. Lengths 0 to 11 therefore run out at every field boundary and inside
// that varint.
TEST(ValueCodec, ABufferOneByteShortIsFull) {
  plumo::List list;
  list.items.push_back(PlumoObject::str("abc"));
  list.items.push_back(PlumoObject::integer(1 << 20));
  PlumoObject v(std::move(list));
  auto size = engine::result_value_size(v);
  ASSERT_TRUE(size);
  for (std::size_t n = 0; n < *size; ++n) {
    std::vector<std::uint8_t> buffer(n);
    auto r = engine::encode_result_value(v, buffer);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().message, "The serialize buffer is full");
  }
}

// A value `levels` deep: the top value is level 1, the innermost None is at `levels`.
PlumoObject nested(std::uint64_t levels, int wrapper) {
  PlumoObject v;
  for (std::uint64_t i = 1; i < levels; ++i) {
    switch (wrapper) {
      case 0: {
        plumo::List l;
        l.items.push_back(std::move(v));
        v = PlumoObject(std::move(l));
        break;
      }
      case 1: {
        plumo::Dict d;
        d.pairs.push_back({PlumoObject::integer(0), std::move(v)});
        v = PlumoObject(std::move(d));
        break;
      }
      default: {
        std::vector<interp::PlumoPair> attrs;
        attrs.push_back({PlumoObject::str("a"), std::move(v)});
        interp::PlumoClassType cls;
        cls.name = "C";
        v = PlumoObject(plumo::make_instance(std::move(cls), std::move(attrs), {}));
        break;
      }
    }
  }
  return v;
}

// Level 1000 must pass and 1001 must fail in all three operations: measuring, encoding and
// decoding.
TEST(ValueCodec, NestingIsBoundedAtOneThousandLevels) {
  constexpr const char* kDeep = "value nesting exceeds 1000 levels";
  for (int wrapper = 0; wrapper < 3; ++wrapper) {
    PlumoObject ok = nested(1000, wrapper);
    auto bytes = encode(ok);
    auto back = engine::decode_result_value(bytes);
    ASSERT_TRUE(back) << wrapper << ": " << back.error().message;
    EXPECT_TRUE(*back == ok);

    PlumoObject deep = nested(1001, wrapper);
    auto size = engine::result_value_size(deep);
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().message, kDeep);
    // Sized by hand because measuring refuses this value. It has to be roomy, or the full-buffer
    // error could come before the nesting one; the list chain, for instance, would need only 2 *
    // 1000 + 1 = 2001 bytes.
    std::vector<std::uint8_t> buffer(1 << 16);
    auto written = engine::encode_result_value(deep, buffer);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, kDeep);
  }
  // 1,001 levels of input, each a list of one element: refused before the innermost value.
  std::vector<std::uint8_t> input;
  for (int i = 0; i < 1000; ++i) {
    input.push_back(0x09);
    input.push_back(0x01);
  }
  input.push_back(0x02);
  auto v = engine::decode_result_value(input);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, kDeep);
  // A type value's class attributes count one level below it.
  std::vector<std::uint8_t> typed;
  // The 999 lists put the type value at level 1000, which is still allowed, so only its attribute
  // at level 1001 can cause the refusal.
  for (int i = 0; i < 999; ++i) {
    typed.push_back(0x09);
    typed.push_back(0x01);
  }
  // The class is named "C", and the last three bytes are an attribute count of 1 and its pair,
  // None and None.
  auto class_type = hex("15 1a 01 43 00000000000000000000000000000000 00 00 01 02 02");
  typed.insert(typed.end(), class_type.begin(), class_type.end());
  v = engine::decode_result_value(typed);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, kDeep);
}

// On Linux `ru_maxrss` is in KiB and is a high-water mark that never falls, so a large buffer
// shows up even after it has been freed.
long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(ValueCodec, AForgedCountReservesNothingTheInputDoesNotBack) {
  // 2^60 as a u64 varint.
  std::vector<std::uint8_t> count = hex("80 80 80 80 80 80 80 80 10");
  long before = peak_rss_kib();
  // Each prefix stops just where a count or length is due; 05 needs its sign byte first, and the
  // two 0b forms reach different counts of the same value.
  for (const char* prefix : {"09", "0a", "0c", "0d", "08", "07", "05 01", "0b 00", "0b 00 00"}) {
    std::vector<std::uint8_t> input = hex(prefix);
    input.insert(input.end(), count.begin(), count.end());
    // The 64 filler bytes each read as None, so element decoding can get under way before the
    // input runs out.
    input.resize(input.size() + 64, 0x02);
    auto v = engine::decode_result_value(input);
    ASSERT_FALSE(v) << prefix;
    EXPECT_EQ(v.error().message, "Hit the end of buffer, expected more data") << prefix;
  }
  // The bound is 32 MiB over all the prefixes together, far below what reserving for 2^60 elements
  // would ask.
  EXPECT_LT(peak_rss_kib() - before, 32 * 1024) << "KiB of peak RSS growth";
  // A count the input does back is read element by element.
  std::vector<std::uint8_t> many = hex("09 80 80 04");  // 2^16 elements of None
  // 80 80 04 is 4 * 2^14 = 65536, and each None is a single byte, so the input backs the count
  // exactly.
  many.resize(many.size() + (1u << 16), 0x02);
  auto v = engine::decode_result_value(many);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as<plumo::List>().items.size(), 1u << 16);
}

}  // namespace
