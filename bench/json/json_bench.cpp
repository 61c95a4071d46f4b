// json.loads and json.dumps of one 1 MB document (objects, arrays, escaped and non-ASCII
// strings, ints and floats), the calls alone: the interpreter's reader and writer on the run's
// heap, against python3's json on the same document in the same benchmark run. Each benchmark
// reports the python3 time of one call ("python3_ms", best of seven, measured inside python3)
// and the ratio of the interpreter's mean time to it ("ratio": below 1 is faster than python3).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/modules/json/dump.hpp"
#include "qor/interpreter/modules/json/load.hpp"
#include "qor/interpreter/modules/json/string_cache.hpp"

namespace {

using namespace qor::interp;

// About 1 MB of records.
const std::string& document() {
  static const std::string doc = [] {
    std::string d = "[";
    for (int i = 0; d.size() < (1u << 20); ++i) {
      if (i > 0) d += ", ";
      d += fmt::format(
          R"({{"id": {}, "name": "user_{}", "email": "user{}@example.org", "active": {}, )"
          R"("score": {}, "ratio": {}, "tags": ["alpha", "b\"eta", "gamma\\delta", "\u00e9t\u00e9"], )"
          R"("note": "line one\nline two\ttabbed \u2014 caf\u00e9 \ud83d\ude00", )"
          R"("history": [{}, {}, {}, -{}], "profile": {{"city": "Z\u00fcrich", "zip": "80{:03}", )"
          R"("weights": [0.5, 1.25, {}e-3], "empty": {{}}, "none": null}}}})",
          i, i, i, i % 3 == 0 ? "true" : "false", i * 7, i * 0.37 + 0.01, i, i * 2, i * 3, i * 5,
          i % 1000, i);
    }
    d += "]";
    return d;
  }();
  return doc;
}

// Milliseconds of one call under python3: `setup` builds the input, `call` is timed alone.
double python_ms(const char* setup, const char* call) {
  char path[] = "/tmp/qor_json_bench_XXXXXX";
  int fd = mkstemp(path);
  {
    std::ofstream f(path);
    f << document();
  }
  close(fd);
  std::string cmd = fmt::format(
      "/usr/bin/python3 -c \"import sys,time,json\ndoc=open(sys.argv[1],encoding='utf-8').read()"
      "\n{}\nbest=1e9\nfor _ in range(7):\n t=time.perf_counter()\n {}\n "
      "best=min(best,time.perf_counter()-t)\nprint(best*1000)\" {}",
      setup, call, path);
  FILE* p = popen(cmd.c_str(), "r");
  double ms = 0;
  if (std::fscanf(p, "%lf", &ms) != 1) ms = 0;
  pclose(p);
  std::remove(path);
  return ms;
}

void report(benchmark::State& state, double total_ms, int64_t runs, double py) {
  state.counters["python3_ms"] = py;
  state.counters["ratio"] = py > 0 && runs > 0 ? (total_ms / static_cast<double>(runs)) / py : 0;
  state.counters["doc_bytes"] = static_cast<double>(document().size());
}

void BM_JsonLoads(benchmark::State& state) {
  Interns interns;
  Heap heap;
  double total_ms = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    // A fresh string cache each time, as each python3 call starts without one.
    std::unique_ptr<JsonStringCache> cache;
    auto t0 = std::chrono::steady_clock::now();
    auto v = json_parse_document(document(), JsonSource::Str, cache, heap, interns);
    total_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ++runs;
    if (!v) {
      state.SkipWithError("loads failed");
      return;
    }
    heap.release(*v);
    json_string_cache_release(heap, cache);
  }
  report(state, total_ms, runs, python_ms("", "json.loads(doc)"));
}

void BM_JsonDumps(benchmark::State& state) {
  Interns interns;
  Heap heap;
  std::unique_ptr<JsonStringCache> cache;
  auto v = json_parse_document(document(), JsonSource::Str, cache, heap, interns);
  if (!v) {
    state.SkipWithError("loads failed");
    return;
  }
  JsonEncoderOptions options;
  double total_ms = 0;
  int64_t runs = 0;
  std::size_t size = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto text = json_encode(options, *v, heap, interns);
    total_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ++runs;
    if (!text) {
      state.SkipWithError("dumps failed");
      return;
    }
    size = text->size();
  }
  heap.release(*v);
  json_string_cache_release(heap, cache);
  report(state, total_ms, runs, python_ms("obj=json.loads(doc)", "json.dumps(obj)"));
  state.counters["out_bytes"] = static_cast<double>(size);
}

BENCHMARK(BM_JsonLoads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonDumps)->Unit(benchmark::kMillisecond);

}  // namespace
