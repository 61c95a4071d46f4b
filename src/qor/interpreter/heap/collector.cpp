// The cycle collector: trial deletion over the candidates (containers whose count dropped
// without reaching zero), run to completion inside one call with explicit stacks.
//
// 1. Every candidate without an open read view becomes a root; trial deletion subtracts, along
//    everything reachable from the roots, the references the subgraph holds on itself.
// 2. Scan: an entry that still has a count (or a reader) is referenced from outside; it and all
//    it reaches are restored to Black with their counts given back. The rest turns White.
// 3. White entries are freed without touching counts: the survivors' counts already exclude the
//    references the garbage held.
// 4. An entry that only its reader kept (a candidate with a reader, or one whose count the
//    subgraph held entirely) stays a candidate: its reader may close with no count dropping
//    afterwards, and the cycle it belongs to must still be found by a later collection.

#include "qor/fault.hpp"
#include "qor/interpreter/heap/children.hpp"
#include "qor/interpreter/heap/heap.hpp"

namespace qor::interp {

void Heap::collect_cycles() {
  if (candidates_ == 0) return;

  auto child_entry = [&](HeapId id) -> HeapEntry& {
    if (raw(id) >= issued_) throw InternalFault("HeapReader::read_ptr - id out of bounds");
    HeapEntry& e = slot(id);
    if (!e.occupied()) throw InternalFault("HeapPtr::entry: slot has been freed");
    return e;
  };

  std::vector<HeapId> roots;
  std::vector<HeapEntry*> stack;
  std::vector<HeapEntry*> read_only_kept;  // entries are not freed while a reader is open

  // Trial deletion from every candidate.
  for (std::size_t i = 0; i < issued_; ++i) {
    HeapEntry& e = slot(HeapId{i});
    if (!e.occupied() || e.color != GcColor::Candidate) continue;
    if (e.readers != 0) {
      read_only_kept.push_back(&e);
      continue;
    }
    roots.push_back(HeapId{i});
    e.color = GcColor::Gray;
    HeapEntry* cur = &e;
    for (;;) {
      for_each_child(*cur->data, [&](HeapId c) {
        HeapEntry& ce = child_entry(c);
        --ce.refcount;
        bool was_gray = ce.color == GcColor::Gray;
        ce.color = GcColor::Gray;
        if (!was_gray) stack.push_back(&ce);
      });
      if (stack.empty()) break;
      cur = stack.back();
      stack.pop_back();
    }
  }

  // Scan: the last root is examined first.
  std::vector<HeapEntry*> restore;
  for (HeapId r : roots) stack.push_back(&slot(r));
  while (!stack.empty()) {
    HeapEntry* e = stack.back();
    stack.pop_back();
    if (e->color != GcColor::Gray) continue;
    if (e->refcount > 0 || e->readers > 0) {
      if (e->refcount == 0) read_only_kept.push_back(e);
      e->color = GcColor::Black;
      HeapEntry* cur = e;
      for (;;) {
        for_each_child(*cur->data, [&](HeapId c) {
          HeapEntry& ce = child_entry(c);
          ++ce.refcount;
          bool was_black = ce.color == GcColor::Black;
          ce.color = GcColor::Black;
          if (!was_black) restore.push_back(&ce);
        });
        if (restore.empty()) break;
        cur = restore.back();
        restore.pop_back();
      }
    } else {
      e->color = GcColor::White;
      for_each_child(*e->data, [&](HeapId c) {
        HeapEntry& ce = child_entry(c);
        if (ce.color == GcColor::Gray) stack.push_back(&ce);
      });
    }
  }

  // Free the White entries; the root list becomes the work list.
  while (!roots.empty()) {
    HeapId id = roots.back();
    roots.pop_back();
    if (raw(id) >= issued_) continue;
    HeapEntry& e = slot(id);
    if (!e.occupied() || e.color != GcColor::White) continue;
    free_entry(id, e, roots);
  }

  // What only a reader kept is a candidate of the next collection; every other survivor is
  // settled (Black) until a count of it drops again.
  candidates_ = 0;
  for (HeapEntry* e : read_only_kept) e->color = GcColor::Black;
  for (HeapEntry* e : read_only_kept) {
    if (e->color != GcColor::Black) continue;  // counted already
    e->color = GcColor::Candidate;
    ++candidates_;
  }
  container_allocs_ = 0;
}

}  // namespace qor::interp
