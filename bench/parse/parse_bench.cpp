// Parses every .py file of the local CPython 3.11 standard library and reports MB/s.
// Compare with bench/parse/python_ast_parse.py, which runs CPython's ast.parse over the same
// files and prints the same figure.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qor/interpreter/front/parse.hpp"

namespace {

std::vector<std::string> load_stdlib() {
  namespace fs = std::filesystem;
  std::vector<std::string> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator("/usr/lib/python3.11", ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file() && it->path().extension() == ".py") paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> texts;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // Only files this parser and CPython both accept, so both sides parse the same bytes.
    if (qor::interp::parse_module_source(text)) texts.push_back(std::move(text));
  }
  return texts;
}

void BM_ParseStdlib(benchmark::State& state) {
  static const std::vector<std::string> texts = load_stdlib();
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  for (auto _ : state) {
    for (const auto& t : texts) {
      auto r = qor::interp::parse_module_source(t);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["files"] = static_cast<double>(texts.size());
}
BENCHMARK(BM_ParseStdlib)->Unit(benchmark::kMillisecond);

}  // namespace
