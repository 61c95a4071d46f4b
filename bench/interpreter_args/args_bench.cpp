// Micro-benchmarks of native argument binding. Each benchmark counts the heap allocations made
// between handing the pack to the binder and releasing the bound record; the success path must
// make none, and a benchmark that sees one fails with an error.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"

// The replaced operators pair malloc with free; GCC cannot see that through the inlined
// replacements and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace qor::interp {
namespace {

template <std::size_t N, typename MakeArgs>
void run_binding(benchmark::State& state, const FromArgsSpec& spec, MakeArgs make) {
  Heap heap;
  Interns interns;
  uint64_t in_binder = 0;
  for (auto _ : state) {
    ArgValues args = make(interns);
    uint64_t before = g_allocations.load(std::memory_order_relaxed);
    BoundArgs<N> bound(spec);
    auto r = bind_native_args(bound, std::move(args), heap, interns);
    if (r) r = take_binding_error(bound);
    benchmark::DoNotOptimize(bound.slots.data());
    bound.release(heap);
    in_binder += g_allocations.load(std::memory_order_relaxed) - before;
    if (!r) {
      state.SkipWithError("binding failed");
      break;
    }
  }
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(in_binder), benchmark::Counter::kAvgIterations);
  if (in_binder != 0) state.SkipWithError("the success path allocated");
}

// round(x, 2): the two-value fast path.
void BM_BindTwoPositional(benchmark::State& state) {
  run_binding<2>(state, sig::kRound, [](Interns&) {
    return ArgValues::two(Value::from_float(1.5), Value::from_int(2));
  });
}
BENCHMARK(BM_BindTwoPositional);

// round(x, ndigits=2): one positional and one keyword matched by interned id. Building the
// keyword vector is the caller's allocation and happens before the count starts.
void BM_BindPositionalAndKeyword(benchmark::State& state) {
  run_binding<2>(state, sig::kRound, [](Interns& interns) {
    return ArgValues::args_kwargs(
        {Value::from_float(1.5)},
        KwargsValues::from_names({{interns.intern("ndigits"), Value::from_int(2)}}));
  });
}
BENCHMARK(BM_BindPositionalAndKeyword);

// timedelta(days=1, hours=2): keywords matched across seven parameters.
void BM_BindKeywordsOfSeven(benchmark::State& state) {
  run_binding<7>(state, sig::kTimedelta, [](Interns& interns) {
    return ArgValues::kwargs(
        KwargsValues::from_names({{interns.intern("days"), Value::from_int(1)},
                                  {interns.intern("hours"), Value::from_int(2)}}));
  });
}
BENCHMARK(BM_BindKeywordsOfSeven);

}  // namespace
}  // namespace qor::interp
