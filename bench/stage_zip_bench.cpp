// Staging an Electron-like release archive (about 2,000 files, 87 MB
// unpacked; bench/make_electron_zip.py makes it) against the floors of the
// same work: a minimal libzip extractor and `unzip -q`.
//
// StageZip makes the unpacked tree durable before it renames it into place
// (one syncfs of the file system, then the rename and a flush of the versions
// directory). The synced floors do the same durability work after their
// extraction: syncfs, rename, directory fsync. The unsynced pairs compare the
// extraction alone (extractZipSafe, which flushes nothing). The minimal
// extractor makes each directory once, writes through 256 KiB buffers like
// ours and opens the archive without libzip's consistency checks; it checks
// nothing about names or links. Removing the result between iterations is not
// timed. Rounds of ours and the floors alternate so that drift in the disk's
// speed (other work on the machine) hits both alike.
//
// The archive is cached as $TMPDIR/kestrilo-bench/electron-v1.zip, or taken
// from $KESTRILO_BENCH_ZIP.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "floors.h"
#include "ratio.h"
#include "worker/stage_zip.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kestrilo::Error;
using kestrilo::Result;

constexpr const char* kVersion = "1.0.0";

struct Scratch {
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "stage-zip-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string dir;
};

using kestrilo::bench::MinimalExtract;
using kestrilo::bench::SyncRenameFlush;

bool Unzip(const std::string& zip_path, const std::string& dest) {
  std::vector<std::string> args = {"unzip", "-q", "-o", zip_path, "-d", dest};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "unzip", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- benchmarks

template <typename Work>
void Loop(benchmark::State& state, Work work) {
  const std::string zip = kestrilo::bench::ElectronArchivePath();
  if (zip.empty()) {
    state.SkipWithError("no archive");
    return;
  }
  Scratch scratch;
  const std::string versions = scratch.dir + "/versions";
  fs::create_directories(versions);
  for (auto _ : state) {
    if (!work(zip, scratch.dir, versions)) {
      state.SkipWithError("extraction failed");
      break;
    }
    state.PauseTiming();
    fs::remove_all(versions);
    fs::create_directories(versions);
    state.ResumeTiming();
  }
}

void BM_StageZip(benchmark::State& state) {
  Loop(state, [](const std::string& zip, const std::string& root, const std::string&) {
    Result<std::string> dir = kestrilo::worker::StageZip(root, kVersion, zip);
    return dir.has_value();
  });
}

void BM_MinimalExtractSynced(benchmark::State& state) {
  Loop(state, [](const std::string& zip, const std::string&, const std::string& versions) {
    const std::string staging = versions + "/" + kVersion + ".staging";
    return MinimalExtract(zip, staging) && SyncRenameFlush(staging, versions + "/" + kVersion, versions);
  });
}

void BM_UnzipSynced(benchmark::State& state) {
  Loop(state, [](const std::string& zip, const std::string&, const std::string& versions) {
    const std::string staging = versions + "/" + kVersion + ".staging";
    return Unzip(zip, staging) && SyncRenameFlush(staging, versions + "/" + kVersion, versions);
  });
}

void BM_ExtractZipSafe(benchmark::State& state) {
  Loop(state, [](const std::string& zip, const std::string&, const std::string& versions) {
    Error err = kestrilo::worker::extractZipSafe(zip, versions + "/" + kVersion);
    return !err;
  });
}

void BM_MinimalExtract(benchmark::State& state) {
  Loop(state, [](const std::string& zip, const std::string&, const std::string& versions) {
    return MinimalExtract(zip, versions + "/" + kVersion);
  });
}

void BM_Unzip(benchmark::State& state) {
  Loop(state, [](const std::string& zip, const std::string&, const std::string& versions) {
    return Unzip(zip, versions + "/" + kVersion);
  });
}

int Register() {
  constexpr int kRounds = 4;
  const std::pair<const char*, void (*)(benchmark::State&)> benches[] = {
      {"BM_StageZip", BM_StageZip},
      {"BM_MinimalExtractSynced", BM_MinimalExtractSynced},
      {"BM_UnzipSynced", BM_UnzipSynced},
      {"BM_ExtractZipSafe", BM_ExtractZipSafe},
      {"BM_MinimalExtract", BM_MinimalExtract},
      {"BM_Unzip", BM_Unzip},
  };
  for (int round = 0; round < kRounds; ++round) {
    for (auto [name, fn] : benches) {
      benchmark::RegisterBenchmark(name, fn)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    }
  }
  auto id = [](const char* name) { return std::string(name) + "/iterations:3/real_time"; };
  kestrilo::bench::AddComparison("StageZip vs minimal libzip extractor, same durability", id("BM_StageZip"),
                                 id("BM_MinimalExtractSynced"));
  kestrilo::bench::AddComparison("StageZip vs unzip -q, same durability", id("BM_StageZip"), id("BM_UnzipSynced"));
  kestrilo::bench::AddComparison("extractZipSafe vs minimal libzip extractor, no flush", id("BM_ExtractZipSafe"),
                                 id("BM_MinimalExtract"));
  kestrilo::bench::AddComparison("extractZipSafe vs unzip -q, no flush", id("BM_ExtractZipSafe"), id("BM_Unzip"));
  kestrilo::bench::AddComparison("minimal libzip extractor vs unzip -q, no flush", id("BM_MinimalExtract"),
                                 id("BM_Unzip"));
  return 0;
}

[[maybe_unused]] const int registered = Register();

}  // namespace

KESTRILO_BENCH_MAIN()
