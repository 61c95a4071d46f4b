// The benchmark program's entry: runs the selected benchmarks as usual, then prints the
// "cpu_ratio" of every program shape (the rows named BM_Shape...) and their geometric mean, the
// one figure that says how far the machine is from python3 on everyday code.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

class ShapeSummary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      std::string name = run.benchmark_name();
      if (name.rfind("BM_Shape", 0) != 0 || run.aggregate_name.size() > 0) continue;
      auto ratio = run.counters.find("cpu_ratio");
      if (ratio == run.counters.end() || ratio->second.value <= 0) continue;
      ratios_.emplace_back(name.substr(8), ratio->second.value);
    }
  }

  void print_summary() const {
    if (ratios_.empty()) return;
    double log_sum = 0;
    std::printf("\nshape                  cpu_ratio (machine / python3)\n");
    for (const auto& [name, ratio] : ratios_) {
      std::printf("%-22s %6.2f\n", name.c_str(), ratio);
      log_sum += std::log(ratio);
    }
    std::printf("%-22s %6.2f\n", "geometric mean",
                std::exp(log_sum / static_cast<double>(ratios_.size())));
  }

 private:
  std::vector<std::pair<std::string, double>> ratios_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ShapeSummary reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return 0;
}
