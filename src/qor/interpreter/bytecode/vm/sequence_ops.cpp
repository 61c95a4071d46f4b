// The sequence operators and in-place mutations of the dispatch loop.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "qor/fault.hpp"
#include "qor/interpreter/bytecode/vm/protocol_util.hpp"
#include "qor/interpreter/equality.hpp"
#include "qor/interpreter/exception_builders.hpp"
#include "qor/interpreter/hash_value.hpp"
#include "qor/interpreter/heap/accessors.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/intern.hpp"
#include "qor/interpreter/protocol/subscript.hpp"
#include "qor/interpreter/text_repr.hpp"
#include "qor/interpreter/types/deque.hpp"
#include "qor/interpreter/types/dict_core.hpp"
#include "qor/interpreter/types/lib_context.hpp"
#include "qor/interpreter/types/set_core.hpp"

namespace qor::interp {

using namespace vm_util;

// ---- sequence operators ----

VmResult vm_binary(Vm& vm, BinaryOp op, const Value& a, const Value& b, bool inplace) {
  // Strings are tried first, then sequences; a pair that fits neither case leaves this block and
  // ends at the generic operator call at the bottom. A str plus an int, for instance, takes that
  // route.
  if (op == BinaryOp::Add) {
    auto ta = vm_str_view(vm, a);
    auto tb = vm_str_view(vm, b);
    if (ta && tb) {
      // The size is checked before the buffer is reserved, so an oversized result fails as a run
      // error without first allocating its memory.
      if (auto ok = vm.heap.tracker().check_result_size(ta->size() + tb->size()); !ok) {
        return std::unexpected(ok.error().to_run_error());
      }
      std::string s;
      s.reserve(ta->size() + tb->size());
      s += *ta;
      s += *tb;
      return vm_text_value(vm, s);
    }
    auto sa = seq_items(vm, a);
    auto sb = seq_items(vm, b);
    // Equal variant indexes mean list with list or tuple with tuple. A list plus a tuple has
    // differing indexes and falls through. The null tests come first because data_of is
    // dereferenced only once both operands are known to be sequences.
    if (sa && sb && data_of(vm, a)->index() == data_of(vm, b)->index()) {
      if (auto ok = vm.heap.tracker().check_result_size((sa->size() + sb->size()) * sizeof(Value));
          !ok) {
        return std::unexpected(ok.error().to_run_error());
      }
      // Both operands keep their own references, so the result needs a clone of each element, not
      // a plain copy of the handle.
      std::vector<Value> items = clone_all(vm, *sa);
      for (Value v : *sb) items.push_back(vm.heap.clone_value(v));
      if (std::holds_alternative<ListData>(*data_of(vm, a)))
        return vm_new_list(vm, std::move(items));
      auto t = vm.heap.alloc_tuple(items);
      if (!t) return std::unexpected(t.error().to_run_error());
      return *t;
    }
  }
  if (op == BinaryOp::Mul) {
    const Value* seq = &a;
    const Value* count = &b;
    // The count may stand on either side: for 3 * "ab" the swap makes seq the string and count the
    // 3. With two ints nothing is swapped, neither sequence test below matches, and the product is
    // left to the generic operator.
    if (int_of(a) && !int_of(b)) std::swap(seq, count);
    if (auto n = int_of(*count)) {
      // A negative count is treated as zero and gives an empty result.
      int64_t times = std::max<int64_t>(*n, 0);
      if (auto t = vm_str_view(vm, *seq)) {
        // The product is formed in 128 bits because it can wrap in 64: 4 bytes times 2^62 is 2^64,
        // which would wrap to 0 and pass the limit test. The narrowing cast must therefore stay
        // after that test.
        __int128 size = static_cast<__int128>(t->size()) * times;
        if (size > static_cast<__int128>(vm.heap.tracker().total_limit())) {
          return std::unexpected(
              ResourceError::memory(vm.heap.tracker().total_limit(),
                                    static_cast<std::size_t>(std::min<__int128>(size, SIZE_MAX)))
                  .to_run_error());
        }
        if (auto ok = vm.heap.tracker().check_result_size(static_cast<std::size_t>(size)); !ok) {
          return std::unexpected(ok.error().to_run_error());
        }
        std::string s;
        s.reserve(static_cast<std::size_t>(size));
        for (int64_t i = 0; i < times; ++i) s += *t;
        return vm_text_value(vm, s);
      }
      if (auto items = seq_items(vm, *seq)) {
        __int128 size = static_cast<__int128>(items->size()) * times * sizeof(Value);
        if (size > static_cast<__int128>(vm.heap.tracker().total_limit())) {
          return std::unexpected(
              ResourceError::memory(vm.heap.tracker().total_limit(),
                                    static_cast<std::size_t>(std::min<__int128>(size, SIZE_MAX)))
                  .to_run_error());
        }
        if (auto ok = vm.heap.tracker().check_result_size(static_cast<std::size_t>(size)); !ok) {
          return std::unexpected(ok.error().to_run_error());
        }
        std::vector<Value> out;
        out.reserve(items->size() * static_cast<std::size_t>(times));
        for (int64_t i = 0; i < times; ++i) {
          for (Value v : *items) out.push_back(vm.heap.clone_value(v));
        }
        if (std::holds_alternative<ListData>(*data_of(vm, *seq)))
          return vm_new_list(vm, std::move(out));
        auto t = vm.heap.alloc_tuple(out);
        if (!t) return std::unexpected(t.error().to_run_error());
        return *t;
      }
    }
  }
  // The inplace flag matters only here. The concatenations and repetitions above build a new value
  // either way.
  OpResult r = inplace ? inplace_op(vm.heap, vm.interns, op, a, b)
                       : binary_op(vm.heap, vm.interns, op, a, b);
  return r;
}

// Returns true when the operation was carried out on a itself, and false when this function does
// not handle the operands, in which case a is unchanged. An error can leave a set or dict partly
// updated. The caller must pass a heap reference as a, since as_ref is called on it without a
// test.
std::expected<bool, RunError> vm_inplace_mutate(Vm& vm, BinaryOp op, const Value& a,
                                                const Value& b) {
  const HeapData& d = vm.heap.get(a.as_ref());
  if (std::holds_alternative<ListData>(d)) {
    if (op == BinaryOp::Add) {
      // Any iterable extends the list; a non-iterable gives the concatenation TypeError.
      if (!vm_is_iterable(vm, b)) {
        return std::unexpected(
            type_error(fmt::format("'{}' object is not iterable", vm.type_name(b))));
      }
      // Collecting into a separate vector before touching the list keeps l += l finite: [1, 2]
      // yields two items to append, however much the list grows. The collected values are then
      // pushed without a clone or a release, so the list takes over their references.
      auto items = vm_collect(vm, b);
      if (!items) return std::unexpected(std::move(items.error()));
      auto& l = std::get<ListData>(vm.heap.get_mut(a.as_ref()));
      for (Value v : *items) {
        l.items.push_back(v);
        // The flag is only ever switched on here, so appending plain values to a list that already
        // holds references does not clear it.
        l.holds_refs |= v.is_ref();
      }
      return true;
    }
    if (op == BinaryOp::Mul) {
      auto n = int_of(b);
      if (!n) return false;
      auto& l = std::get<ListData>(vm.heap.get_mut(a.as_ref()));
      int64_t times = std::max<int64_t>(*n, 0);
      __int128 size = static_cast<__int128>(l.items.size()) * times * sizeof(Value);
      if (size > static_cast<__int128>(vm.heap.tracker().total_limit())) {
        return std::unexpected(
            ResourceError::memory(vm.heap.tracker().total_limit(),
                                  static_cast<std::size_t>(std::min<__int128>(size, SIZE_MAX)))
                .to_run_error());
      }
      if (times == 0) {
        // The items are detached first, so the list is already empty while their references are
        // being released.
        std::vector<Value> old = std::move(l.items);
        l.items.clear();
        release_all(vm, old);
        return true;
      }
      // The original length is fixed before the list grows. The first copy is already in place, so
      // the loop starts at 1: 2 items times 3 reserves 6 slots and makes two passes of 2 pushes.
      std::size_t n0 = l.items.size();
      l.items.reserve(n0 * static_cast<std::size_t>(times));
      for (int64_t t = 1; t < times; ++t) {
        for (std::size_t i = 0; i < n0; ++i) l.items.push_back(vm.heap.clone_value(l.items[i]));
      }
      return true;
    }
    return false;
  }
  bool is_set = std::holds_alternative<SetData>(d);
  if (is_set &&
      (op == BinaryOp::Or || op == BinaryOp::And || op == BinaryOp::Sub || op == BinaryOp::Xor)) {
    if (!b.is_ref()) return false;
    const HeapData& bd = vm.heap.get(b.as_ref());
    if (!std::holds_alternative<SetData>(bd) && !std::holds_alternative<FrozenSetData>(bd))
      return false;
    KeyContext cx = vm_key_context(vm);
    // A cloned snapshot of the right side lets a and b be the same set, as in s ^= s, without
    // looping over members that are being changed. Entries with an undefined value are skipped.
    std::vector<SetEntry> theirs;
    for (const SetEntry& e : set_record(vm.heap, b.as_ref()).members) {
      if (!e.value.is_undefined()) theirs.push_back(SetEntry{vm.heap.clone_value(e.value), e.hash});
    }
    // Holds the first error. The loops below keep running after it, but only to release the clones
    // that remain.
    std::expected<bool, RunError> status = true;
    if (op == BinaryOp::Or) {
      for (auto& e : theirs) {
        if (status) {
          // set_add takes over the reference, even when it fails, so only the entries skipped
          // after an error are released here.
          auto r = set_add(cx, a.as_ref(), e.value);
          if (!r) status = std::unexpected(std::move(r.error()));
        } else {
          vm.heap.release(e.value);
        }
      }
      return status;
    }
    if (op == BinaryOp::Sub) {
      for (auto& e : theirs) {
        if (status) {
          auto r = set_remove_value(cx, a.as_ref(), e.value);
          if (!r) status = std::unexpected(std::move(r.error()));
        }
        // Removal does not consume the value, so the clone is released on success and failure
        // alike.
        vm.heap.release(e.value);
      }
      return status;
    }
    if (op == BinaryOp::Xor) {
      for (auto& e : theirs) {
        if (status) {
          auto r = set_remove_value(cx, a.as_ref(), e.value);
          if (!r) {
            status = std::unexpected(std::move(r.error()));
          } else if (!*r) {
            // A false result means the value was not in a, so it is added. {1, 2} ^= {2, 3}
            // removes 2 and adds 3, giving {1, 3}. The continue skips the release because set_add
            // now owns the clone.
            auto add = set_add(cx, a.as_ref(), e.value);
            if (!add) status = std::unexpected(std::move(add.error()));
            continue;
          }
        }
        vm.heap.release(e.value);
      }
      return status;
    }
    // &=: keep the members that the other set holds, in their order.
    std::vector<Value> mine;
    // The members are copied out because the loop below removes from this same set. For {1, 2, 3}
    // &= {2, 3, 4} only 1 is missing from b and gets removed.
    for (const SetEntry& e : set_record(vm.heap, a.as_ref()).members) {
      if (!e.value.is_undefined()) mine.push_back(vm.heap.clone_value(e.value));
    }
    for (Value m : mine) {
      if (status) {
        auto h = set_element_hash(cx, m);
        if (!h) {
          status = std::unexpected(std::move(h.error()));
        } else {
          auto in = set_contains_hashed(cx, b.as_ref(), m, *h);
          if (!in) {
            status = std::unexpected(std::move(in.error()));
          } else if (!*in) {
            auto rm = set_remove_value(cx, a.as_ref(), m);
            if (!rm) status = std::unexpected(std::move(rm.error()));
          }
        }
      }
      vm.heap.release(m);
    }
    // Intersection looks members up in b directly and never uses this snapshot, but its clones
    // must still be released, also after an error.
    for (auto& e : theirs) vm.heap.release(e.value);
    return status;
  }
  if (std::holds_alternative<DictData>(d) && op == BinaryOp::Or) {
    if (!b.is_ref() || !std::holds_alternative<DictData>(vm.heap.get(b.as_ref()))) return false;
    KeyContext cx = vm_key_context(vm);
    // Cloned pairs keep the loop independent of b's storage, which matters when a dict is merged
    // into itself.
    auto pairs = dict_clone_items(cx, b.as_ref());
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    std::size_t i = 0;
    for (; i < pairs->size(); ++i) {
      auto& [k, v] = (*pairs)[i];
      auto r = vm_dict_store(vm, a.as_ref(), k, v);
      if (!r) {
        // vm_dict_store consumes the key and value even on failure, so cleanup starts at the pair
        // after the failing one. With 5 pairs and a failure at index 2, pairs 3 and 4 are
        // released, while 0 and 1 stay in the dict.
        for (std::size_t j = i + 1; j < pairs->size(); ++j) {
          vm.heap.release((*pairs)[j].first);
          vm.heap.release((*pairs)[j].second);
        }
        return std::unexpected(std::move(r.error()));
      }
    }
    return true;
  }
  return false;
}

}  // namespace qor::interp
