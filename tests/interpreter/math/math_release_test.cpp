// Every math function releases every argument it is given, on every path: arity errors,
// conversion errors of the first and of a later argument, domain errors, keyword packs, and the
// results that stop before converting the rest (lcm with a zero). The arguments here are heap
// values (strs, lists, big integers), so a missed release shows as a live heap entry.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qor/interpreter/core/bigint.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/modules/math/math.hpp"

namespace qor::interp {
namespace {

std::size_t live(const Heap& heap) { return heap.issued() - heap.free_count(); }

class MathRelease : public ::testing::Test {
 protected:
  Heap heap;
  Interns interns;

  Value str() { return *heap.str_value_from_text("not a number at all"); }
  Value big() {
    auto b = BigInt::from_decimal("1000000000000000000000000000000");
    return Value::ref(*heap.alloc(LongIntData{std::move(*b)}));
  }
  Value list() {
    std::vector<Value> items{str()};
    return Value::ref(*heap.alloc(ListData{std::move(items), true}));
  }
  StringId name(std::string_view text) { return interns.intern(text); }

  ArgValues pack(std::vector<Value> positional,
                 std::vector<std::pair<std::string_view, Value>> keywords = {}) {
    std::vector<std::pair<StringId, Value>> kw;
    for (auto& [k, v] : keywords) kw.emplace_back(name(k), v);
    if (kw.empty()) {
      if (positional.size() == 0) return ArgValues();
      if (positional.size() == 1) return ArgValues::one(positional[0]);
      if (positional.size() == 2) return ArgValues::two(positional[0], positional[1]);
      return ArgValues::args_kwargs(std::move(positional), KwargsValues());
    }
    if (positional.empty()) return ArgValues::kwargs(KwargsValues::from_names(std::move(kw)));
    return ArgValues::args_kwargs(std::move(positional), KwargsValues::from_names(std::move(kw)));
  }

  // Calls the function and gives the result back; the heap must be where it started.
  std::string call(uint8_t function, ArgValues args) {
    auto r = call_math_function(heap, interns, function, std::move(args));
    std::string text;
    if (r) {
      text = "ok";
      heap.release(*r);
    } else {
      text = std::string(exception_kind_name(r.error().exc_type())) + ": " +
             std::string(r.error().message());
    }
    return text;
  }
};

constexpr uint8_t kSqrt = static_cast<uint8_t>(MathFunction::Sqrt);
constexpr uint8_t kLog = static_cast<uint8_t>(MathFunction::Log);
constexpr uint8_t kGcd = static_cast<uint8_t>(MathFunction::Gcd);
constexpr uint8_t kLcm = static_cast<uint8_t>(MathFunction::Lcm);
constexpr uint8_t kIsclose = static_cast<uint8_t>(MathFunction::Isclose);
constexpr uint8_t kFrexp = static_cast<uint8_t>(MathFunction::Frexp);

// Shapes of bad calls every function refuses, whatever its arity: each leaves no entry behind.
TEST_F(MathRelease, EveryFunctionReleasesTheArgumentsOfEveryRefusedShape) {
  std::size_t base = live(heap);
  std::vector<std::pair<std::string, std::function<ArgValues()>>> shapes = {
      {"()", [&] { return pack({}); }},
      {"(str)", [&] { return pack({str()}); }},
      {"(big)", [&] { return pack({big()}); }},
      {"(list, str)",
       [&] {
         return pack({list(), str()});
       }},
      {"(1.5, str)",
       [&] {
         return pack({Value::from_float(1.5), str()});
       }},
      {"(str, big, list)",
       [&] {
         return pack({str(), big(), list()});
       }},
      {"(x=str)",
       [&] {
         return pack({}, {{"x", str()}});
       }},
      {"(str, x=list)",
       [&] {
         return pack({str()}, {{"x", list()}});
       }},
      {"(1, 2, rel_tol=str)",
       [&] {
         return pack({Value::from_int(1), Value::from_int(2)}, {{"rel_tol", str()}});
       }},
      {"(2, 3, abs_tol=list, a=str)",
       [&] {
         return pack({Value::from_int(2), Value::from_int(3)}, {{"abs_tol", list()}, {"a", str()}});
       }},
  };
  for (int f = 0; f < kMathFunctionCount; ++f) {
    for (auto& [label, make] : shapes) {
      std::string text = call(static_cast<uint8_t>(f), make());
      EXPECT_EQ(live(heap), base) << "function " << f << label << " -> " << text;
    }
  }
}

TEST_F(MathRelease, LaterArgumentsAreReleasedWhenAnEarlierOneDecides) {
  std::size_t base = live(heap);
  struct Row {
    uint8_t function;
    std::function<ArgValues()> make;
    std::string want;
  };
  std::vector<Row> rows = {
      // lcm stops at a zero without converting the rest
      {kLcm,
       [&] {
         return pack({Value::from_int(0), str(), list()});
       },
       "ok"},
      {kLcm,
       [&] {
         return pack({Value::from_int(3), str(), Value::from_int(0)});
       },
       "TypeError: 'str' object cannot be interpreted as an integer"},
      {kGcd,
       [&] {
         return pack({Value::from_int(0), big(), str()});
       },
       "TypeError: 'int' object cannot be interpreted as an integer"},
      {kLcm,
       [&] {
         return pack({Value::from_int(1LL << 62), Value::from_int(5), str()});
       },
       "OverflowError: integer overflow in lcm"},
      // log judges x before the base is converted
      {kLog,
       [&] {
         return pack({Value::from_int(-1), str()});
       },
       "ValueError: expected a positive input"},
      {kSqrt, [&] { return pack({Value::from_float(-2.0)}); },
       "ValueError: expected a nonnegative input, got -2.0"},
      {kIsclose,
       [&] {
         return pack({str(), Value::from_int(1)}, {{"rel_tol", list()}});
       },
       "TypeError: must be real number, not str"},
      {kIsclose,
       [&] {
         return pack({Value::from_int(1), Value::from_int(1)}, {{"rel_tol", Value::from_int(-1)}});
       },
       "ValueError: tolerances must be non-negative"},
      {kFrexp, [&] { return pack({Value::from_float(8.0)}); }, "ok"},
  };
  for (auto& row : rows) {
    EXPECT_EQ(call(row.function, row.make()), row.want);
    EXPECT_EQ(live(heap), base) << row.want;
  }
}

// Big results are heap integers owned by the caller: gcd(-2^63) and lcm between 2^63 and 2^64.
TEST_F(MathRelease, BigResultsAreHeapIntegersThatTheCallerOwns) {
  std::size_t base = live(heap);
  auto g = call_math_function(heap, interns, kGcd,
                              pack({Value::from_int(std::numeric_limits<int64_t>::min())}));
  ASSERT_TRUE(g.has_value());
  ASSERT_TRUE(g->is_ref());
  EXPECT_EQ(std::get<LongIntData>(heap.get(g->as_ref())).value.to_decimal(), "9223372036854775808");
  auto l = call_math_function(heap, interns, kLcm,
                              pack({Value::from_int(1LL << 62), Value::from_int(3)}));
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(std::get<LongIntData>(heap.get(l->as_ref())).value.to_decimal(),
            "13835058055282163712");
  heap.release(*g);
  heap.release(*l);
  EXPECT_EQ(live(heap), base);
}

}  // namespace
}  // namespace qor::interp
