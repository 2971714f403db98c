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
    for (const Run& run : runs) {
      // A repeated benchmark counts by the mean of its repetitions, under its plain name.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
      times_[withoutRepeats(run.run_name.str())] = run.GetAdjustedRealTime();
    }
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
  static std::string withoutRepeats(std::string name) {
    const size_t at = name.find("/repeats:");
    if (at != std::string::npos) name.erase(at, name.find('/', at + 1) == std::string::npos
                                                     ? std::string::npos
                                                     : name.find('/', at + 1) - at);
    return name;
  }
  std::map<std::string, double> times_;
};

// The main of a benchmark program that reports those ratios.
// With `interleaved`, the repetitions of benchmarks registered with repetitions run interleaved
// with the others' in a random order (unless the command line says otherwise), so that a
// slow-disk minute moves a disk-bound case and its baseline alike.
inline int runWithBaselineRatios(int argc, char** argv, bool interleaved = false) {
  std::vector<char*> arguments(argv, argv + argc);
  static char interleaving[] = "--benchmark_enable_random_interleaving=true";
  bool given = false;
  for (int i = 1; i < argc; ++i) given = given || std::string(argv[i]).rfind("--benchmark_enable_random_interleaving", 0) == 0;
  if (interleaved && !given) arguments.insert(arguments.begin() + 1, interleaving);
  argc = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  argv = arguments.data();
  benchmark::Initialize(&argc, argv);
  BaselineRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace hvx::bench
