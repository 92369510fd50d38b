// Side-by-side comparisons for the benchmarks: each registered pair prints
//   NAME: ratio R (ours A, reference B)
// where R is our time divided by the reference's for the same work, both
// measured in the same run.
#pragma once

#include <string>

namespace kestrilo::bench {

// Compares the benchmark named `ours` with the one named `reference` (names
// as Google Benchmark reports them, arguments included).
void AddComparison(std::string name, std::string ours, std::string reference);

// Compares two sizes in bytes measured outside any benchmark's timing (what
// a release downloads, say); printed like the others, with the sizes for
// times.
void AddSizeComparison(std::string name, double ours_bytes, double reference_bytes);

// Runs the benchmarks and prints the comparison lines after them.
int Main(int argc, char** argv);

}  // namespace kestrilo::bench

#define KESTRILO_BENCH_MAIN() \
  int main(int argc, char** argv) { return kestrilo::bench::Main(argc, argv); }
