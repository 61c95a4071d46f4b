#pragma once
// The sorting engine of list.sort() and sorted(): each key computed exactly once in item order,
// a stable sort whose only question is "is a less than b", asked through a fallible comparator
// that records the first error (every later comparison answers "equal" at once) and tests the
// time limit every 64 comparisons.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

class Heap;
class Interns;

// The answer of the interpreter's ordering of two values.
enum class Ordering : uint8_t { Less, Equal, Greater, Unordered, NotComparable };

struct SortHooks {
  Heap& heap;
  const Interns& interns;
  // The interpreter's ordering of a against b (runs no program code).
  std::function<std::expected<Ordering, RunError>(const Value&, const Value&)> cmp;
  // Calls `callable` (borrowed) with one positional argument (consumed); `label` names the
  // caller in refusal texts.
  std::function<std::expected<Value, RunError>(const Value& callable, Value arg,
                                               std::string_view label)>
      call;
  // The run's time-limit test.
  std::function<std::expected<void, RunError>()> deadline;
  // The machine's direct calls of a key function for a whole sort, when it offers them:
  // `call_key(key_context, callable, items, keys, label, deadline)` appends the key of each of
  // `items` (borrowed) to `keys` in item order, each with the contract of `call`, and tests
  // `deadline` before each item whose position is 63 modulo 64, as the general loop does. The
  // first failure ends it, the keys made so far left in `keys`. Unset, the keys go through
  // `call`.
  using KeyCall = std::expected<void, RunError> (*)(
      void* key_context, const Value& callable, std::span<const Value> items,
      std::vector<Value>& keys, std::string_view label,
      const std::function<std::expected<void, RunError>()>& deadline);
  KeyCall call_key = nullptr;
  void* key_context = nullptr;
};

// TypeError "'<op>' not supported between instances of '<left>' and '<right>'".
RunError unorderable_types_error(std::string_view op, std::string_view left,
                                 std::string_view right);

// Sorts `items` in place. With a key function (borrowed; None counts as absent) the keys are
// computed first (an error there leaves the items untouched) and the items are rearranged
// only after a sort without error. Without one the items are sorted directly; after a failure
// they are all still present.
std::expected<void, RunError> sort_values(SortHooks& hooks, std::string_view label,
                                          std::span<Value> items, std::optional<Value> key,
                                          bool reverse);

// list.sort() on the heap list `list`: the items are taken out for the duration (the list looks
// empty to the key function) and always put back; items added meanwhile are released, and
// ValueError "list modified during sort" is raised when the sort itself succeeded.
std::expected<void, RunError> list_sort(SortHooks& hooks, HeapId list, std::optional<Value> key,
                                        bool reverse);

// The stable sort itself, over any element type: insertion sort up to 20 elements, else a
// bottom-up merge sort. `less(a, b)` may answer inconsistently; the result is then still a
// permutation of the input. Once `stopped()` is true (a comparison failed, the deadline passed)
// the sort ends after the run or merge it is in, leaving a permutation of the input.
// With `kSkipOrderedRuns` two neighbouring runs already in order (the right one's first element
// not less than the left one's last) are left as they are after that one comparison, so input
// already in order costs about one comparison per element. It adds a comparison the plain merge
// does not make, so it is only for comparisons that cannot fail (numbers against numbers): there
// the order is the one stable order either way, and only the number of comparisons differs.
template <bool kSkipOrderedRuns = false, class T, class Less, class Stopped>
void stable_sort_by(std::span<T> v, std::vector<T>& buffer, Less less, Stopped stopped) {
  std::size_t n = v.size();
  if (n < 2) return;
  auto insertion = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo + 1; i < hi; ++i) {
      T x = std::move(v[i]);
      std::size_t j = i;
      while (j > lo && less(x, v[j - 1])) {
        v[j] = std::move(v[j - 1]);
        --j;
      }
      v[j] = std::move(x);
    }
  };
  constexpr std::size_t kRun = 20;
  if (n <= kRun) {
    insertion(0, n);
    return;
  }
  for (std::size_t lo = 0; lo < n; lo += kRun) {
    if (stopped()) return;
    insertion(lo, std::min(n, lo + kRun));
  }
  buffer.resize(n);
  for (std::size_t width = kRun; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      if (stopped()) return;
      std::size_t mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
      if (mid >= hi) continue;
      if constexpr (kSkipOrderedRuns) {
        if (!less(v[mid], v[mid - 1])) continue;
      }
      // The left run moves aside and the merge writes from `lo` up. The write position never
      // passes the next unread element of the right run, so the right run stays where it is
      // and what is left of it when the left run runs out is already in place.
      T* left = buffer.data();
      std::size_t left_n = mid - lo;
      for (std::size_t m = 0; m < left_n; ++m) left[m] = std::move(v[lo + m]);
      std::size_t i = 0, j = mid, k = lo;
      // An element of the right run goes first only when it is less than the left one. The
      // element taken is chosen without a branch: the answers of a merge are hard to predict.
      while (i < left_n && j < hi) {
        bool right = less(v[j], left[i]);
        T* from = right ? &v[j] : &left[i];
        v[k++] = std::move(*from);
        j += right;
        i += !right;
      }
      while (i < left_n) v[k++] = std::move(left[i++]);
    }
  }
}

template <class T, class Less>
void stable_sort_by(std::span<T> v, std::vector<T>& buffer, Less less) {
  stable_sort_by(v, buffer, less, [] { return false; });
}

}  // namespace qor::interp
