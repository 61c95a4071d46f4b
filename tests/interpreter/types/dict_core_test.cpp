// The dict protocol: first key kept, NaN identity, unhashable texts, removal order and the
// amortised removal, the positional walk, the memory pre-check, and lookups that stay correct
// while program `__eq__` code inserts into or deletes from the dict being searched.

#include <random>

#include "key_fixture.hpp"

namespace qor::interp::testing {
namespace {

// Lists the live keys in insertion order, skipping slots that removal left undefined. The values
// are borrowed: no reference is taken, so they are good only while the dict holds them.
std::vector<Value> keys_of(Heap& heap, HeapId dict) {
  std::vector<Value> out;
  for (const DictEntry& e : std::get<DictData>(heap.get(dict)).dict.entries) {
    if (!e.key.is_undefined()) out.push_back(e.key);
  }
  return out;
}

std::size_t live_of(Heap& heap, HeapId dict) {
  return std::get<DictData>(heap.get(dict)).dict.live;
}

TEST(DictCore, EqualKeyKeepsTheFirstKeyObjectAndReplacesTheValue) {
  KeyWorld w;
  HeapId d = w.new_dict();
  EXPECT_FALSE(must(dict_set_item(w.cx, d, Value::from_int(1), w.str("a"))));
  // 1.0 equals 1, so this meets the existing entry: the int key stays, the value becomes 'b', and
  // the old value 'a' is handed to the caller, who must release it.
  auto old = must(dict_set_item(w.cx, d, Value::from_float(1.0), w.str("b")));
  ASSERT_TRUE(old);
  EXPECT_EQ(*str_text(*old, w.heap, w.interns), "a");
  w.heap.release(*old);
  auto keys = keys_of(w.heap, d);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys[0].is(ValueKind::Int));  // {1: 'b'}, as python3 prints
  // True equals 1 as well, so a third type reaches the same entry; the value comes with its own
  // reference.
  auto got = must(dict_get(w.cx, d, Value::from_bool(true)));
  ASSERT_TRUE(got);
  EXPECT_EQ(*str_text(*got, w.heap, w.interns), "b");
  w.heap.release(*got);
  w.heap.dec_ref(d);
}

TEST(DictCore, NanKeysAreOneKeyOnlyWithTheSameBits) {
  KeyWorld w;
  HeapId d = w.new_dict();
  // Two NaNs with different payload bits. Neither equals anything by value, so only a bit match
  // can find a stored one, and storing the second makes a new entry.
  double nan1 = std::nan("1"), nan2 = std::nan("2");
  must(dict_set_item(w.cx, d, Value::from_float(nan1), Value::from_int(1)));
  EXPECT_TRUE(must(dict_lookup(w.cx, d, Value::from_float(nan1))).position);
  EXPECT_FALSE(must(dict_lookup(w.cx, d, Value::from_float(nan2))).position);
  must(dict_set_item(w.cx, d, Value::from_float(nan2), Value::from_int(2)));
  EXPECT_EQ(live_of(w.heap, d), 2u);
  w.heap.dec_ref(d);
}

TEST(DictCore, UnhashableKeysNameTheOuterTypeTwice) {
  struct Case {
    const char* what;
    // A builder and not a ready value, because each case gets a fresh world and the key must live
    // on that world's heap.
    std::function<Value(KeyWorld&)> make;
    const char* text;
  };
  std::vector<Case> cases = {
      {"list", [](KeyWorld& w) { return w.list({Value::from_int(1)}); },
       "cannot use 'list' as a dict key (unhashable type: 'list')"},
      {"tuple holding a list",
       [](KeyWorld& w) {
         return w.tuple({Value::from_int(1), w.list({Value::from_int(2)})});
       },
       "cannot use 'tuple' as a dict key (unhashable type: 'tuple')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyWorld w;
    HeapId d = w.new_dict();  // empty: the key is hashed before the index is consulted
    Value key = c.make(w);
    // The key is not released afterwards: dict_set_item takes over its arguments even when it
    // fails.
    auto r = dict_set_item(w.cx, d, key, Value::from_int(0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().exc_type(), ExcType::TypeError);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(live_of(w.heap, d), 0u);
    w.heap.dec_ref(d);
  }
}

TEST(DictCore, ErrorsFromHashAndEqPassUpAndReleaseTheArguments) {
  KeyWorld w;
  HeapId d = w.new_dict();
  // Both instances get hash 5, so inserting the second has to compare it with this one and runs
  // into its failing eq.
  must(dict_set_item(w.cx, d, w.instance({.tag = 1, .hash = 5}), Value::from_int(1)));
  Value bad = w.instance({.tag = 2, .hash = 5, .eq_raises = true});
  HeapId bad_id = bad.as_ref();
  // An extra reference keeps the object readable after the call: the count goes from 2 to 1 when
  // the failed insert gives up its own.
  w.heap.inc_ref(bad_id);
  auto r = dict_set_item(w.cx, d, bad, Value::from_int(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "eq failed");
  EXPECT_EQ(w.heap.refcount(bad_id), 1u);  // the call released its reference
  EXPECT_EQ(live_of(w.heap, d), 1u);
  w.heap.dec_ref(bad_id);
  w.heap.dec_ref(d);
}

TEST(DictCore, PopKeepsTheOrderOfTheRest) {
  KeyWorld w;
  HeapId d = w.new_dict();
  for (int i = 1; i <= 3; ++i) must(dict_set_item(w.cx, d, Value::from_int(i), Value::none()));
  auto popped = must(dict_pop(w.cx, d, Value::from_int(1)));
  ASSERT_TRUE(popped);
  EXPECT_EQ(popped->first.as_int(), 1);
  EXPECT_FALSE(must(dict_pop(w.cx, d, Value::from_int(1))));
  auto keys = keys_of(w.heap, d);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].as_int(), 2);
  EXPECT_EQ(keys[1].as_int(), 3);
  // Lookups as well as the key list are checked, since removing an entry could leave the index
  // pointing at wrong positions.
  EXPECT_TRUE(must(dict_lookup(w.cx, d, Value::from_int(2))).position);
  EXPECT_TRUE(must(dict_lookup(w.cx, d, Value::from_int(3))).position);
  auto last = dict_pop_last(w.heap, d);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->first.as_int(), 3);
  w.heap.dec_ref(d);
}

// Draining a large dict from the front and through popitem stays cheap (no rebuild per
// removal) and keeps every remaining key reachable and in order.
TEST(DictCore, DrainingKeepsOrderAndCompactsStorage) {
  KeyWorld w;
  HeapId d = w.new_dict();
  constexpr int n = 20000;
  for (int i = 0; i < n; ++i) must(dict_set_item(w.cx, d, Value::from_int(i), Value::none()));
  for (int i = 0; i < n / 2; ++i) ASSERT_TRUE(must(dict_pop(w.cx, d, Value::from_int(i))));
  const DictRecord& rec = std::get<DictData>(w.heap.get(d)).dict;
  // Slots of removed entries count in entries.size(). With 10,000 keys live the bound is 20,009.
  EXPECT_LE(rec.entries.size(), 2 * rec.live + 9);
  auto keys = keys_of(w.heap, d);
  ASSERT_EQ(keys.size(), std::size_t{n / 2});
  for (int i = 0; i < n / 2; ++i) ASSERT_EQ(keys[i].as_int(), n / 2 + i);
  for (int i = n - 1; i >= n / 2; --i) {
    auto p = dict_pop_last(w.heap, d);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->first.as_int(), i);
  }
  EXPECT_FALSE(dict_pop_last(w.heap, d));
  EXPECT_FALSE(must(dict_lookup(w.cx, d, Value::from_int(5))).position);
  w.heap.dec_ref(d);
}

TEST(DictCore, WalkReportsSizeChangesButNotAReplacedKey) {
  KeyWorld w;
  HeapId d = w.new_dict();
  for (int i = 0; i < 3; ++i) must(dict_set_item(w.cx, d, Value::from_int(i), Value::none()));
  // The walk remembers the length at its start, 3 here, and hands out entry positions rather than
  // keys.
  DictWalk walk = dict_walk(w.heap, d);
  EXPECT_EQ(must(dict_iter_next(w.cx, walk)), std::optional<std::size_t>(0));
  // One key removed and another added: the length is unchanged and the walk goes on.
  must(dict_pop(w.cx, d, Value::from_int(2)));
  must(dict_set_item(w.cx, d, Value::from_int(7), Value::none()));
  EXPECT_TRUE(must(dict_iter_next(w.cx, walk)));
  // Now four keys are live against three at the start, so the next step fails.
  must(dict_set_item(w.cx, d, Value::from_int(8), Value::none()));
  auto r = dict_iter_next(w.cx, walk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().exc_type(), ExcType::RuntimeError);
  EXPECT_EQ(r.error().message(), "dictionary changed size during iteration");
  w.heap.dec_ref(d);
}

TEST(DictCore, WalkRunsTheDeadlineTestEvery64Steps) {
  KeyWorld w;
  HeapId d = w.new_dict();
  for (int i = 0; i < 200; ++i) must(dict_set_item(w.cx, d, Value::from_int(i), Value::none()));
  DictWalk walk = dict_walk(w.heap, d);
  // Reset after the filling, so that just the checks made by the walk are counted.
  w.deadline_checks = 0;
  w.deadline_fails_after = 2;
  int steps = 0;
  for (;;) {
    auto r = dict_iter_next(w.cx, walk);
    ++steps;
    if (!r) {
      EXPECT_EQ(r.error().exc_type(), ExcType::TimeoutError);
      EXPECT_FALSE(r.error().is_catchable());
      break;
    }
    // With 200 keys the walk cannot run out before the failing check at step 192.
    ASSERT_TRUE(*r);
  }
  EXPECT_EQ(steps, 3 * 64);  // checked at steps 64, 128 and 192; the third one fails
  w.heap.dec_ref(d);
}

TEST(DictCore, CloneItemsChecksTheMemoryLimitFirst) {
  ResourceLimits limits;
  limits.max_memory = 1'000'000;
  KeyWorld w(limits);
  HeapId d = w.new_dict();
  // Filled without charging the heap, so that only the pre-check can refuse.
  DictRecord& rec = std::get<DictData>(w.heap.get_mut(d)).dict;
  for (int i = 0; i < 31250; ++i) {
    // Appends without searching for an equal key, so the keys must be distinct and the hash must
    // be the one a lookup would compute.
    dict_append(rec, Value::from_int(i), Value::none(), KeyWorld::int_hash(i));
  }
  auto fits = must(dict_clone_items(w.cx, d));  // 31,250 x 32 bytes = the limit exactly
  EXPECT_EQ(fits.size(), 31250u);
  EXPECT_EQ(fits[100].first.as_int(), 100);
  release_pairs(w.heap, fits);
  // The 31,251st entry brings the estimate to 31,251 x 32 = 1,000,032 bytes, just over the limit.
  dict_append(rec, Value::from_int(-1), Value::none(), KeyWorld::int_hash(-1));
  auto r = dict_clone_items(w.cx, d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().exc_type(), ExcType::MemoryError);
  EXPECT_EQ(r.error().message(), "memory limit exceeded: 1000032 bytes > 1000000 bytes");
  w.heap.dec_ref(d);
}

TEST(DictCore, EqThatInsertsAnEqualKeyHasItCompared) {
  KeyWorld w;
  HeapId d = w.new_dict();
  must(dict_set_item(w.cx, d, w.instance({.tag = 1, .hash = 9}), Value::from_int(1)));
  bool inserted = false;
  w.on_eq = [&](const Value&, const Value&) {
    if (inserted) return;
    // Set before the insert, because that insert compares the new key with tag 1 under the same
    // hash and so calls this hook again.
    inserted = true;
    must(dict_set_item(w.cx, d, w.instance({.tag = 2, .hash = 9}), Value::from_int(2)));
  };
  Value probe = w.instance({.tag = 2, .hash = 9});
  // The first comparison, with tag 1 at position 0, runs the hook, which appends tag 2 at position
  // 1. The lookup has to notice it instead of answering vacant.
  auto look = must(dict_lookup(w.cx, d, probe));
  ASSERT_TRUE(look.position);
  EXPECT_EQ(*look.position, 1u);
  w.heap.release(probe);
  w.heap.dec_ref(d);
}

// Keys whose `__eq__` randomly inserts into or removes from the dict being searched: every
// found answer names a live entry equal to the key, every vacant answer means no equal key is
// stored, and (under the sanitizers) no access is invalid.
TEST(DictCore, FuzzMutatingEqKeepsAnswersCorrect) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    KeyWorld w;
    std::mt19937 rng(seed);
    HeapId d = w.new_dict();
    // Twelve tags share three hashes, so tags 0, 3, 6 and 9 all hash to 100 and lookups often have
    // to call eq.
    auto hash_of = [&](int64_t tag) { return StoredHash{static_cast<uint64_t>(tag % 3) + 100}; };
    auto make = [&](int64_t tag) { return w.instance({.tag = tag, .hash = hash_of(tag)}); };
    int depth = 0;
    w.on_eq = [&](const Value&, const Value&) {
      // Changes the dict on about one comparison in three, and not from within a change already
      // running, which could nest deeper and deeper.
      if (depth > 0 || rng() % 3 != 0) return;
      ++depth;
      int64_t tag = rng() % 12;
      if (rng() % 2) {
        auto old = must(dict_set_item(w.cx, d, make(tag), Value::from_int(tag)));
        if (old) w.heap.release(*old);
      } else {
        Value k = make(tag);
        // dict_pop borrows the search key and hands over the stored key and value, so three
        // references are released here.
        if (auto p = must(dict_pop(w.cx, d, k))) {
          w.heap.release(p->first);
          w.heap.release(p->second);
        }
        w.heap.release(k);
      }
      --depth;
    };
    for (int step = 0; step < 200; ++step) {
      int64_t tag = rng() % 12;
      Value key = make(tag);
      auto look = dict_lookup(w.cx, d, key);
      ASSERT_TRUE(look);
      depth = 1;  // the reference scan must not mutate
      const DictRecord& rec = std::get<DictData>(w.heap.get(d)).dict;
      bool present = false;
      // Scans by tag without hash or index, giving an answer independent of the lookup being
      // tested.
      for (const DictEntry& e : rec.entries) {
        present |= !e.key.is_undefined() && w.behaviour(e.key)->tag == tag;
      }
      if (look->position) {
        // at() throws if the position lies outside the entries left after the mutations.
        const DictEntry& e = rec.entries.at(*look->position);
        ASSERT_FALSE(e.key.is_undefined());
        EXPECT_EQ(w.behaviour(e.key)->tag, tag);
      } else {
        EXPECT_FALSE(present);
      }
      depth = 0;
      if (rng() % 2) {
        // The insert takes over the key; the other branch must release it.
        auto old = must(dict_set_item(w.cx, d, key, Value::from_int(tag)));
        if (old) w.heap.release(*old);
      } else {
        w.heap.release(key);
      }
    }
    w.heap.dec_ref(d);
  }
}

}  // namespace
}  // namespace qor::interp::testing
