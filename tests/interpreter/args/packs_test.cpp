// Argument packs: the keyword name index against the linear search, positional collection,
// copying a partial's stored arguments under the memory limit, and signature classes.

#include "qor/interpreter/builtins/args/packs.hpp"

#include <gtest/gtest.h>

#include <string>

#include "qor/fault.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"

namespace qor::interp {
namespace {

TEST(KeywordNameIndex, AgreesWithLinearSearchFor8_9And20Pairs) {
  Heap heap;
  Interns interns;
  for (std::size_t n : {8u, 9u, 20u}) {
    std::vector<std::pair<Value, Value>> pairs;
    std::vector<Value> probes;
    for (std::size_t i = 0; i < n; ++i) {
      // Interned and heap str keys, a repeated name and one key that is not a str.
      std::string name = "kw" + std::to_string(i % 7);
      Value key =
          i % 3 == 0 ? *heap.str_value_from_text(name) : Value::intern_string(interns.intern(name));
      if (i == 5) key = Value::from_int(5);
      pairs.emplace_back(key, Value::from_int(static_cast<int64_t>(i)));
      probes.push_back(Value::intern_string(interns.intern(name)));
    }
    probes.push_back(Value::intern_string(interns.intern("absent")));
    probes.push_back(Value::from_int(5));
    KeywordNameIndex index = name_map_new(pairs, heap, interns);
    for (Value probe : probes) {
      auto [found, pos] = name_position(pairs, probe, heap, interns);
      std::optional<std::size_t> via_index;
      if (probe.is(ValueKind::InternString))
        via_index = index.find(interns.get_str(probe.as_string_id()));
      // The linear search finds the first pair of a name, the index the last one; the callers
      // keep names unique, so compare on the names that occur once and on absence.
      if (!found) {
        EXPECT_FALSE(via_index.has_value()) << n;
        EXPECT_EQ(pos, pairs.size());
        continue;
      }
      ASSERT_TRUE(via_index.has_value()) << n;
      std::size_t count = 0, last = 0;
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (name_position(std::vector{pairs[i]}, probe, heap, interns).first) {
          ++count;
          last = i;
        }
      }
      EXPECT_EQ(*via_index, last) << n;
      if (count == 1) {
        EXPECT_EQ(*via_index, pos) << n;
      }
    }
    // An appended pair enters the index and then answers like the linear search.
    Value extra = Value::intern_string(interns.intern("appended"));
    pairs.emplace_back(extra, Value::none());
    name_map_insert(index, "appended", pairs.size() - 1);
    EXPECT_EQ(index.find("appended"), name_position(pairs, extra, heap, interns).second);
    for (auto& [k, v] : pairs) heap.release(k);
  }
}

TEST(PartialPack, CopyWithinLimitCountsOrRefusesBeforeCopying) {
  ResourceLimits limits;
  limits.max_memory = 1 << 20;
  Heap heap(limits);
  Value s = *heap.str_value_from_text("a stored positional value");
  PartialPack small{Value::none(), {s, s}, {}};
  heap.inc_ref(s.as_ref());
  auto copy = clone_within_limit(small, heap);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(heap.refcount(s.as_ref()), 4u);
  for (Value v : copy->args) heap.release(v);

  // 16 * 60000 + 32 * 3000 = 1,056,000 bytes > 1 MiB: refused, no count changes.
  PartialPack big{Value::none(), std::vector<Value>(60000, s), {}};
  for (int i = 0; i < 3000; ++i) big.kwargs.emplace_back(Value::intern_string(StringId{'a'}), s);
  auto refused = clone_within_limit(big, heap);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().exc_type(), ExcType::MemoryError);
  EXPECT_EQ(heap.refcount(s.as_ref()), 2u);
  heap.release(s);
  heap.release(s);
}

TEST(ArgPacks, CollectPositionalKeepsOrderAndKeywords) {
  Heap heap;
  ArgValues two = ArgValues::two(Value::from_int(1), Value::from_int(2));
  std::vector<Value> out = collect_positional(two);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].as_int(), 2);
  EXPECT_EQ(two.form(), ArgValues::Form::Empty);

  ArgValues mixed =
      ArgValues::args_kwargs({Value::from_int(3), Value::from_int(4), Value::from_int(5)},
                             KwargsValues::from_names({{StringId{'k'}, Value::from_int(6)}}));
  next_positional(out, mixed);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[4].as_int(), 5);
  EXPECT_EQ(mixed.form(), ArgValues::Form::Kwargs);
  EXPECT_EQ(mixed.keyword_count(), 1u);
}

TEST(ArgPacks, SignatureClasses) {
  struct Row {
    SignatureShape shape;
    uint8_t cls;
  };
  const Row rows[] = {
      {{0, 2, 0, false, false, 0}, 0}, {{0, 2, 0, false, false, 1}, 1},
      {{1, 1, 0, false, false, 0}, 2}, {{0, 1, 1, false, false, 0}, 2},
      {{0, 1, 0, true, false, 0}, 2},  {{0, 0, 0, false, true, 0}, 2},
  };
  for (const Row& r : rows) {
    uint8_t cell = kUnclassified;
    EXPECT_EQ(classify_signature_once(cell, r.shape), r.cls);
    EXPECT_EQ(cell, r.cls);
  }
  uint8_t busy = kClassifying;
  EXPECT_THROW(classify_signature_once(busy, {}), InternalFault);
}

}  // namespace
}  // namespace qor::interp
