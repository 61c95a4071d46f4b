// The set protocol: first element kept, unhashable texts naming the innermost part, the stored
// full hash compared before equality, errors passed up by both insertion paths, removal order,
// copies, and membership that stays correct while `__eq__` code changes the set.

#include <random>

#include "key_fixture.hpp"

namespace qor::interp::testing {
namespace {

// Undefined values are emptied slots and are skipped, so the size of the result counts live
// members, in stored order. The copies are borrowed: callers read them while the set still holds
// its members and never release them.
std::vector<Value> members_of(Heap& heap, HeapId set) {
  std::vector<Value> out;
  for (const SetEntry& e : set_record(heap, set).members) {
    if (!e.value.is_undefined()) out.push_back(e.value);
  }
  return out;
}

// The hash is computed first and handed to the lookup, which yields an optional position inside an
// expected; only a found position gives true. The caller keeps its reference to `v`.
bool contains(KeyWorld& w, HeapId s, const Value& v) {
  return must(set_contains_hashed(w.cx, s, v, must(set_element_hash(w.cx, v)))).has_value();
}

TEST(SetCore, DisplayOfOneOnePointZeroAndTrueKeepsTheInt) {
  KeyWorld w;
  HeapId s = w.new_set();
  EXPECT_TRUE(must(set_add(w.cx, s, Value::from_int(1))));
  // 1, 1.0 and True are equal and hash alike, so both later insertions report false and leave the
  // stored Int in place.
  EXPECT_FALSE(must(set_add(w.cx, s, Value::from_float(1.0))));
  EXPECT_FALSE(must(set_insert_new(w.cx, s, Value::from_bool(true))));
  auto m = members_of(w.heap, s);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m[0].is(ValueKind::Int));
  w.heap.dec_ref(s);
}

TEST(SetCore, UnhashableElementsNameTheInnermostPart) {
  struct Case {
    const char* what;
    // A function rather than a ready Value, because each case must allocate on the heap of its own
    // fresh KeyWorld.
    std::function<Value(KeyWorld&)> make;
    const char* text;
  };
  std::vector<Case> cases = {
      {"{[1]}", [](KeyWorld& w) { return w.list({Value::from_int(1)}); },
       "cannot use 'list' as a set element (unhashable type: 'list')"},
      {"{(1, [2])}",
       [](KeyWorld& w) {
         return w.tuple({Value::from_int(1), w.list({Value::from_int(2)})});
       },
       "cannot use 'tuple' as a set element (unhashable type: 'list')"},
      {"{(1, ([2],), [3])}",
       [](KeyWorld& w) {
         return w.tuple({Value::from_int(1), w.tuple({w.list({Value::from_int(2)})}),
                         w.list({Value::from_int(3)})});
       },
       "cannot use 'tuple' as a set element (unhashable type: 'list')"},
      {"{(1, (2, C()), [3])} with an unhashable instance",
       [](KeyWorld& w) {
         // The instance comes before the list in a left-to-right, depth-first walk, so the text
         // must name 'C' and not 'list', while the outer type stays 'tuple'.
         Value c = Value::ref(instance_of(w.heap, w.cls));  // no behaviour: unhashable
         return w.tuple(
             {Value::from_int(1), w.tuple({Value::from_int(2), c}), w.list({Value::from_int(3)})});
       },
       "cannot use 'tuple' as a set element (unhashable type: 'C')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyWorld w;
    HeapId s = w.new_set();
    auto r = set_add(w.cx, s, c.make(w));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().exc_type(), ExcType::TypeError);
    EXPECT_EQ(r.error().message(), c.text);
    // A failed hash must leave the set as it was.
    EXPECT_TRUE(members_of(w.heap, s).empty());
    w.heap.dec_ref(s);
  }
}

TEST(SetCore, AlwaysEqualInstancesWithDifferentHashesStayApart) {
  KeyWorld w;
  HeapId s = w.new_set();
  EXPECT_TRUE(must(set_add(w.cx, s, w.instance({.tag = 1, .hash = 1, .always_equal = true}))));
  EXPECT_TRUE(must(set_add(w.cx, s, w.instance({.tag = 2, .hash = 2, .always_equal = true}))));
  EXPECT_EQ(members_of(w.heap, s).size(), 2u);
  // These instances would merge if they were ever compared; hashes 1 and 2 differ, so equality is
  // not asked at all.
  EXPECT_EQ(w.eq_calls, 0);
  w.heap.dec_ref(s);
}

TEST(SetCore, EqErrorsPassUpFromEveryInsertionPath) {
  for (bool use_add : {true, false}) {
    SCOPED_TRACE(use_add ? "add" : "insert_new");
    KeyWorld w;
    HeapId s = w.new_set();
    auto insert = [&](Value v) {
      return use_add ? set_add(w.cx, s, v) : set_insert_new(w.cx, s, v);
    };
    // The set is still empty, so there is nothing to compare with and the raising `__eq__` does
    // not run. The second insertion shares hash 4, which forces the comparison.
    EXPECT_TRUE(must(insert(w.instance({.tag = 1, .hash = 4, .eq_raises = true}))));
    auto r = insert(w.instance({.tag = 2, .hash = 4, .eq_raises = true}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().exc_type(), ExcType::ValueError);
    EXPECT_EQ(members_of(w.heap, s).size(), 1u);
    w.heap.dec_ref(s);
  }
}

TEST(SetCore, NanMembersByBitPattern) {
  KeyWorld w;
  HeapId s = w.new_set();
  Value nan1 = Value::from_float(std::nan("1"));
  // NaN is not equal to itself numerically, yet the same bits count as the same member; a
  // different payload makes a new one.
  EXPECT_TRUE(must(set_add(w.cx, s, nan1)));
  EXPECT_FALSE(must(set_add(w.cx, s, nan1)));
  EXPECT_TRUE(must(set_add(w.cx, s, Value::from_float(std::nan("2")))));
  w.heap.dec_ref(s);
}

TEST(SetCore, RemovalPopCopyAndFromUnique) {
  KeyWorld w;
  HeapId s = w.new_set();
  for (const char* t : {"a", "bb", "ccc"}) must(set_add(w.cx, s, w.str(t)));
  Value a = w.str("a");
  // Removal borrows its key: the same `a` serves both calls and is released by the test
  // afterwards. An absent key gives false, not an error.
  EXPECT_TRUE(must(set_remove_value(w.cx, s, a)));
  EXPECT_FALSE(must(set_remove_value(w.cx, s, a)));
  w.heap.release(a);
  auto m = members_of(w.heap, s);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(*str_text(m[0], w.heap, w.interns), "bb");
  EXPECT_EQ(*str_text(m[1], w.heap, w.interns), "ccc");

  HeapId copy = ok(w.heap.alloc(FrozenSetData{set_copy(w.heap, set_record(w.heap, s))}));
  Value bb = w.str("bb");
  EXPECT_TRUE(contains(w, copy, bb));
  // The pop takes the newest member and passes its reference to the caller, who must release it.
  // The copy made before it still holds both strings.
  auto last = set_pop_last(w.heap, s);
  ASSERT_TRUE(last);
  EXPECT_EQ(*str_text(*last, w.heap, w.interns), "ccc");
  w.heap.release(*last);
  EXPECT_EQ(members_of(w.heap, copy).size(), 2u);  // the copy is independent
  EXPECT_TRUE(contains(w, s, bb));
  w.heap.release(bb);

  std::vector<SetEntry> entries;
  // The entries carry their own hashes, which must match what `set_element_hash` computes, or the
  // lookups below would miss them.
  for (int i = 0; i < 20; ++i) entries.push_back({Value::from_int(i), KeyWorld::int_hash(i)});
  HeapId u = ok(w.heap.alloc(SetData{set_from_unique(std::move(entries))}));
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(contains(w, u, Value::from_int(i)));
  EXPECT_FALSE(contains(w, u, Value::from_int(20)));
  w.heap.dec_ref(u);
  w.heap.dec_ref(copy);
  w.heap.dec_ref(s);
}

TEST(SetCore, DeadlineEndsARestartingSearch) {
  KeyWorld w;
  HeapId s = w.new_set();
  must(set_add(w.cx, s, w.instance({.tag = 1, .hash = 3})));
  // Every comparison replaces the compared element, so the search restarts each time.
  int tag = 100;
  // The replacement again has hash 3, so there is always another candidate to compare and only the
  // deadline can end the search.
  w.on_eq = [&](const Value&, const Value&) {
    auto last = set_pop_last(w.heap, s);
    if (last) w.heap.release(*last);
    HeapId sid = s;
    SetRecord& rec = set_record(w.heap, sid);
    // Appending straight to the table makes no comparison, so the hook does not call itself.
    table_append(rec, SetEntry{w.instance({.tag = tag++, .hash = 3}), 3});
  };
  // Five tests pass and the sixth fails, hence the count of 6 below.
  w.deadline_fails_after = 5;
  Value probe = w.instance({.tag = 0, .hash = 3});
  auto r = set_contains_hashed(w.cx, s, probe, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().exc_type(), ExcType::TimeoutError);
  EXPECT_EQ(w.deadline_checks, 6);
  w.on_eq = nullptr;
  w.heap.release(probe);
  w.heap.dec_ref(s);
}

TEST(SetCore, FuzzMutatingEqKeepsMembershipCorrect) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    KeyWorld w;
    std::mt19937 rng(seed);
    HeapId s = w.new_set();
    auto make = [&](int64_t tag) {
      // Ten tags share the two hashes 50 and 51, so up to five different members collide and
      // lookups often need `__eq__`.
      return w.instance({.tag = tag, .hash = static_cast<StoredHash>(tag % 2 + 50)});
    };
    int depth = 0;
    w.on_eq = [&](const Value&, const Value&) {
      // The insertion or removal below may compare elements too; the depth guard makes those
      // nested calls return at once. Otherwise about one comparison in three changes the set.
      if (depth > 0 || rng() % 3 != 0) return;
      ++depth;
      Value k = make(rng() % 10);
      if (rng() % 2) {
        // Insertion takes over the reference to `k`, whereas removal only borrows it and the hook
        // must release it.
        must(set_insert_new(w.cx, s, k));
      } else {
        must(set_remove_value(w.cx, s, k));
        w.heap.release(k);
      }
      --depth;
    };
    for (int step = 0; step < 200; ++step) {
      int64_t tag = rng() % 10;
      Value v = make(tag);
      auto found = set_contains_hashed(w.cx, s, v, must(set_element_hash(w.cx, v)));
      ASSERT_TRUE(found);
      // Read after the lookup, since the hook may have changed the set during it: the answer is
      // judged against the final state.
      const SetRecord& rec = set_record(w.heap, s);
      bool present = false;
      for (const SetEntry& e : rec.members) {
        // A plain scan by tag is the reference answer; it uses neither hashes nor `__eq__`, so it
        // cannot trigger the hook.
        present |= !e.value.is_undefined() && w.behaviour(e.value)->tag == tag;
      }
      if (*found) {
        // The returned position must still point at a live entry with the wanted tag, even if
        // slots were emptied or added during the search.
        const SetEntry& e = rec.members.at(**found);
        ASSERT_FALSE(e.value.is_undefined());
        EXPECT_EQ(w.behaviour(e.value)->tag, tag);
      } else {
        EXPECT_FALSE(present);
      }
      if (rng() % 2) {
        must(set_insert_new(w.cx, s, v));
      } else {
        w.heap.release(v);
      }
    }
    w.heap.dec_ref(s);
  }
}

}  // namespace
}  // namespace qor::interp::testing
