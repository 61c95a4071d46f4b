// Micro-benchmarks of the object heap: allocating and freeing small objects, reference-count
// traffic, releasing a nested structure, and one cycle collection.

#include <benchmark/benchmark.h>

#include "qor/interpreter/heap/heap.hpp"

namespace qor::interp {
namespace {

// Allocate one small object and free it at once: the free list hands the same slot back.
void BM_AllocFreeTuple(benchmark::State& state) {
  Heap heap;
  Value items[2] = {Value::from_int(1), Value::from_int(2)};
  for (auto _ : state) {
    Value t = *heap.alloc_tuple(items);
    heap.release(t);
  }
}
BENCHMARK(BM_AllocFreeTuple);

void BM_AllocFreeShortStr(benchmark::State& state) {
  Heap heap;
  for (auto _ : state) {
    Value s = *heap.str_value_from_text("hello");
    heap.release(s);
  }
}
BENCHMARK(BM_AllocFreeShortStr);

// Allocate a batch of live objects (growing chunks), then free them all.
void BM_AllocThenFreeBatch(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<Value> live(n);
  Heap heap;
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) {
      Value item = Value::from_int(static_cast<int64_t>(i));
      live[i] = *heap.alloc_tuple(std::span(&item, 1));
    }
    for (Value v : live) heap.release(v);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_AllocThenFreeBatch)->Arg(1000)->Arg(100'000);

// Count traffic on a live object: one clone and one release per iteration.
void BM_RefcountTraffic(benchmark::State& state) {
  Heap heap;
  Value s = *heap.str_value_from_text("shared text");
  for (auto _ : state) {
    Value copy = heap.clone_value(s);
    benchmark::DoNotOptimize(copy);
    heap.release(copy);
  }
}
BENCHMARK(BM_RefcountTraffic);

// Count traffic on a container, whose releases mark it as a cycle candidate.
void BM_RefcountTrafficContainer(benchmark::State& state) {
  Heap heap;
  Value l = Value::ref(*heap.alloc(ListData{}));
  for (auto _ : state) {
    Value copy = heap.clone_value(l);
    benchmark::DoNotOptimize(copy);
    heap.release(copy);
  }
}
BENCHMARK(BM_RefcountTrafficContainer);

// Releasing a list nested `n` deep through the freeing work list.
void BM_ReleaseNested(benchmark::State& state) {
  const auto n = state.range(0);
  Heap heap;
  for (auto _ : state) {
    state.PauseTiming();
    HeapId inner = *heap.alloc(ListData{});
    for (int64_t i = 1; i < n; ++i) {
      ListData l;
      l.items.push_back(Value::ref(inner));
      l.holds_refs = true;
      inner = *heap.alloc(std::move(l));
    }
    state.ResumeTiming();
    heap.dec_ref(inner);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ReleaseNested)->Arg(100'000);

// One collection over `n` dropped two-element cycles.
void BM_CollectCycles(benchmark::State& state) {
  const auto n = state.range(0);
  Heap heap;
  for (auto _ : state) {
    state.PauseTiming();
    for (int64_t i = 0; i < n; ++i) {
      HeapId a = *heap.alloc(ListData{});
      ListData lb;
      lb.items.push_back(Value::ref(a));
      lb.holds_refs = true;
      HeapId b = *heap.alloc(std::move(lb));
      heap.inc_ref(b);
      auto& la = std::get<ListData>(heap.get_mut(a));
      la.items.push_back(Value::ref(b));
      la.holds_refs = true;
      heap.dec_ref(b);
    }
    state.ResumeTiming();
    heap.collect_cycles();
  }
  state.SetItemsProcessed(state.iterations() * n * 2);
}
BENCHMARK(BM_CollectCycles)->Arg(10'000);

}  // namespace
}  // namespace qor::interp
