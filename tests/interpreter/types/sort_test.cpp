// The sorting engine against python3's sorted(): order, stability with and without reverse,
// the key called once per item, the first error kept, and the list-modified rules.

#include "qor/interpreter/types/sort.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <tuple>

#include "key_fixture.hpp"

namespace qor::interp::testing {
namespace {

// Ints and strs order among themselves; a float NaN is unordered; mixed kinds do not compare.
// A key function is an int marker: 0 takes the item's int value divided by 10, 1 raises on the
// third call, 2 reports the length of the list `watched`.
struct SortWorld : KeyWorld {
  SortHooks hooks{heap, interns, {}, {}, {}};
  int key_calls = 0;
  std::optional<HeapId> watched;

  SortWorld() {
    hooks.cmp = [this](const Value& a, const Value& b) -> std::expected<Ordering, RunError> {
      auto three = [](auto x, auto y) {
        return x < y ? Ordering::Less : (y < x ? Ordering::Greater : Ordering::Equal);
      };
      if (a.is(ValueKind::Float) || b.is(ValueKind::Float)) {
        double x = a.is(ValueKind::Float) ? a.as_float() : double(a.as_int());
        double y = b.is(ValueKind::Float) ? b.as_float() : double(b.as_int());
        if (std::isnan(x) || std::isnan(y)) return Ordering::Unordered;
        return three(x, y);
      }
      if (a.is(ValueKind::Int) && b.is(ValueKind::Int)) return three(a.as_int(), b.as_int());
      const TupleData* ta = a.is_ref() ? std::get_if<TupleData>(&heap.get(a.as_ref())) : nullptr;
      const TupleData* tb = b.is_ref() ? std::get_if<TupleData>(&heap.get(b.as_ref())) : nullptr;
      if (ta && tb) {
        std::span<const Value> x = ta->items.span(), y = tb->items.span();
        for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
          auto r = hooks.cmp(x[i], y[i]);
          if (!r || *r != Ordering::Equal) return r;
        }
        return three(x.size(), y.size());
      }
      auto sa = str_text(a, heap, interns), sb = str_text(b, heap, interns);
      if (sa && sb) return three(*sa, *sb);
      return Ordering::NotComparable;
    };
    hooks.call = [this](const Value& fn, Value arg,
                        std::string_view label) -> std::expected<Value, RunError> {
      EXPECT_EQ(label, "sort() key argument");
      ++key_calls;
      heap.release(arg);
      switch (fn.as_int()) {
        case 0:
          return Value::from_int(arg.as_int() / 10);
        case 1:
          if (key_calls == 3) return std::unexpected(RunError::exc(ExcType::KeyError, "k"));
          return Value::from_int(0);
        case 3:
          return arg;
        case 4:
          return Value::from_float(static_cast<double>(arg.as_int()));
        case 5:
        case 6:
        case 7:
        case 8:
          // 5 and 6: pairs and one-item prefixes; 7 and 8: pairs only. 6 and 8 lead with floats.
          return int_pair(arg.as_int(), fn.as_int() % 2 == 0, fn.as_int() < 7);
        default:
          return Value::from_int(
              static_cast<int64_t>(std::get<ListData>(heap.get(*watched)).items.size()));
      }
    };
    hooks.deadline = cx.deadline;
  }

  // The tuple (x // 10, x % 3), its first item a float when `as_float`; with `prefixes`, for
  // x % 7 == 0 a one-item prefix (x // 10,) instead.
  Value int_pair(int64_t x, bool as_float, bool prefixes) {
    Value head =
        as_float ? Value::from_float(static_cast<double>(x / 10)) : Value::from_int(x / 10);
    if (prefixes && x % 7 == 0) return tuple({head});
    return tuple({head, Value::from_int(x % 3)});
  }
};

std::vector<int64_t> ints(std::span<const Value> v) {
  std::vector<int64_t> out;
  for (const Value& x : v) out.push_back(x.as_int());
  return out;
}

std::vector<int64_t> python_sorted(const std::vector<int64_t>& in, bool by_key, bool reverse) {
  std::ostringstream prog;
  prog << "/usr/bin/python3 -c 'print(*sorted([";
  for (int64_t x : in) prog << x << ",";
  prog << "]" << (by_key ? ", key=lambda x: x // 10" : "") << ", reverse=" << (reverse ? 1 : 0)
       << "))'";
  FILE* p = popen(prog.str().c_str(), "r");
  std::vector<int64_t> out;
  long long x;
  while (fscanf(p, "%lld", &x) == 1) out.push_back(x);
  pclose(p);
  return out;
}

// Items whose keys collide often, in sizes around the insertion-sort bound and beyond the
// merge widths, in random order and in orders with runs already in place (ascending with a few
// items out of place, descending, up then down): the result and the order of equal keys match
// python3 exactly.
TEST(Sort, MatchesPythonOrderAndStability) {
  std::mt19937 rng(5);
  enum class Shape { Random, Ascending, NearlyAscending, Descending, UpThenDown };
  for (std::size_t n : {0u, 1u, 2u, 19u, 20u, 21u, 41u, 100u, 333u}) {
    for (Shape shape : {Shape::Random, Shape::Ascending, Shape::NearlyAscending, Shape::Descending,
                        Shape::UpThenDown}) {
      std::vector<int64_t> input;
      for (std::size_t i = 0; i < n; ++i) input.push_back(static_cast<int64_t>(rng() % 200));
      if (shape != Shape::Random) std::sort(input.begin(), input.end());
      if (shape == Shape::NearlyAscending && n > 2) {
        for (int swaps = 0; swaps < 3; ++swaps) std::swap(input[rng() % n], input[rng() % n]);
      }
      if (shape == Shape::Descending) std::reverse(input.begin(), input.end());
      if (shape == Shape::UpThenDown) std::reverse(input.begin() + n / 2, input.end());
      for (bool by_key : {false, true}) {
        for (bool reverse : {false, true}) {
          SCOPED_TRACE(fmt::format("n={} shape={} key={} reverse={}", n, static_cast<int>(shape),
                                   by_key, reverse));
          SortWorld w;
          std::vector<Value> items;
          for (int64_t x : input) items.push_back(Value::from_int(x));
          auto key = by_key ? std::optional(Value::from_int(0)) : std::nullopt;
          ASSERT_TRUE(sort_values(w.hooks, "sort() key argument", items, key, reverse));
          EXPECT_EQ(ints(items), python_sorted(input, by_key, reverse));
          EXPECT_EQ(w.key_calls, by_key ? static_cast<int>(n) : 0);
        }
      }
    }
  }
}

// Number keys already in order (ints, int tuples, the items themselves) cost about one
// comparison per item: the deadline is still tested every 64th comparison, and about n/64 times
// in all; the same keys as floats, through the general comparator, are merged run by run.
TEST(Sort, NumberKeysInOrderAreNotMergedAgain) {
  constexpr int n = 6400;
  struct Case {
    const char* name;
    std::optional<int64_t> key;  // a SortWorld key marker; none sorts the items themselves
    bool tuples;                 // the items are (x, 0) pairs
  };
  // Key 7 of the item 30 * i is (3 * i, 0).
  for (Case c : {Case{"ints", std::nullopt, false}, Case{"int keys", 3, false},
                 Case{"int tuple keys", 7, false}, Case{"int tuples", std::nullopt, true},
                 Case{"float keys", 4, false}}) {
    for (bool reverse : {false, true}) {
      SCOPED_TRACE(fmt::format("{} reverse={}", c.name, reverse));
      SortWorld w;
      std::vector<Value> items;
      for (int i = 0; i < n; ++i) {
        int64_t x = (reverse ? n - 1 - i : i) * 30;
        items.push_back(c.tuples ? w.tuple({Value::from_int(x), Value::from_int(0)})
                                 : Value::from_int(x));
      }
      std::optional<Value> key;
      if (c.key) key = Value::from_int(*c.key);
      std::vector<Value> before = items;
      ASSERT_TRUE(sort_values(w.hooks, "sort() key argument", items, key, reverse));
      for (int i = 0; i < n; ++i) {
        bool same = items[i].is_ref()
                        ? before[i].is_ref() && items[i].as_ref() == before[i].as_ref()
                        : items[i].as_int() == before[i].as_int();
        EXPECT_TRUE(same) << "moved: " << i;
      }
      for (Value& v : items) w.heap.release(v);
      int key_checks = c.key ? n / 64 : 0;
      if (std::string_view(c.name) == "float keys") {
        EXPECT_GT(w.deadline_checks - key_checks, n * 4 / 64) << "merged run by run";
      } else {
        EXPECT_LE(w.deadline_checks - key_checks, n * 21 / 20 / 64 + 1);
      }
    }
  }
}

TEST(Sort, FirstErrorIsKeptAndItemsStayAPermutation) {
  for (bool reverse : {false, true}) {
    SortWorld w;
    std::vector<Value> items = {Value::from_int(1), Value::from_int(2), w.str("a"),
                                Value::from_int(3)};
    auto r = sort_values(w.hooks, "sorted() key argument", items, std::nullopt, reverse);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().exc_type(), ExcType::TypeError);
    EXPECT_EQ(r.error().message(), "'<' not supported between instances of 'str' and 'int'");
    int strs = 0;
    for (const Value& v : items) strs += str_text(v, w.heap, w.interns).has_value();
    EXPECT_EQ(strs, 1);
    for (Value& v : items) w.heap.release(v);
  }
}

TEST(Sort, NanIsUnorderedNotAnError) {
  SortWorld w;
  std::vector<Value> items = {Value::from_int(2), Value::from_float(std::nan("")),
                              Value::from_int(1)};
  ASSERT_TRUE(sort_values(w.hooks, "sorted() key argument", items, std::nullopt, false));
  EXPECT_EQ(items[0].as_int(), 2);  // python3: [2, nan, 1]
  EXPECT_TRUE(items[1].is(ValueKind::Float));
}

TEST(Sort, KeyErrorStopsAtTheThirdCallAndLeavesTheItems) {
  SortWorld w;
  std::vector<Value> items = {Value::from_int(3), Value::from_int(1), Value::from_int(2),
                              Value::from_int(0)};
  auto r = sort_values(w.hooks, "sort() key argument", items, Value::from_int(1), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().exc_type(), ExcType::KeyError);
  EXPECT_EQ(w.key_calls, 3);
  EXPECT_EQ(ints(items), (std::vector<int64_t>{3, 1, 2, 0}));
}

TEST(Sort, ListLooksEmptyToTheKeyAndAdditionsAreRefused) {
  SortWorld w;
  HeapId l = list_of(w.heap, {Value::from_int(3), Value::from_int(1), Value::from_int(2)});
  w.watched = l;
  ASSERT_TRUE(list_sort(w.hooks, l, Value::from_int(2), false));
  // Every key was 0, so the stable sort keeps the order (python3 leaves [3, 1, 2]).
  EXPECT_EQ(ints(list_at(w.heap, l).items), (std::vector<int64_t>{3, 1, 2}));

  // A key function that appends to the list: the sort succeeds, the additions are dropped.
  w.hooks.call = [&](const Value&, Value arg, std::string_view) -> std::expected<Value, RunError> {
    list_push(w.heap, l, w.str("extra"));
    return arg;
  };
  auto r = list_sort(w.hooks, l, Value::from_int(9), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().exc_type(), ExcType::ValueError);
  EXPECT_EQ(r.error().message(), "list modified during sort");
  EXPECT_EQ(ints(list_at(w.heap, l).items), (std::vector<int64_t>{1, 2, 3}));
  w.heap.dec_ref(l);
}

TEST(Sort, ComparatorTestsTheDeadlineEvery64Comparisons) {
  SortWorld w;
  w.deadline_fails_after = 0;
  std::vector<Value> items;
  for (int i = 0; i < 200; ++i) items.push_back(Value::from_int((i * 7919) % 200));
  auto r = sort_values(w.hooks, "sorted() key argument", items, std::nullopt, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().exc_type(), ExcType::TimeoutError);
  EXPECT_EQ(w.deadline_checks, 1);  // the first failure ends all comparing
}

// All-int keys are ordered beside their positions; the same keys as floats go through the
// general comparator. Both give the same order (the int keys' sort leaves runs already in order
// as they are, so it makes its own number of comparisons), and a deadline failing at its k-th
// test stops either with the items untouched and no test after it. Sizes
// end runs and merges on and around the 64th comparison; the keys' own deadline tests (every
// 64th key) come first.
TEST(Sort, IntKeysTestTheDeadlineAtTheComparatorsComparisons) {
  std::mt19937 rng(11);
  for (std::size_t n : {2u, 21u, 40u, 64u, 65u, 130u, 500u}) {
    std::vector<int64_t> input;
    for (std::size_t i = 0; i < n; ++i) input.push_back(static_cast<int64_t>(rng() % 97));
    for (bool reverse : {false, true}) {
      auto run = [&](int64_t marker, std::optional<int> fails_after, int& checks) {
        SortWorld w;
        w.deadline_fails_after = fails_after;
        std::vector<Value> items;
        for (int64_t x : input) items.push_back(Value::from_int(x));
        auto r =
            sort_values(w.hooks, "sort() key argument", items, Value::from_int(marker), reverse);
        checks = w.deadline_checks;
        std::optional<std::vector<int64_t>> out;
        if (r) out = ints(items);
        if (!r) {
          EXPECT_EQ(r.error().exc_type(), ExcType::TimeoutError);
          EXPECT_EQ(ints(items), input) << "a failed key sort leaves the items";
        }
        return out;
      };
      SCOPED_TRACE(fmt::format("n={} reverse={}", n, reverse));
      int int_checks = 0, float_checks = 0;
      auto by_ints = run(3, std::nullopt, int_checks);
      auto by_floats = run(4, std::nullopt, float_checks);
      ASSERT_TRUE(by_ints && by_floats);
      EXPECT_EQ(*by_ints, *by_floats);
      for (int k = 0; k < std::max(int_checks, float_checks); ++k) {
        int a = 0, b = 0;
        if (k < float_checks) {
          EXPECT_FALSE(run(4, k, b)) << "fails after " << k;
          EXPECT_EQ(b, k + 1) << "no test after the failing one";
        }
        if (k < int_checks) {
          EXPECT_FALSE(run(3, k, a)) << "fails after " << k;
          EXPECT_EQ(a, k + 1) << "no test after the failing one";
        }
      }
    }
  }
}

// Keys (and items, without a key) that are tuples of ints are ordered item by item beside their
// positions; the same tuples with a float first item go through the general comparator. Both
// give the same order, and a deadline failing at its k-th test stops either with no test after
// it, the int tuples (keys or items) and the float keys with the items untouched.
TEST(Sort, IntTupleKeysMatchTheComparatorAndItsDeadlineTests) {
  std::mt19937 rng(5);
  for (std::size_t n : {2u, 21u, 65u, 300u}) {
    std::vector<int64_t> input;
    for (std::size_t i = 0; i < n; ++i) input.push_back(static_cast<int64_t>(rng() % 151));
    for (bool reverse : {false, true}) {
      for (auto [keyed, prefixes] : {std::pair{true, true}, std::pair{true, false},
                                     std::pair{false, true}, std::pair{false, false}}) {
        SCOPED_TRACE(
            fmt::format("n={} reverse={} keyed={} prefixes={}", n, reverse, keyed, prefixes));
        auto run = [&](bool as_float, std::optional<int> fails_after, int& checks) {
          SortWorld w;
          std::vector<Value> items;
          for (int64_t x : input) {
            items.push_back(keyed ? Value::from_int(x) : w.int_pair(x, as_float, prefixes));
          }
          w.deadline_fails_after = fails_after;
          std::optional<Value> key;
          if (keyed) key = Value::from_int((prefixes ? 5 : 7) + (as_float ? 1 : 0));
          auto r = sort_values(w.hooks, "sort() key argument", items, key, reverse);
          checks = w.deadline_checks;
          std::vector<int64_t> order;
          for (const Value& v : items) {
            if (keyed) {
              order.push_back(v.as_int());
              continue;
            }
            std::span<const Value> t = std::get<TupleData>(w.heap.get(v.as_ref())).items.span();
            order.push_back(
                static_cast<int64_t>(t[0].is(ValueKind::Float) ? t[0].as_float() : t[0].as_int()) *
                    100 +
                (t.size() > 1 ? t[1].as_int() : 9));
          }
          for (Value& v : items) w.heap.release(v);
          if (!r) {
            EXPECT_EQ(r.error().exc_type(), ExcType::TimeoutError);
          }
          return std::pair{bool(r), order};
        };
        int int_checks = 0, float_checks = 0;
        auto by_ints = run(false, std::nullopt, int_checks);
        auto by_floats = run(true, std::nullopt, float_checks);
        ASSERT_TRUE(by_ints.first && by_floats.first);
        EXPECT_EQ(by_ints.second, by_floats.second);
        if (keyed) {
          std::vector<int64_t> expected = input;
          std::stable_sort(expected.begin(), expected.end(), [&](int64_t a, int64_t b) {
            auto k = [&](int64_t x) {
              return std::tuple(x / 10, prefixes && x % 7 == 0 ? -1 : x % 3);
            };
            return reverse ? k(b) < k(a) : k(a) < k(b);
          });
          EXPECT_EQ(by_ints.second, expected);
        }
        std::vector<int64_t> untouched;
        for (int64_t x : input) {
          untouched.push_back(keyed ? x : x / 10 * 100 + (prefixes && x % 7 == 0 ? 9 : x % 3));
        }
        for (int k = 0; k < std::max(int_checks, float_checks); ++k) {
          int a = 0, b = 0;
          if (k < float_checks) {
            auto y = run(true, k, b);
            EXPECT_FALSE(y.first) << "fails after " << k;
            EXPECT_EQ(b, k + 1) << "no test after the failing one";
            // Items sorted without a key through the general comparator are left a permutation.
            if (keyed) {
              EXPECT_EQ(y.second, untouched) << "a failed key sort leaves the items";
            }
          }
          if (k < int_checks) {
            auto x = run(false, k, a);
            EXPECT_FALSE(x.first) << "fails after " << k;
            EXPECT_EQ(a, k + 1) << "no test after the failing one";
            EXPECT_EQ(x.second, untouched) << "a failed sort leaves the items";
          }
        }
      }
    }
  }
}

// A machine's direct key calls replace the general one: each key is computed through them once,
// in item order, with the sort's label, and the deadline is handed over for the general loop's
// tests; a failure there (after some keys were made) fails the sort with the items untouched.
TEST(Sort, DirectKeyCallIsUsedWhenOffered) {
  SortWorld w;
  struct Seen {
    std::vector<int64_t> args;
    std::string label;
    bool deadline = false;
    int64_t fail_on = -1;
  } seen;
  w.hooks.key_context = &seen;
  w.hooks.call_key = [](void* context, const Value& fn, std::span<const Value> items,
                        std::vector<Value>& keys, std::string_view label,
                        const std::function<std::expected<void, RunError>()>& deadline)
      -> std::expected<void, RunError> {
    auto* s = static_cast<Seen*>(context);
    EXPECT_EQ(fn.as_int(), 0);
    s->label = label;
    s->deadline = static_cast<bool>(deadline);
    for (const Value& v : items) {
      s->args.push_back(v.as_int());
      if (v.as_int() == s->fail_on) return std::unexpected(RunError::exc(ExcType::KeyError, "k"));
      keys.push_back(Value::from_int(-v.as_int()));
    }
    return {};
  };
  std::vector<Value> items;
  for (int64_t x : {5, 3, 9, 1}) items.push_back(Value::from_int(x));
  ASSERT_TRUE(sort_values(w.hooks, "sorted() key argument", items, Value::from_int(0), false));
  EXPECT_EQ(ints(items), (std::vector<int64_t>{9, 5, 3, 1}));
  EXPECT_EQ(seen.args, (std::vector<int64_t>{5, 3, 9, 1}));
  EXPECT_EQ(seen.label, "sorted() key argument");
  EXPECT_TRUE(seen.deadline);
  EXPECT_EQ(w.key_calls, 0);

  seen.args.clear();
  seen.fail_on = 5;
  auto failed = sort_values(w.hooks, "sort() key argument", items, Value::from_int(0), false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().exc_type(), ExcType::KeyError);
  EXPECT_EQ(seen.args, (std::vector<int64_t>{9, 5}));
  EXPECT_EQ(ints(items), (std::vector<int64_t>{9, 5, 3, 1}));
}

}  // namespace
}  // namespace qor::interp::testing
