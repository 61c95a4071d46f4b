// Dict insert, lookup and delete of 10^6 int and str keys, and list append and sort of 10^6
// ints, timed here and in python3 in the same run. The python3 workloads loop in C where the
// language allows it (dict.update over zip, map over the bound methods, sorted), so that the
// ratios compare container work rather than interpreter dispatch. Both sides measure the
// processor time of their thread. Prints one line per
// workload: our time, python3's time and python3 / ours.

#include <fmt/format.h>
#include <time.h>

#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/protocol/hash_value.hpp"
#include "qor/interpreter/types/dict_core.hpp"
#include "qor/interpreter/types/list.hpp"
#include "qor/interpreter/types/sort.hpp"

namespace qor::interp {
namespace {

// Elements per workload. The python script below has its own literal N, and the printed heading
// says 10^6; all three must change together or the ratios compare different amounts of work.
constexpr int kN = 1'000'000;

// Processor time of the calling thread, so that a loaded machine changes the figures less.
double cpu_now() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs f once; whatever the caller does outside f, such as building keys, is not timed.
double seconds(const std::function<void()>& f) {
  double start = cpu_now();
  f();
  return cpu_now() - start;
}

// Writes the script to a file, runs it and reads back one "name, tab, seconds" line per workload.
// The names must match the keys used in run() exactly, since the two sides are joined by them. If
// python3 cannot be started the map is empty.
std::map<std::string, double> python_times() {
  // A deque with maximum length 0 drains the map iterator and keeps nothing, so no result list is
  // built or timed.
  const char* script = R"PY(
import random, time
from collections import deque
N = 1000000
def t(f):
    s = time.thread_time(); f(); return time.thread_time() - s
out = {}
for kind, keys in (("int", list(range(N))), ("str", ["k%d" % i for i in range(N)])):
    d = {}
    out["dict insert " + kind] = t(lambda: d.update(zip(keys, keys)))
    out["dict lookup " + kind] = t(lambda: deque(map(d.__getitem__, keys), 0))
    out["dict delete " + kind] = t(lambda: deque(map(d.pop, keys), 0))
l = []
out["list append int"] = t(lambda: deque(map(l.append, range(N)), 0))
r = random.Random(7)
data = [r.randrange(N) for _ in range(N)]
out["list sort int"] = t(lambda: sorted(data))
for k, v in out.items():
    print(k + "\t" + repr(v))
)PY";
  std::FILE* tmp = std::fopen("/tmp/qor-containers-bench.py", "w");
  std::fputs(script, tmp);
  // Closing flushes the buffered text, so it has to come before python3 opens the file.
  std::fclose(tmp);
  std::map<std::string, double> times;
  std::FILE* p = ::popen("/usr/bin/python3 /tmp/qor-containers-bench.py", "r");
  char line[256];
  while (p && std::fgets(line, sizeof line, p)) {
    std::string s(line);
    auto tab = s.find('\t');
    // "dict insert int\t0.05" splits at index 15 into the name and 0.05; stod stops at the
    // newline. Lines without a tab are skipped.
    if (tab != std::string::npos) times[s.substr(0, tab)] = std::stod(s.substr(tab + 1));
  }
  // pclose waits for python3 to exit, so the script is removed only after it is finished with.
  if (p) ::pclose(p);
  std::remove("/tmp/qor-containers-bench.py");
  return times;
}

// Times the workloads on one heap, then runs python3 afterwards, so the two sides do not compete
// for the processor.
int run() {
  Heap heap;
  Interns interns;
  // hash_value wants a way to call back into a program; int and str keys should not need one, so
  // any such call is reported as an error.
  CallFromNative no_call = [](Value, NativeCallArgs,
                              std::string_view) -> std::expected<Value, RunError> {
    return std::unexpected(RunError::internal("no calls in this benchmark"));
  };
  KeyContext cx{heap, interns, {}, {}, {}};
  // Hash errors are passed on, and a hash of 0 is reported as nullopt, not as a stored hash.
  cx.hash = [&](const Value& v) -> std::expected<std::optional<StoredHash>, RunError> {
    auto h = hash_value(v, heap, interns, no_call);
    if (!h) return std::unexpected(std::move(h.error()));
    return *h == 0 ? std::nullopt : std::optional<StoredHash>(*h);
  };
  cx.eq = [&](const Value& a, const Value& b) -> std::expected<bool, RunError> {
    // An empty answer from the built-in comparison counts as unequal.
    return builtin_key_eq(a, b, heap, interns).value_or(false);
  };
  // Always succeeds, so no time limit cuts a workload short; the sort uses it too.
  cx.deadline = []() -> std::expected<void, RunError> { return {}; };

  std::map<std::string, double> ours;
  for (const char* kind : {"int", "str"}) {
    std::vector<Value> keys;
    keys.reserve(kN);
    // The keys are built before any timing starts, and the str keys have the same text as the
    // script's.
    for (int i = 0; i < kN; ++i) {
      keys.push_back(kind[0] == 'i' ? Value::from_int(i)
                                    : *heap.str_value_from_text(fmt::format("k{}", i)));
    }
    HeapId d = *heap.alloc(DictData{});
    ours[std::string("dict insert ") + kind] = seconds([&] {
      // The key also serves as the value, as in the script's zip(keys, keys). Two clones are made
      // because keys holds on to its own reference until the end of the pass.
      for (Value k : keys) (void)dict_set_item(cx, d, heap.clone_value(k), heap.clone_value(k));
    });
    ours[std::string("dict lookup ") + kind] = seconds([&] {
      for (Value k : keys) {
        auto v = dict_get(cx, d, k);
        // Gives back the reference that the lookup handed out.
        if (v && *v) heap.release(**v);
      }
    });
    ours[std::string("dict delete ") + kind] = seconds([&] {
      for (Value k : keys) {
        auto r = dict_pop(cx, d, k);
        if (r && *r) {
          // The popped key and value are released inside the timed step, but the strings survive
          // it, because keys still refers to them; freeing them is not part of the delete time.
          heap.release((*r)->first);
          heap.release((*r)->second);
        }
      }
    });
    heap.dec_ref(d);
    for (Value k : keys) heap.release(k);
  }
  HeapId l = *heap.alloc(ListData{});
  ours["list append int"] = seconds([&] {
    for (int i = 0; i < kN; ++i) (void)list_push(heap, l, Value::from_int(i));
  });
  heap.dec_ref(l);
  // A fixed seed repeats the same data on every run. Python's generator yields a different
  // sequence from its seed 7, so the two sorts see equally sized random data over the same range,
  // not identical lists.
  std::mt19937_64 rng(7);
  std::vector<Value> data;
  for (int i = 0; i < kN; ++i) data.push_back(Value::from_int(static_cast<int64_t>(rng() % kN)));
  SortHooks hooks{heap, interns, {}, {}, cx.deadline};
  // as_int is valid here because data holds nothing but ints; duplicates do occur, so Equal is a
  // real outcome.
  hooks.cmp = [](const Value& a, const Value& b) -> std::expected<Ordering, RunError> {
    return a.as_int() < b.as_int()   ? Ordering::Less
           : a.as_int() > b.as_int() ? Ordering::Greater
                                     : Ordering::Equal;
  };
  ours["list sort int"] = seconds(
      [&] { (void)sort_values(hooks, "sorted() key argument", data, std::nullopt, false); });

  auto py = python_times();
  std::printf("%-18s %12s %12s %10s\n", "workload (10^6)", "qor s", "python3 s", "py/qor");
  // The map iterates by name, so the lines come out alphabetically, not in the order the workloads
  // ran.
  for (auto& [name, t] : ours) {
    // A workload python3 did not report prints 0 for both its time and its ratio. Otherwise 0.05 s
    // here against 0.10 s there prints 2.00, and figures above 1 mean qor was faster.
    double p = py.count(name) ? py[name] : 0.0;
    std::printf("%-18s %12.4f %12.4f %10.2f\n", name.c_str(), t, p, p > 0 ? p / t : 0.0);
  }
  return 0;
}

}  // namespace
}  // namespace qor::interp

int main() { return qor::interp::run(); }
