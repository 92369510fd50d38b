/*
 * Collects timings while Google Benchmark runs, then prints one ratio line for each registered
 * pair whose two sides both have results. Pairs are stored by benchmark name and looked up in the
 * collector's map only after the run, so they can be registered before the benchmarks exist. Size
 * pairs skip the collector and carry their own numbers.
 */
#include "ratio.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <vector>

namespace kestrilo::bench {

namespace {

struct Comparison {
  std::string name, ours, reference;
};

// A function-local static is built on first use, so static initializers in other source files can
// add pairs whatever the initialization order.
std::vector<Comparison>& Comparisons() {
  static std::vector<Comparison> list;
  return list;
}

struct SizeComparison {
  std::string name;
  double ours, reference;
};

std::vector<SizeComparison>& SizeComparisons() {
  static std::vector<SizeComparison> list;
  return list;
}

// Keeps the mean real time per iteration of every run while printing as usual.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregate rows such as mean or median would count the same repetitions twice.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto& t = times[run.benchmark_name()];
      // Adjusted time is per iteration in the run's own unit; dividing by units per second gives
      // seconds. For 2.5 ms: 2.5 / 1e3 * 1e9 = 2,500,000 ns. Rounds registered under one name add
      // up here.
      t.first += run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
      t.second += 1;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Nanoseconds per iteration, summed over repetitions, and the count.
  std::map<std::string, std::pair<double, int>> times;
};

// The unit is picked before rounding, so 999.96 prints as "1000.0 ns".
std::string Human(double ns) {
  char buf[64];
  if (ns >= 1e9) {
    std::snprintf(buf, sizeof buf, "%.3f s", ns / 1e9);
  } else if (ns >= 1e6) {
    std::snprintf(buf, sizeof buf, "%.3f ms", ns / 1e6);
  } else if (ns >= 1e3) {
    std::snprintf(buf, sizeof buf, "%.3f us", ns / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f ns", ns);
  }
  return buf;
}

std::string HumanBytes(double b) {
  char buf[64];
  if (b >= 1e6) {
    std::snprintf(buf, sizeof buf, "%.3f MB", b / 1e6);
  } else if (b >= 1e3) {
    std::snprintf(buf, sizeof buf, "%.3f kB", b / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f B", b);
  }
  return buf;
}

}  // namespace

void AddSizeComparison(std::string name, double ours_bytes, double reference_bytes) {
  SizeComparisons().push_back({std::move(name), ours_bytes, reference_bytes});
}

void AddComparison(std::string name, std::string ours, std::string reference) {
  Comparisons().push_back({std::move(name), std::move(ours), std::move(reference)});
}

int Main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  for (const Comparison& c : Comparisons()) {
    auto a = collector.times.find(c.ours);
    auto b = collector.times.find(c.reference);
    // A side that was filtered out, failed or is misspelled has no entry, and the pair is dropped
    // without a message.
    if (a == collector.times.end() || b == collector.times.end()) continue;
    // Each run weighs the same whatever its iteration count: runs of 2 ms and 4 ms give 3 ms.
    double ours = a->second.first / a->second.second;
    double ref = b->second.first / b->second.second;
    std::printf("%s: ratio %.3f (ours %s, reference %s)\n", c.name.c_str(), ours / ref, Human(ours).c_str(),
                Human(ref).c_str());
  }
  for (const SizeComparison& c : SizeComparisons()) {
    if (c.reference <= 0) continue;
    std::printf("%s: ratio %.3f (ours %s, reference %s)\n", c.name.c_str(), c.ours / c.reference,
                HumanBytes(c.ours).c_str(), HumanBytes(c.reference).c_str());
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace kestrilo::bench
