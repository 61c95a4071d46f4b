// The cycle collector against a model, on random large graphs: lists and instances that refer
// to one another are built, linked, cut, re-linked and dropped at random, with collections in
// between (some while read views are open). After every collection the live entries are exactly
// those the model reaches from its roots, each with the count the model gives it: the program's
// references plus the references held by reachable objects. Seeded, so a failure repeats; run
// under the address sanitizer, a freed entry read by the collector is reported where it happens.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "interpreter/heap/heap_fixtures.hpp"

namespace qor::interp {
namespace {

using testing::attrs_of;
using testing::class_named;
using testing::instance_of;
using testing::list_at;
using testing::list_of;
using testing::ok;
using testing::str_entry;

std::size_t live_entries(const Heap& heap) { return heap.issued() - heap.free_count(); }

// One object of the model: its heap id and the objects it refers to (with repeats).
struct Node {
  HeapId id{0};
  bool instance = false;  // else a list
  std::vector<std::size_t> out;
};

class Graph {
 public:
  Graph(Heap& heap, uint32_t seed) : heap_(heap), rng_(seed) {
    cls_ = class_named(heap, StringId{'N'});
  }
  ~Graph() {
    for (std::size_t r : roots_) heap_.dec_ref(nodes_[r].id);
    heap_.collect_cycles();
    heap_.dec_ref(cls_);
  }

  // A new object held by one more root.
  void build() {
    Node n;
    n.instance = pick(3) == 0;
    n.id = n.instance ? instance_of(heap_, cls_) : list_of(heap_, {});
    nodes_.push_back(std::move(n));
    live_.push_back(true);
    roots_.push_back(nodes_.size() - 1);
  }
  // A reference from one reachable object to another (itself included).
  void link() {
    auto from = reachable_pick(), to = reachable_pick();
    if (!from || !to) return;
    heap_.inc_ref(nodes_[*to].id);
    store(*from, *to);
  }
  // One reference of a reachable object given back.
  void cut() {
    auto from = reachable_pick();
    if (!from || nodes_[*from].out.empty()) return;
    Node& n = nodes_[*from];
    std::size_t k = pick(n.out.size());
    std::size_t to = n.out[k];
    n.out.erase(n.out.begin() + static_cast<std::ptrdiff_t>(k));
    rebuild_payload(*from);
    heap_.dec_ref(nodes_[to].id);
  }
  // A reference moved from one object to another: a new one made, then the old one cut.
  void relink() {
    auto from = reachable_pick();
    if (!from || nodes_[*from].out.empty()) return;
    std::size_t to = nodes_[*from].out[pick(nodes_[*from].out.size())];
    auto other = reachable_pick();
    if (!other) return;
    heap_.inc_ref(nodes_[to].id);
    store(*other, to);
    cut_one(*from, to);
  }
  // A root given back.
  void drop() {
    if (roots_.empty()) return;
    std::size_t k = pick(roots_.size());
    std::size_t r = roots_[k];
    roots_.erase(roots_.begin() + static_cast<std::ptrdiff_t>(k));
    heap_.dec_ref(nodes_[r].id);
  }
  // A root made of a reachable object (the program takes one more reference to it).
  void hold() {
    auto n = reachable_pick();
    if (!n) return;
    heap_.inc_ref(nodes_[*n].id);
    roots_.push_back(*n);
  }
  // A long chain from a new root, ending at a random reachable object (or closing on itself).
  void chain(std::size_t length) {
    build();
    std::size_t head = nodes_.size() - 1;
    std::size_t prev = head;
    for (std::size_t i = 0; i < length; ++i) {
      Node n;
      n.id = list_of(heap_, {});
      nodes_.push_back(std::move(n));
      live_.push_back(true);
      store(prev, nodes_.size() - 1);  // the new node's count of 1 passes to the link
      prev = nodes_.size() - 1;
    }
    std::size_t end = pick(2) == 0 ? head : reachable_pick().value_or(head);
    heap_.inc_ref(nodes_[end].id);
    store(prev, end);
  }

  // Collects (with read views open on a few reachable objects when `readers`) and checks the
  // heap against the model.
  void collect_and_check(bool readers) {
    std::vector<HeapReader> views;
    if (readers) {
      for (int i = 0; i < 3; ++i) {
        if (auto n = reachable_pick()) views.push_back(HeapReader::read_ptr(heap_, nodes_[*n].id));
      }
    }
    heap_.collect_cycles();
    views.clear();
    check();
  }

  void check() {
    std::vector<bool> reach = reachable();
    std::map<std::size_t, uint64_t> expected;  // node -> count
    for (std::size_t r : roots_) ++expected[r];
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (!reach[i]) continue;
      for (std::size_t to : nodes_[i].out) ++expected[to];
    }
    std::map<uint64_t, std::size_t> owner;  // heap id -> reachable node
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (!reach[i]) continue;
      ASSERT_TRUE(heap_.is_live(nodes_[i].id)) << "a reachable object was freed: node " << i;
      ASSERT_EQ(heap_.refcount(nodes_[i].id), expected[i]) << "node " << i;
      ASSERT_TRUE(owner.emplace(raw(nodes_[i].id), i).second) << "two nodes share one entry";
    }
    // What the model no longer reaches is garbage: freed, its id reused by a reachable node at
    // most.
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (reach[i] || !live_[i]) continue;
      live_[i] = false;
      EXPECT_TRUE(!heap_.is_live(nodes_[i].id) || owner.contains(raw(nodes_[i].id)))
          << "unreachable node " << i << " survived the collection";
    }
  }

  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  std::size_t root_count() const { return roots_.size(); }

 private:
  std::vector<bool> reachable() const {
    std::vector<bool> seen(nodes_.size(), false);
    std::vector<std::size_t> work(roots_.begin(), roots_.end());
    while (!work.empty()) {
      std::size_t n = work.back();
      work.pop_back();
      if (seen[n]) continue;
      seen[n] = true;
      for (std::size_t to : nodes_[n].out) work.push_back(to);
    }
    return seen;
  }
  std::optional<std::size_t> reachable_pick() {
    if (roots_.empty()) return std::nullopt;
    // A short random walk from a random root.
    std::size_t n = roots_[pick(roots_.size())];
    for (std::size_t steps = pick(6); steps > 0 && !nodes_[n].out.empty(); --steps) {
      n = nodes_[n].out[pick(nodes_[n].out.size())];
    }
    return n;
  }
  // Adds the reference `from` -> `to` (its count is the caller's) to the model and the heap.
  void store(std::size_t from, std::size_t to) {
    nodes_[from].out.push_back(to);
    Node& n = nodes_[from];
    if (n.instance) {
      rebuild_payload(from);
      return;
    }
    ListData& l = list_at(heap_, n.id);
    l.items.push_back(Value::ref(nodes_[to].id));
    l.holds_refs = true;
  }
  void cut_one(std::size_t from, std::size_t to) {
    Node& n = nodes_[from];
    for (std::size_t k = 0; k < n.out.size(); ++k) {
      if (n.out[k] != to) continue;
      n.out.erase(n.out.begin() + static_cast<std::ptrdiff_t>(k));
      rebuild_payload(from);
      heap_.dec_ref(nodes_[to].id);
      return;
    }
  }
  // Rewrites the object's references from the model (the counts do not change).
  void rebuild_payload(std::size_t i) {
    Node& n = nodes_[i];
    if (!n.instance) {
      ListData& l = list_at(heap_, n.id);
      l.items.clear();
      for (std::size_t to : n.out) l.items.push_back(Value::ref(nodes_[to].id));
      l.holds_refs = !n.out.empty();
      return;
    }
    // Attribute names by position ('a', 'b', ...; wrapping after 26 is fine: a dict with
    // repeated keys is never looked up here, only walked).
    DictRecord& attrs = attrs_of(heap_, n.id);
    attrs = DictRecord{};
    for (std::size_t k = 0; k < n.out.size(); ++k) {
      char name[2] = {static_cast<char>('a' + k % 26), 0};
      DictEntry e = str_entry(name, Value::ref(nodes_[n.out[k]].id));
      dict_append(attrs, e.key, e.value, e.hash);
    }
  }

  Heap& heap_;
  std::mt19937 rng_;
  HeapId cls_{0};
  std::vector<Node> nodes_;
  std::vector<bool> live_;
  std::vector<std::size_t> roots_;
};

TEST(CollectorStress, RandomGraphsMatchTheModelAfterEveryCollection) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    Heap heap;
    std::size_t start = live_entries(heap);
    {
      Graph g(heap, seed);
      for (int round = 0; round < 30; ++round) {
        for (int op = 0; op < 400; ++op) {
          switch (g.pick(10)) {
            case 0:
            case 1:
              g.build();
              break;
            case 2:
            case 3:
            case 4:
              g.link();
              break;
            case 5:
              g.cut();
              break;
            case 6:
              g.relink();
              break;
            case 7:
            case 8:
              if (g.root_count() > 8) g.drop();
              break;
            default:
              g.hold();
              break;
          }
        }
        if (round % 10 == 9) g.chain(2000 + g.pick(3000));
        g.collect_and_check(round % 3 == 1);
        if (HasFatalFailure()) return;
      }
    }
    EXPECT_EQ(live_entries(heap), start) << "everything dropped and collected is freed";
    EXPECT_EQ(heap.candidate_count(), 0u);
  }
}

// A chain of instances far longer than any native stack could walk by recursion, closed into a
// ring and dropped: one collection frees all of it (the explicit work lists), and a cycle hung
// from a live object survives with its counts.
TEST(CollectorStress, AHugeRingIsFreedAndALiveOneKept) {
  Heap heap;
  std::size_t start = live_entries(heap);
  HeapId cls = class_named(heap, StringId{'N'});
  constexpr std::size_t kLength = 300'000;
  auto ring = [&](HeapId* first) {
    HeapId head = instance_of(heap, cls);
    HeapId prev = head;
    for (std::size_t i = 1; i < kLength; ++i) {
      HeapId n = instance_of(heap, cls, {{"n", Value::ref(prev)}});
      prev = n;
    }
    heap.inc_ref(prev);
    DictEntry e = str_entry("n", Value::ref(prev));
    dict_append(attrs_of(heap, head), e.key, e.value, e.hash);
    *first = head;
    heap.inc_ref(head);
    return prev;  // its count: the program's
  };
  HeapId kept_head{0}, dropped_head{0};
  HeapId kept = ring(&kept_head);
  HeapId dropped = ring(&dropped_head);
  heap.dec_ref(kept_head);
  heap.dec_ref(dropped_head);
  heap.dec_ref(dropped);
  heap.collect_cycles();
  EXPECT_FALSE(heap.is_live(dropped));
  EXPECT_FALSE(heap.is_live(dropped_head));
  ASSERT_TRUE(heap.is_live(kept));
  EXPECT_EQ(heap.refcount(kept), 2u) << "the program's count and the ring's";
  EXPECT_EQ(heap.refcount(kept_head), 1u);
  EXPECT_EQ(heap.refcount(cls), kLength + 1);
  heap.dec_ref(kept);
  heap.collect_cycles();
  EXPECT_FALSE(heap.is_live(kept_head));
  heap.dec_ref(cls);
  EXPECT_EQ(live_entries(heap), start);
}

}  // namespace
}  // namespace qor::interp
