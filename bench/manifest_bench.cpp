// The version order against the least a three-number compare can do: sscanf
// of "%lld.%lld.%lld" on both sides and a tuple comparison, on the same pairs.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "manifest/manifest.h"
#include "ratio.h"

namespace {

// Plain three-number versions as releases are usually numbered, so that the
// reference handles them correctly too.
const std::vector<std::pair<std::string, std::string>>& TypicalPairs() {
  static const std::vector<std::pair<std::string, std::string>> pairs = {
      {"1.2.3", "1.2.4"},   {"1.10.0", "1.9.9"},  {"2.0.0", "2.0.0"},   {"0.31.7", "0.31.12"},
      {"12.4.1", "12.4.1"}, {"3.0.0", "2.99.99"}, {"1.27.0", "1.26.3"}, {"2024.5.17", "2024.5.2"},
  };
  return pairs;
}

int sscanfCompare(const std::string& a, const std::string& b) {
  long long x[3] = {0, 0, 0};
  long long y[3] = {0, 0, 0};
  std::sscanf(a.c_str(), "%lld.%lld.%lld", &x[0], &x[1], &x[2]);
  std::sscanf(b.c_str(), "%lld.%lld.%lld", &y[0], &y[1], &y[2]);
  auto p = std::tie(x[0], x[1], x[2]);
  auto q = std::tie(y[0], y[1], y[2]);
  return p < q ? -1 : q < p ? 1 : 0;
}

void BM_CompareVersions(benchmark::State& state) {
  const auto& pairs = TypicalPairs();
  for (auto _ : state) {
    for (const auto& [a, b] : pairs) benchmark::DoNotOptimize(kestrilo::manifest::compareVersions(a, b));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pairs.size()));
}
BENCHMARK(BM_CompareVersions);

void BM_SscanfCompare(benchmark::State& state) {
  const auto& pairs = TypicalPairs();
  for (auto _ : state) {
    for (const auto& [a, b] : pairs) benchmark::DoNotOptimize(sscanfCompare(a, b));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pairs.size()));
}
BENCHMARK(BM_SscanfCompare);

// Versions with markers and pre-release fields, which the reference cannot
// order; shown for scale only.
void BM_CompareVersionsPrerelease(benchmark::State& state) {
  static const std::vector<std::pair<std::string, std::string>> pairs = {
      {"v1.2.3-rc.1", "1.2.3"},
      {" 1.2.3-beta ", "v1.2.3"},
      {"1.2.3+5", "1.2.3+12"},
      {"v2.0.0-alpha.10", "2.0.0-alpha.9"},
  };
  for (auto _ : state) {
    for (const auto& [a, b] : pairs) benchmark::DoNotOptimize(kestrilo::manifest::compareVersions(a, b));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pairs.size()));
}
BENCHMARK(BM_CompareVersionsPrerelease);

const bool kRegistered = [] {
  kestrilo::bench::AddComparison("compareVersions", "BM_CompareVersions", "BM_SscanfCompare");
  return true;
}();

}  // namespace

KESTRILO_BENCH_MAIN()
