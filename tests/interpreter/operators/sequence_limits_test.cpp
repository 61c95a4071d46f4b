// The size checks of concatenation and repetition: a result above the memory limit fails with
// the exact memory-limit text before anything is built, results below the 100,001-byte
// threshold are never compared with the limit, and repetition counts that cannot be an index
// fail with OverflowError. A repetition holds exactly its count of copies of the unit.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/operators/containers.hpp"

namespace qor::interp {
namespace {

struct World {
  Heap heap;
  Interns interns;
  std::vector<Value> owned;
  explicit World(std::size_t limit) : heap(limits(limit)) {}
  ~World() {
    for (Value v : owned) heap.release(v);
  }
  static ResourceLimits limits(std::size_t limit) {
    ResourceLimits l;
    l.max_memory = limit;
    return l;
  }
  Value keep(Value v) {
    if (v.is_ref()) owned.push_back(v);
    return v;
  }
  // Interned, so that operands larger than the limit can exist.
  Value str(std::size_t n) { return Value::intern_string(interns.intern(std::string(n, 'x'))); }
  Value list(std::size_t n) {
    return keep(Value::ref(*heap.alloc(ListData{std::vector<Value>(n, Value::none()), false})));
  }
  Value big(const char* decimal) {
    return keep(Value::ref(*heap.alloc(LongIntData{*BigInt::from_decimal(decimal)})));
  }
  std::string run(BinaryOp op, const Value& a, const Value& b) {
    auto r = sequence_binary(heap, interns, op, a, b);
    if (!r)
      return fmt::format("{}: {}", exception_kind_name(r.error().exc_type()), r.error().message());
    if (!*r) return "not handled";
    if (!r->value().is_ref()) return "interned";
    keep(**r);
    const HeapData& d = heap.get(r->value().as_ref());
    if (const auto* s = std::get_if<StrData>(&d)) return fmt::format("str of {}", s->text.size());
    if (const auto* l = std::get_if<ListData>(&d))
      return fmt::format("list of {}", l->items.size());
    return "other";
  }
};

TEST(SequenceLimits, ResultsAreSizedBeforeTheyAreBuilt) {
  struct Case {
    std::size_t limit;
    BinaryOp op;
    int left, right;  // sizes: >= 0 a str of that length, < 0 an int count of -n
    bool list;
    const char* want;
  } cases[] = {
      {100'000, BinaryOp::Add, 60'000, 60'000, false,
       "MemoryError: memory limit exceeded: 120000 bytes > 100000 bytes"},
      {100'000, BinaryOp::Add, 30'000, 30'000, false, "str of 60000"},
      {100'000, BinaryOp::Mul, 10, -10'001, false,
       "MemoryError: memory limit exceeded: 100010 bytes > 100000 bytes"},
      {100'000, BinaryOp::Mul, 10, -5'000, false, "str of 50000"},
      {100'000, BinaryOp::Add, 0, 0, false, "interned"},
      {200'000, BinaryOp::Mul, 2, -6'251, true,
       "MemoryError: memory limit exceeded: 200032 bytes > 200000 bytes"},
      {200'000, BinaryOp::Mul, 2, -3'000, true, "list of 6000"},
  };
  for (const auto& c : cases) {
    World w(c.limit);
    auto operand = [&](int n) {
      if (n < 0) return Value::from_int(-n);
      return c.list ? w.list(static_cast<std::size_t>(n)) : w.str(static_cast<std::size_t>(n));
    };
    EXPECT_EQ(w.run(c.op, operand(c.left), operand(c.right)), c.want) << c.want;
  }
}

TEST(SequenceLimits, HugeCountsFailInOrder) {
  World w(4'000'000);
  Value one = w.list(1);
  EXPECT_EQ(w.run(BinaryOp::Mul, one, w.big("18446744073709551616")),
            "OverflowError: cannot fit 'int' into an index-sized integer");
  EXPECT_EQ(w.run(BinaryOp::Mul, w.big("9223372036854775808"), one),
            "MemoryError: memory limit exceeded: 18446744073709551615 bytes > 4000000 bytes");
  EXPECT_EQ(w.run(BinaryOp::Mul, one, w.big("-18446744073709551616")), "list of 0");
  EXPECT_EQ(w.run(BinaryOp::Mul, w.list(0), w.big("18446744073709551615")), "list of 0");
  EXPECT_EQ(w.run(BinaryOp::Mul, w.str(3), Value::from_float(2.0)), "not handled");
}

// Every copy of the unit, in order and nothing past them, for units of every byte length up to
// four (multi-byte characters included), across counts around each doubling step of the fill.
TEST(SequenceLimits, RepetitionWritesEveryCopy) {
  World w(64u << 20);
  const std::string kUnits[] = {"a", "ab", "xyz", "\u00e9", "a\u00e9", "\u65e5", "\U0001F600"};
  const uint64_t kCounts[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 100, 1000, 4097};
  for (const std::string& unit : kUnits) {
    Value text = Value::intern_string(w.interns.intern(unit));
    std::vector<uint8_t> bytes_unit(unit.begin(), unit.end());
    Value bytes = w.keep(Value::ref(*w.heap.alloc(BytesData{ByteString(bytes_unit), 0})));
    for (uint64_t count : kCounts) {
      std::string expected;
      for (uint64_t i = 0; i < count; ++i) expected += unit;
      auto r = sequence_binary(w.heap, w.interns, BinaryOp::Mul, text,
                               Value::from_int(static_cast<int64_t>(count)));
      ASSERT_TRUE(r && *r) << unit << " * " << count;
      Value v = w.keep(**r);
      EXPECT_EQ(str_text(v, w.heap, w.interns).value_or("?"), expected) << unit << " * " << count;
      auto b = sequence_binary(w.heap, w.interns, BinaryOp::Mul,
                               Value::from_int(static_cast<int64_t>(count)), bytes);
      ASSERT_TRUE(b && *b && (*b)->is_ref()) << unit << " * " << count;
      const auto& got = std::get<BytesData>(w.heap.get(w.keep(**b).as_ref())).bytes;
      EXPECT_EQ(std::string(got.begin(), got.end()), expected)
          << "bytes " << unit << " * " << count;
    }
  }
}

}  // namespace
}  // namespace qor::interp
