#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace hvx::bench {

// Prints as usual, then each measurement's ratio (real time) to its "_Baseline" twin: the one
// with the same arguments when there is one ("Wrap/1024" to "Wrap_Baseline/1024"), else the
// first of that name.
class BaselineRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, time] : times_) {
      const std::string base = name.substr(0, name.find('/'));
      if (base.size() >= 9 && base.compare(base.size() - 9, 9, "_Baseline") == 0) continue;
      auto twin = times_.find(base + "_Baseline" + name.substr(base.size()));
      if (twin != times_.end() && twin->second > 0) {
        std::printf("%-28s %.2fx %s\n", name.c_str(), time / twin->second, twin->first.c_str());
        continue;
      }
      for (const auto& [other, baseline] : times_) {
        if (other.rfind(base + "_Baseline", 0) != 0 || baseline <= 0) continue;
        std::printf("%-28s %.2fx %s\n", name.c_str(), time / baseline, other.c_str());
        break;
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

// The main of a benchmark program that reports those ratios.
inline int runWithBaselineRatios(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  BaselineRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace hvx::bench
