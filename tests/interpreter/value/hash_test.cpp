// Hashing: the SipHash streams against CPython 3.11 run with PYTHONHASHSEED=0 (its bytes hash is
// SipHash-1-3 with zero keys over the bytes, so any of our streams can be fed to it), the
// integer, float, tuple and frozenset rules, and the deliberate differences from CPython.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "interpreter/heap/heap_fixtures.hpp"
#include "interpreter/value/python_oracle.hpp"
#include "qor/interpreter/protocol/hash_value.hpp"

namespace qor::interp {
namespace {

using testing::ok;
using testing::python_lines;

// Checks hash_value and the hashers below it against CPython, against fixed rules and against each
// other. For the CPython route a test rebuilds the byte stream a value should feed to SipHash,
// sends it as hex to a Python process with a fixed seed, and compares the signed result with what
// hash_value_of makes of the stored hash. A stored hash of 0 means that the value is unhashable.
// This callback only returns an error, for tests whose values need no user code to run.
const CallFromNative kNoCalls = [](Value, NativeCallArgs,
                                   std::string_view) -> std::expected<Value, RunError> {
  return std::unexpected(RunError::internal("no VM"));
};

std::string hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t x : b) s += fmt::format("{:02x}", x);
  return s;
}

// CPython's hash of each hex-encoded byte stream, under PYTHONHASHSEED=0.
std::vector<int64_t> cpython_siphash(const std::vector<std::vector<uint8_t>>& streams) {
  // An empty stream becomes an empty line. The script still answers it, because it splits on
  // newlines and drops only the piece after the last one.
  std::string input;
  for (const auto& s : streams) input += hex(s) + "\n";
  auto lines = python_lines(
      "import sys\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    print(hash(bytes.fromhex(line)))\n",
      input, "PYTHONHASHSEED=0");
  std::vector<int64_t> out;
  for (auto& l : lines) out.push_back(std::stoll(l));
  return out;
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
// Lowest byte first whatever the host order: le64(1) is 01 followed by seven zero bytes.
std::vector<uint8_t> le64(uint64_t v) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Hash, StrAndBytesStreamsMatchCPythonSipHash) {
  // The fixed seed gives the same texts on each run.
  std::mt19937_64 rng(42);
  std::vector<std::string> texts = {"a", "abc",     "append",   "\xc3\xa9t\xc3\xa9",
                                    "x", "seven77", "eight888", "fifteen15151515"};
  for (int i = 0; i < 200; ++i) {
    // Lengths run from 1 to 40. An empty text is left out because its raw stream would be empty,
    // and CPython hashes that to 0 without SipHash.
    std::string t(1 + rng() % 40, ' ');
    // Gives 0x20 to 0x7e, the printable ASCII range, so each character is one byte.
    for (char& c : t) c = static_cast<char>(0x20 + rng() % 0x5f);
    texts.push_back(t);
  }
  // All str streams come first, then a raw and a bytes stream for each text. With n texts, the
  // answers for text i are at i, n + 2i and n + 2i + 1, and the loop below depends on that layout.
  std::vector<std::vector<uint8_t>> streams;
  for (const auto& t : texts) streams.push_back(cat(bytes_of(t), {0xff}));  // str hash stream
  for (const auto& t : texts) {
    streams.push_back(bytes_of(t));                       // raw SipHash
    streams.push_back(cat(le64(t.size()), bytes_of(t)));  // bytes hash stream
  }
  auto want = cpython_siphash(streams);
  ASSERT_EQ(want.size(), streams.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(hash_value_of(str_stored_hash(texts[i])), want[i]) << texts[i];
    SipHasher13 raw_hash;
    raw_hash.write(texts[i]);
    EXPECT_EQ(static_cast<int64_t>(raw_hash.finish()), want[texts.size() + 2 * i]);
    std::vector<uint8_t> b = bytes_of(texts[i]);
    EXPECT_EQ(hash_value_of(bytes_stored_hash(b)), want[texts.size() + 2 * i + 1]);
  }
  // The str hash of every length up to five words, the empty text included, against the
  // incremental hasher checked above.
  std::string t;
  // The step appends one letter after each round, so t has exactly n characters in the body.
  for (std::size_t n = 0; n <= 40; ++n, t.push_back(static_cast<char>('a' + n % 26))) {
    SipHasher13 h;
    h.write(t);
    h.write_u8(0xff);
    EXPECT_EQ(str_stored_hash(t), stored_from_siphash(h.finish())) << n;
  }
}

TEST(Hash, IntegersFloatsAndBigIntegers) {
  Heap heap;
  Interns interns;
  auto h = [&](Value v) { return hash_value_of(*hash_value(v, heap, interns, kNoCalls)); };
  auto big = [&](std::string_view digits) {
    return Value::ref(ok(heap.alloc(LongIntData{*BigInt::from_decimal(digits)})));
  };
  // An integer that fits 64 bits hashes to itself, except that -1 becomes -2 and so collides with
  // -2. A heap integer in that range must follow the same rule, and a float with an integral value
  // hashes like the integer. Other floats, such as 1.5, infinity and NaN, use their bit pattern.
  struct Case {
    Value v;
    int64_t want;
  } cases[] = {
      {Value::from_int(-1), -2},
      {Value::from_int(-2), -2},
      {Value::from_int(INT64_MAX), INT64_MAX},
      {Value::from_int(INT64_MIN), INT64_MIN},
      {Value::from_int((int64_t{1} << 61) - 1), (int64_t{1} << 61) - 1},  // CPython: 0
      {Value::from_bool(true), 1},
      {Value::from_float(1.0), 1},
      {Value::from_float(-0.0), 0},
      {Value::from_float(1.5), std::bit_cast<int64_t>(1.5)},  // CPython: 1152921504606846977
      {Value::from_float(INFINITY),
       std::bit_cast<int64_t>(static_cast<double>(INFINITY))},  // CPython: 314159
      {Value::from_float(-1.0), -2},
      {big("9223372036854775807"), INT64_MAX},
      {big("-9223372036854775808"), INT64_MIN},
      {big("-1"), -2},
  };
  for (const Case& c : cases) EXPECT_EQ(h(c.v), c.want) << c.v.fmt_debug();
  double nan = std::nan("");
  EXPECT_EQ(h(Value::from_float(nan)), std::bit_cast<int64_t>(nan));
  // 2**64, as an integer and as a float, hash alike through the big-integer stream.
  EXPECT_EQ(h(big("18446744073709551616")), h(Value::from_float(18446744073709551616.0)));
  // Magnitudes are stored lowest byte first: 2**64 is eight zero bytes and a 1, and 2**63 fits in
  // eight bytes ending in 0x80.
  std::vector<uint8_t> mag = {0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::vector<uint8_t> mag63 = {0, 0, 0, 0, 0, 0, 0, 0x80};
  // The stream is a sign word, a length word and the magnitude: 2 and 9 for 2**64, 0 and 9 for
  // -2**64, 2 and 8 for 2**63.
  auto want = cpython_siphash({cat(cat(le64(2), le64(9)), mag), cat(cat(le64(0), le64(9)), mag),
                               cat(cat(le64(2), le64(8)), mag63)});
  EXPECT_EQ(h(big("18446744073709551616")), want[0]);
  EXPECT_EQ(h(big("-18446744073709551616")), want[1]);
  EXPECT_EQ(h(big("9223372036854775808")), want[2]) << "2**63 needs the stream";
}

TEST(Hash, TuplesFrozensetsAndNamedTuples) {
  Heap heap;
  Interns interns;
  auto h = [&](Value v) { return *hash_value(v, heap, interns, kNoCalls); };
  Value items[] = {Value::from_int(1), Value::from_int(2)};
  Value t = ok(heap.alloc_tuple(items));
  // A tuple feeds one eight-byte word per item, with no length word in front; the items 1 and 2
  // hash to themselves.
  auto want = cpython_siphash({cat(le64(1), le64(2))});
  EXPECT_EQ(hash_value_of(h(t)), want[0]);
  EXPECT_EQ(std::get<TupleData>(heap.get(t.as_ref())).hash, h(t)) << "cached";
  // CPython hashes empty bytes to 0 instead of running SipHash, so it cannot check this one.
  EXPECT_EQ(h(Value::ref(kEmptyTupleId)), stored_from_siphash(SipHasher13().finish()));
  EXPECT_NE(h(Value::ref(kEmptyTupleId)), ~uint64_t{0});
  // The type name takes no part in the hash, so a named tuple hashes like the plain tuple of its
  // items.
  auto nt = std::make_unique<NamedTupleRecord>();
  nt->items = TupleItems(items);
  nt->type_name = std::string("P");
  EXPECT_EQ(h(Value::ref(ok(heap.alloc(NamedTupleData{std::move(nt)})))), h(t));
  // Each member is stored together with its hash, which the test has to supply because it fills
  // the set directly.
  auto fs = [&](std::vector<int64_t> members) {
    FrozenSetData f;
    for (int64_t m : members) f.set.members.push_back({Value::from_int(m), int_stored_hash(m)});
    return Value::ref(ok(heap.alloc(std::move(f))));
  };
  EXPECT_EQ(hash_value_of(h(fs({}))), 0);
  // The member hashes 1 and 2 combine to 3 in either order, as equal sets must hash alike however
  // they were filled.
  EXPECT_EQ(hash_value_of(h(fs({1, 2}))), 3);
  EXPECT_EQ(h(fs({2, 1})), h(fs({1, 2})));
  // A list inside a tuple makes it unhashable, and that list names the error.
  Value inner = Value::ref(testing::list_of(heap, {}));
  Value with_list[] = {Value::from_int(1), inner};
  Value bad = ok(heap.alloc_tuple(with_list));
  // Being unhashable is no error at this level: the call succeeds with 0, and the name of the
  // offending type comes from a separate call.
  EXPECT_EQ(h(bad), 0u);
  EXPECT_EQ(*unhashable_type_name(bad, heap, interns, kNoCalls), "list");
}

TEST(Hash, RangesAndInterned) {
  Heap heap;
  Interns interns;
  auto h = [&](Value v) { return *hash_value(v, heap, interns, kNoCalls); };
  auto range = [&](int64_t a, int64_t b, int64_t s) {
    return Value::ref(ok(heap.alloc(RangeData{a, b, s})));
  };
  // Ranges hash by the sequence they yield: both of these give 0, 2, 4, 6, 8, and the next two are
  // both empty.
  EXPECT_EQ(h(range(0, 10, 2)), h(range(0, 9, 2)));
  EXPECT_EQ(h(range(5, 5, 1)), h(range(7, 3, 1)));
  EXPECT_NE(h(range(0, 1, 1)), h(range(0, 1, 2)) + 1);
  Value heap_str = ok(heap.str_value_from_text("abc"));
  StringId run = interns.intern("abc");
  // Equal texts must hash alike wherever they are held, or a key stored in one form could not be
  // found by the other.
  EXPECT_EQ(h(heap_str), h(Value::intern_string(run)));
  EXPECT_EQ(h(Value::intern_string(StringId{1002})), str_stored_hash("append"));
  // The text "e" has two ids, 101 for the single character and 1256 in the static table, so the
  // hash must come from the text and not from the id.
  EXPECT_EQ(h(Value::intern_string(StringId{'e'})), h(Value::intern_string(StringId{1256})));
  EXPECT_NE(h(Value::intern_bytes(interns.add_bytes({}))), h(Value::intern_string(StringId{1000})));
  EXPECT_EQ(h(Value::ref(testing::list_of(heap, {}))), 0u);
}

TEST(Hash, Instances) {
  Heap heap;
  Interns interns;
  auto cls_with = [&](std::vector<std::pair<std::string_view, Value>> ns) {
    HeapId c = testing::class_named(heap, interns.intern("K"));
    for (auto& [n, v] : ns) testing::bind_name(testing::class_ns(heap, c), interns, n, v);
    return c;
  };
  Value fn = Value::def_function(FunctionId{1});
  HeapId plain = testing::instance_of(heap, cls_with({}));
  HeapId eq_only = testing::instance_of(heap, cls_with({{"__eq__", fn}}));
  HeapId none_hash = testing::instance_of(heap, cls_with({{"__hash__", Value::none()}}));
  HeapId user = testing::instance_of(heap, cls_with({{"__hash__", fn}}));
  // The callback captures this variable by reference, so assigning to it later changes what the
  // user's __hash__ returns.
  Value answer = Value::from_bool(true);
  CallFromNative vm = [&](Value, NativeCallArgs args, std::string_view name) {
    EXPECT_EQ(name, "__hash__");
    // The callback receives the arguments with their references and has to release them.
    for (int i = 0; i < args.count; ++i) heap.release(args.args[i]);
    return std::expected<Value, RunError>(answer);
  };
  auto h = [&](HeapId id) { return hash_value(Value::ref(id), heap, interns, vm); };
  // Without __eq__ or __hash__ an instance hashes by its heap id. Defining only __eq__, or setting
  // __hash__ to None, makes it unhashable.
  EXPECT_EQ(*h(plain), hash_heap_identity(plain));
  EXPECT_EQ(*h(eq_only), 0u);
  EXPECT_EQ(*h(none_hash), 0u);
  // True is accepted as an integer result and gives 1, whereas the string further down is rejected
  // with an error.
  EXPECT_EQ(hash_value_of(*h(user)), 1);
  answer = Value::intern_string(StringId{'x'});
  auto bad = h(user);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "__hash__ method should return an integer, not str");
}

}  // namespace
}  // namespace qor::interp
