// The exchange-value codec: byte-exact encodings, round trips, and every decode refusal with its
// exact text, budget and recursion limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qor/interpreter_host/interpreter_host.hpp"

namespace qor::host {
namespace {

namespace p = interp::plumo;
using interp::PlumoObject;
using Bytes = std::vector<std::uint8_t>;

// Checks the codec for exchanged values in both directions. Values are encoded and compared with
// fixed bytes, or decoded again and compared with the original, and hand-built bodies are decoded
// to see the exact refusal or the accepted result. Encoding goes through one helper that also
// holds `plumo_encoded_len` to the number of bytes really written, so every encoded value tests
// the length computation too. Decoding gives an error, a value, or success without a value, and
// the tests keep the three apart. The last tests set the recursion limit and memory budget by hand
// to find the exact edge.
Bytes enc(const PlumoObject& v) {
  Bytes out;
  encode_plumo(v, out);
  EXPECT_EQ(out.size(), plumo_encoded_len(v));
  return out;
}

// A length-delimited field around `body`.
Bytes field(std::uint32_t number, const Bytes& body) {
  Bytes out;
  WireWriter w{out};
  put_bytes_field(w, number, body.data(), body.size());
  return out;
}
// Negative numbers are passed as their 64-bit two's complement pattern, so callers cast to
// `std::uint64_t` first.
Bytes varint(std::uint32_t number, std::uint64_t v) {
  Bytes out;
  WireWriter w{out};
  put_varint_field(w, number, v);
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
Bytes str(std::uint32_t number, std::string_view s) {
  return field(number, Bytes(s.begin(), s.end()));
}

// A body that decodes to no value at all also counts as "ok" here, as only an error gives another
// text.
std::string decode_error(const Bytes& body) {
  auto r = decode_plumo(body);
  if (r) return "ok";
  return r.error().display();
}

interp::BoundaryId id16() {
  interp::BoundaryId id{};
  // The bytes run from 0xA0 to 0xAF, all different, so a change of order would show.
  for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
  return id;
}

TEST(WireValue, EncodesTheFixedVectors) {
  p::BigInt zero;
  // The magnitude 256 is sent as the bytes 0x01 0x00, highest byte first, with the sign in a field
  // of its own.
  p::BigInt minus256{p::Sign::Minus, {256}};
  interp::PlumoClassType cls;
  // The empty name is not written: the expected bytes below hold the id and the origin but no
  // field 1.
  cls.name = "";
  cls.id = id16();
  Bytes class_type = enc(p::TypeObject{interp::PlumoType::class_type(std::move(cls))});
  struct Row {
    PlumoObject value;
    Bytes bytes;
  };
  std::vector<Row> rows;
  rows.push_back({p::None{}, {0x12, 0x00}});
  rows.push_back({p::Ellipsis{}, {0x0A, 0x00}});
  rows.push_back({p::NotImplemented{}, {0x1A, 0x00}});
  // The arm is written even for false or an empty string, because its presence is what tells the
  // decoder the kind. Left out, the value would decode as having none.
  rows.push_back({p::Bool{false}, {0x20, 0x00}});
  // Zigzag encoding maps -1 to 1, so small negative numbers stay one byte long.
  rows.push_back({p::Int{-1}, {0x28, 0x01}});
  rows.push_back({p::Str{""}, {0x42, 0x00}});
  // Zero is sent as a single zero byte of magnitude and without a sign field.
  rows.push_back({std::move(zero), {0x32, 0x03, 0x12, 0x01, 0x00}});
  rows.push_back({std::move(minus256), {0x32, 0x06, 0x08, 0x01, 0x12, 0x02, 0x01, 0x00}});
  for (const auto& row : rows) EXPECT_EQ(enc(row.value), row.bytes) << row.value.debug_text();
  // A class type: arm 23, then field 2 holding the Uuid message (12 12 0A 10 + 16 bytes).
  Bytes uuid = {0x12, 0x12, 0x0A, 0x10};
  for (auto b : id16()) uuid.push_back(b);
  // The first two bytes are the tag: 23 × 8 + 2 = 186, which takes two varint bytes. The length
  // 0x16 is 22: 20 bytes for the id field and 2 for the origin.
  Bytes expected = {0xBA, 0x01, 0x16};
  expected.insert(expected.end(), uuid.begin(), uuid.end());
  expected.insert(expected.end(), {0x18, 0x02});
  EXPECT_EQ(class_type, expected);
}

TEST(WireValue, RoundTripsEveryKind) {
  std::vector<PlumoObject> values;
  // The comparison of bytes at the end of the loop tells -0.0 from 0.0, even where comparing the
  // two as numbers does not.
  values.push_back(p::Float{-0.0});
  // Zigzag turns the smallest int into the largest unsigned 64-bit number, which needs a full
  // ten-byte varint.
  values.push_back(p::Int{INT64_MIN});
  values.push_back(p::BigInt{p::Sign::Plus, {0, 1}});
  values.push_back(p::Bytes{{0, 255, 7}});
  values.push_back(p::Tuple{});
  {
    p::List list;
    list.items.push_back(p::Str{"é"});
    list.items.push_back(p::Set{});
    values.push_back(std::move(list));
  }
  {
    // Two field names, one of them empty, go with a single value. The decoder does not compare the
    // counts, so the difference has to survive.
    p::NamedTuple nt{"P", {"x", ""}, {}};
    nt.values.push_back(p::Int{1});
    values.push_back(std::move(nt));
  }
  {
    p::Dict d;
    d.pairs.push_back({p::Str{"k"}, p::FrozenSet{}});
    values.push_back(std::move(d));
  }
  values.push_back(p::Date{2024, 2, 29});
  {
    p::Time t;
    t.hour = 23;
    t.microsecond = 999999;
    t.fold = 1;
    // The lowest offset allowed, together with the highest hour and microsecond. The zone name
    // needs an offset beside it, or the decoder would refuse the value.
    t.offset_seconds = -86399;
    t.timezone_name = "X";
    values.push_back(std::move(t));
  }
  {
    p::DateTime t;
    t.year = 9999;
    t.month = 12;
    t.day = 31;
    // An offset of zero is still an offset and must not come back as none.
    t.offset_seconds = 0;
    values.push_back(std::move(t));
  }
  // Only the days may be negative. The seconds and microseconds are kept in their normalized
  // ranges, here with the seconds at their maximum of 86399.
  values.push_back(p::TimeDelta{-5, 86399, 1});
  values.push_back(p::TimeZone{3600, "CET"});
  values.push_back(p::Exception{interp::ExcType::JsonDecodeError, "bad"});
  values.push_back(p::Exception{interp::ExcType::ValueError, std::nullopt});
  values.push_back(p::TypeObject{interp::PlumoType::of(interp::PlumoTypeCode::Int)});
  values.push_back(p::TypeObject{interp::PlumoType::exception(interp::ExcType::KeyError)});
  {
    interp::PlumoClassType c;
    c.name = "Point";
    c.id = id16();
    c.origin = interp::ClassOrigin::Host;
    c.is_dataclass = true;
    c.attributes.push_back({p::Str{"a"}, p::Int{1}});
    std::vector<interp::PlumoPair> attrs;
    attrs.push_back({p::Str{"x"}, p::None{}});
    // The class and the instance each carry attributes of their own, and both go through the
    // codec.
    values.push_back(p::make_instance(std::move(c), std::move(attrs), id16()));
  }
  values.push_back(p::Function{"f", "doc"});
  values.push_back(p::Builtin{interp::BuiltinFunction::Abs});
  values.push_back(p::Path{"/workspace/a"});
  values.push_back(p::FileHandle{"a.txt", interp::FileMode{interp::FileModeKind::A, true}, 9});
  values.push_back(p::Repr{"<x>"});
  values.push_back(p::Cycle{"[...]", 7});
  for (const auto& v : values) {
    Bytes bytes = enc(v);
    auto back = decode_plumo(bytes);
    ASSERT_TRUE(back) << v.debug_text() << ": " << back.error().display();
    // Success alone is not enough, since a body without a known arm also decodes without an error
    // but holds no value.
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(**back, v) << v.debug_text() << " became " << (*back)->debug_text();
    // Encoding the decoded value again must give the same bytes, which catches differences that
    // `==` might not see.
    EXPECT_EQ(enc(**back), bytes);
  }
}

TEST(WireValue, RefusesEachInvalidMessageWithItsText) {
  const std::string pre = "failed to decode Protobuf message: PlumoObject.kind: ";
  Bytes id15(15, 1), id16b(16, 1);
  // The year is signed on the wire, so -5 has to arrive as -5 in the refusal and not as a huge
  // positive number.
  auto date = [](std::int64_t y, std::uint32_t m, std::uint32_t d) {
    return field(17, cat({varint(1, static_cast<std::uint64_t>(y)), varint(2, m), varint(3, d)}));
  };
  struct Row {
    Bytes body;
    std::string text;  // after the outer prefix
  };
  // Rows with more than one bad field fix the order of the checks. Month 13 is reported before day
  // 40, a zone name without an offset before hour 24, and an unknown origin before the missing
  // class id. Swapping checks in the decoder would change these texts. The ranges also differ in
  // style: a time's offset names both ends as included, while a time delta's seconds stop below
  // 86400.
  std::vector<Row> rows = {
      {date(0, 1, 1), "invalid value for Date.year: 0 is outside the range 1..=9999"},
      {date(-5, 1, 1), "invalid value for Date.year: -5 is outside the range 1..=9999"},
      {date(2023, 13, 40), "invalid value for Date.month: 13 is outside the range 1..=12"},
      {date(1900, 2, 29), "invalid value for Date.day: 29 is outside the range 1..=28"},
      {date(2023, 2, 29), "invalid value for Date.day: 29 is outside the range 1..=28"},
      {field(18, cat({str(6, "UTC"), varint(1, 24)})),
       "invalid value for Time.timezone_name: timezone_name requires offset_seconds"},
      {field(18, varint(1, 24)), "invalid value for Time.hour: 24 is outside the range 0..=23"},
      {field(18, varint(2, 60)), "invalid value for Time.minute: 60 is outside the range 0..=59"},
      {field(18, varint(3, 60)), "invalid value for Time.second: 60 is outside the range 0..=59"},
      {field(18, varint(4, 1000000)),
       "invalid value for Time.microsecond: 1000000 exceeds maximum 999999"},
      {field(18, varint(5, 86400)),
       "invalid value for Time.offset_seconds: 86400 is outside the range -86399..=86399"},
      {field(18, varint(7, 2)), "invalid value for Time.fold: 2 is outside the range 0..=1"},
      {field(19, cat({str(9, "Z"), varint(1, 0)})),
       "invalid value for DateTime.timezone_name: timezone_name requires offset_seconds"},
      {field(19, cat({varint(1, 2000), varint(2, 1), varint(3, 1), varint(4, 99)})),
       "invalid value for DateTime.hour: 99 is outside the range 0..=23"},
      {field(19, cat({varint(1, 2000), varint(2, 0)})),
       "invalid value for DateTime.month: 0 is outside the range 1..=12"},
      {field(20, varint(2, 86400)),
       "invalid value for TimeDelta.seconds: 86400 is outside the normalized range 0..86400"},
      {field(20, varint(3, static_cast<std::uint64_t>(-1))),
       "invalid value for TimeDelta.microseconds: -1 is outside the normalized range 0..1000000"},
      {field(21, varint(1, 86400)),
       "invalid value for TimeZone.offset_seconds: 86400 is outside the range -86399..=86399"},
      {field(22, str(1, "valueerror")), "unknown exception type valueerror"},
      {field(23, str(1, "int")), "invalid value for Type: origin must be specified"},
      {field(23, cat({str(1, "int"), field(2, field(1, id16b)), varint(3, 1)})),
       "invalid value for Type: a builtin type must not carry an id"},
      {field(23, cat({str(1, "int"), varint(3, 1), field(5, {})})),
       "invalid value for Type: a builtin type must not carry attrs"},
      {field(23, cat({str(1, "Int"), varint(3, 1)})), "unknown type name Int"},
      {field(23, cat({str(1, "C"), varint(3, 2)})),
       "invalid value for Type: a class type must carry an id"},
      {field(23, cat({str(1, "C"), field(2, field(1, id15)), varint(3, 3)})),
       "invalid value for Type.id: uuid must be 16 bytes, got 15"},
      {field(23, cat({str(1, "C"), varint(3, 4)})),
       "invalid value for Type.origin: unknown origin 4"},
      {field(24, cat({field(2, field(1, id16b)), field(3, {})})),
       "missing required field ClassInstance.type"},
      {field(24, field(1, cat({str(1, "int"), varint(3, 1)}))),
       "invalid value for ClassInstance.type: must be a class type, not a builtin"},
      {field(24, cat({field(1, cat({str(1, "C"), field(2, field(1, id16b)), varint(3, 2)})),
                      field(3, {})})),
       "missing required field ClassInstance.instance_id"},
      {field(24, cat({field(1, cat({str(1, "C"), field(2, field(1, id16b)), varint(3, 2)})),
                      field(2, field(1, id16b))})),
       "missing required field ClassInstance.attrs"},
      {field(24, cat({field(1, cat({str(1, "C"), field(2, field(1, id16b)), varint(3, 2)})),
                      field(2, field(1, id15)), field(3, {})})),
       "invalid value for ClassInstance.instance_id: uuid must be 16 bytes, got 15"},
      {str(26, "nosuch"), "unknown builtin function nosuch"},
      {field(28, cat({str(1, "a"), str(2, "r+")})), "invalid file mode r+"},
      {field(14, field(1, field(2, {0x12, 0x00}))),
       "PairList.pairs: PlumoObject.kind: missing required field Pair.key"},
      {field(14, field(1, field(1, {0x12, 0x00}))),
       "PairList.pairs: PlumoObject.kind: missing required field Pair.value"},
      {field(14, field(1, cat({field(1, {}), field(2, {0x12, 0x00})}))),
       "PairList.pairs: PlumoObject.kind: missing required field PlumoObject.kind"},
      {field(11, field(1, varint(10, 1))),
       "ValueList.items: PlumoObject.kind: missing required field PlumoObject.kind"},
      {str(8, "\xff"), "invalid string value: data is not UTF-8 encoded"},
  };
  const std::string head = "failed to decode Protobuf message: ";
  for (const auto& row : rows) {
    // Rows naming an inner field carry the whole chain, innermost first.
    bool chained = row.text.starts_with("PairList") || row.text.starts_with("ValueList");
    EXPECT_EQ(decode_error(row.body), (chained ? head : pre) + row.text);
  }
  // A builtin type is checked before the instance's own fields.
  EXPECT_EQ(decode_error(field(24, field(1, cat({str(1, "int"), varint(3, 1)})))),
            pre + "invalid value for ClassInstance.type: must be a class type, not a builtin");
}

TEST(WireValue, AcceptsWhatTheRulesAllow) {
  // Returns an empty optional both for a refusal and for a body without a value, but a refusal
  // also fails the test here.
  auto one = [](const Bytes& body) {
    auto r = decode_plumo(body);
    EXPECT_TRUE(r) << r.error().display();
    return r ? std::move(*r) : std::nullopt;
  };
  // Both years have a 29 February: 2000 divides by 400, and 2024 divides by 4 but not by 100.
  for (int year : {2000, 2024}) {
    auto v = one(field(17, cat({varint(1, year), varint(2, 2), varint(3, 29)})));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->as<p::Date>().day, 29);
  }
  // Two arms: the second wins. Field 10 and unknown fields are skipped.
  auto two = one(cat({varint(5, 2), str(8, "s"), varint(10, 1), varint(99, 1)}));
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, PlumoObject(p::Str{"s"}));
  // At the top level a body with only unknown fields is no error and gives no value. The same body
  // as a list item is refused for its missing `PlumoObject.kind`.
  EXPECT_FALSE(one(varint(99, 1)).has_value());
  // "rb" and "a" decode; a class without attributes decodes with none.
  EXPECT_TRUE(one(field(28, str(2, "rb"))));
  EXPECT_TRUE(one(field(28, str(2, "a"))));
  auto cls = one(field(23, cat({str(1, "C"), field(2, field(1, Bytes(16, 3))), varint(3, 2)})));
  ASSERT_TRUE(cls);
  EXPECT_TRUE(cls->as<p::TypeObject>().type.cls->attributes.empty());
  // A named tuple's counts are not compared.
  auto nt = one(field(13, cat({str(1, "P"), str(2, "a"), str(2, "b"), field(3, {0x12, 0x00})})));
  ASSERT_TRUE(nt);
  EXPECT_EQ(nt->as<p::NamedTuple>().values.size(), 1u);
  // A BigInt with an absent magnitude is zero whatever its sign says.
  auto z = one(field(6, varint(1, 1)));
  ASSERT_TRUE(z);
  // The sign field says minus, but without a magnitude the result is normalized to zero, so there
  // is no negative zero.
  EXPECT_EQ(z->as<p::BigInt>().sign, p::Sign::Zero);
}

// Lists nested `levels` deep around None.
Bytes nested_lists(int levels) {
  Bytes body = {0x12, 0x00};
  // Each turn wraps the body as the only item of a new list, so `levels` lists are made, and zero
  // levels leave a bare None.
  for (int i = 0; i < levels; ++i) body = field(11, field(1, body));
  return body;
}

TEST(WireValue, RecursionLimitAndBudget) {
  // Each list costs two levels (ValueList, then the element's PlumoObject), None one more.
  auto ok = decode_plumo(nested_lists(49), 99);
  EXPECT_TRUE(ok) << ok.error().display();
  auto deep = decode_plumo(nested_lists(49), 98);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().description, "recursion limit reached");
  // Far beyond the default limit, so the decoder has to stop at the limit and report it without
  // following all 2000 lists down.
  auto huge = decode_plumo(nested_lists(2000));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().description, "recursion limit reached");

  Bytes list = field(11, cat({field(1, {0x12, 0x00}), field(1, {0x12, 0x00})}));
  // The list and its two None items are three values of 72 bytes each, 216 in all. That budget is
  // just enough, and 215 is refused.
  EXPECT_TRUE(decode_plumo(list, 100, 3 * 72));
  auto over = decode_plumo(list, 100, 3 * 72 - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().description, "frame exceeds decode memory budget");
  EXPECT_EQ(
      over.error().display(),
      "failed to decode Protobuf message: PlumoObject.kind: frame exceeds decode memory budget");
}

TEST(WireValue, RefusesMalformedBytes) {
  // In order: a string that claims five bytes and has one, a tag without its value, the int field
  // with the wrong wire type, field number zero, a varint longer than ten bytes, and a list whose
  // item claims five bytes after the input has ended. Only the refusal is checked here, not its
  // text.
  for (const Bytes& body : {Bytes{0x42, 0x05, 'a'}, Bytes{0x28}, Bytes{0x2A, 0x00}, Bytes{0x00},
                            Bytes(11, 0xFF), Bytes{0x5A, 0x02, 0x0A, 0x05}}) {
    EXPECT_FALSE(decode_plumo(body));
  }
}

}  // namespace
}  // namespace qor::host
