// The JSON codec on a pointer-sized record and one log line, each against
// the same work done with plain nlohmann/json.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "logging/logger.h"
#include "ratio.h"

namespace {

using namespace kestrilo;

// Eight text members, as in the current pointer.
struct PointerSized {
  // Two parallel sets of four: each version member has a path member, and Sample fills all eight
  // by position.
  std::string CurrentVersion, CurrentPath, PreviousVersion, PreviousPath, LastKnownGoodVersion, LastKnownGoodPath,
      PendingVersion, PendingPath;
  // Binds each JSON key to a member pointer. The keys must match those in ToNlohmann and in the
  // nlohmann decoder, or the two sides of a comparison stop doing the same work.
  static auto JsonFields() {
    return std::make_tuple(json::Field("currentVersion", &PointerSized::CurrentVersion),
                           json::Field("currentPath", &PointerSized::CurrentPath),
                           json::Field("previousVersion", &PointerSized::PreviousVersion),
                           json::Field("previousPath", &PointerSized::PreviousPath),
                           json::Field("lastKnownGoodVersion", &PointerSized::LastKnownGoodVersion),
                           json::Field("lastKnownGoodPath", &PointerSized::LastKnownGoodPath),
                           json::Field("pendingVersion", &PointerSized::PendingVersion),
                           json::Field("pendingPath", &PointerSized::PendingPath));
  }
};

PointerSized Sample() {
  const std::string root = "/Users/ann/Library/Application Support/Kestrilo/App/versions/";
  // The values go in by declaration order, so reordering the members would silently misplace them:
  // the seventh value, 1.5.0, lands in PendingVersion and the eighth, its path, in PendingPath.
  return {"1.4.2", root + "1.4.2", "1.4.1", root + "1.4.1", "1.4.1", root + "1.4.1", "1.5.0", root + "1.5.0"};
}

// ordered_json keeps keys in insertion order, where plain nlohmann::json would sort them and put
// currentPath before currentVersion. The assignments therefore follow the order of JsonFields.
nlohmann::ordered_json ToNlohmann(const PointerSized& p) {
  nlohmann::ordered_json j;
  j["currentVersion"] = p.CurrentVersion;
  j["currentPath"] = p.CurrentPath;
  j["previousVersion"] = p.PreviousVersion;
  j["previousPath"] = p.PreviousPath;
  j["lastKnownGoodVersion"] = p.LastKnownGoodVersion;
  j["lastKnownGoodPath"] = p.LastKnownGoodPath;
  j["pendingVersion"] = p.PendingVersion;
  j["pendingPath"] = p.PendingPath;
  return j;
}

void BM_EncodePointer_Ours(benchmark::State& state) {
  PointerSized p = Sample();
  for (auto _ : state) benchmark::DoNotOptimize(json::EncodeIndented(p));
}
void BM_EncodePointer_Nlohmann(benchmark::State& state) {
  PointerSized p = Sample();
  // The conversion is inside the timed expression, so this side pays for building the tree as well
  // as for printing it with an indent of two.
  for (auto _ : state) benchmark::DoNotOptimize(ToNlohmann(p).dump(2));
}

void BM_DecodePointer_Ours(benchmark::State& state) {
  std::string text = json::EncodeIndented(Sample());
  for (auto _ : state) {
    auto p = json::Decode<PointerSized>(text);
    benchmark::DoNotOptimize(p);
  }
}
void BM_DecodePointer_Nlohmann(benchmark::State& state) {
  // The input comes from json::EncodeIndented here too, so both decoders read the same bytes, and
  // making them is not timed.
  std::string text = json::EncodeIndented(Sample());
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    PointerSized p;
    // at() throws when a key is absent, so a key renamed in JsonFields must be renamed here as
    // well.
    p.CurrentVersion = j.at("currentVersion").get<std::string>();
    p.CurrentPath = j.at("currentPath").get<std::string>();
    p.PreviousVersion = j.at("previousVersion").get<std::string>();
    p.PreviousPath = j.at("previousPath").get<std::string>();
    p.LastKnownGoodVersion = j.at("lastKnownGoodVersion").get<std::string>();
    p.LastKnownGoodPath = j.at("lastKnownGoodPath").get<std::string>();
    p.PendingVersion = j.at("pendingVersion").get<std::string>();
    p.PendingPath = j.at("pendingPath").get<std::string>();
    benchmark::DoNotOptimize(p);
  }
}

void BM_LogLine_Ours(benchmark::State& state) {
  // Opened once before the loop, which keeps the cost of open out of the time per line.
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  logging::Logger logger(std::make_shared<logging::FdSink>(fd));
  for (auto _ : state) {
    logger.Warn("background update check failed", {{"error", "fetch manifest: context deadline exceeded"}});
  }
  close(fd);
}
void BM_LogLine_Nlohmann(benchmark::State& state) {
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {
    // nlohmann reads a braced list of pairs that start with a string as an object, so context
    // becomes a nested object with the single member error.
    nlohmann::json line = {{"context", {{"error", "fetch manifest: context deadline exceeded"}}},
                           {"level", "warn"},
                           {"message", "background update check failed"},
                           {"ts", Time::Now().FormatSeconds()}};
    std::string text = line.dump() + "\n";
    benchmark::DoNotOptimize(write(fd, text.data(), text.size()));
  }
  close(fd);
}

BENCHMARK(BM_EncodePointer_Ours);
BENCHMARK(BM_EncodePointer_Nlohmann);
BENCHMARK(BM_DecodePointer_Ours);
BENCHMARK(BM_DecodePointer_Nlohmann);
BENCHMARK(BM_LogLine_Ours);
BENCHMARK(BM_LogLine_Nlohmann);

// The initialiser runs before main, so the comparisons are in place when the benchmarks start.
// Each call names our benchmark first and the reference second; the strings must equal the
// function names given to BENCHMARK.
[[maybe_unused]] const bool registered = [] {
  kestrilo::bench::AddComparison("encode pointer record", "BM_EncodePointer_Ours", "BM_EncodePointer_Nlohmann");
  kestrilo::bench::AddComparison("decode pointer record", "BM_DecodePointer_Ours", "BM_DecodePointer_Nlohmann");
  kestrilo::bench::AddComparison("log line", "BM_LogLine_Ours", "BM_LogLine_Nlohmann");
  return true;
}();

}  // namespace

KESTRILO_BENCH_MAIN()
