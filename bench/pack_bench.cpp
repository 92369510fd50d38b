// Packing an Electron-like version directory (about 2,000 files, 87 MB;
// bench/make_electron_zip.py --tree makes it) with `kestrilo-release pack`
// against `zip -q -r -y -X -6` of the same tree: the same deflate level,
// links stored as links, no extra attributes. Both run as processes, so each
// is timed whole, process start included.
//
// kestrilo-release does more than zip: it also digests the archive, flushes
// it to stable storage and writes the manifest; all of that is timed.
// Removing the output between iterations is not, nor is one read of the
// whole tree before the first run. Rounds of both alternate so that drift in
// the machine's speed hits both alike.
//
// The tree is cached as $TMPDIR/kestrilo-bench/electron-v1-tree, or taken
// from $KESTRILO_BENCH_TREE.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "floors.h"
#include "ratio.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs `args` (args[0] looked up in PATH unless it holds a "/") in `dir`,
// its output to /dev/null; true when it exits with status 0.
bool runIn(const std::string& dir, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

template <typename Work>
void Loop(benchmark::State& state, Work work) {
  const std::string tree = kestrilo::bench::ElectronTreePath();
  if (tree.empty()) {
    state.SkipWithError("no tree");
    return;
  }
  // The first timed run would otherwise read the tree from the disk and
  // the others from the page cache.
  static const bool warm = [&] {
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(tree)) {
      if (e.is_regular_file() && !e.is_symlink()) std::ifstream(e.path(), std::ios::binary).ignore(INT64_MAX);
    }
    return true;
  }();
  (void)warm;
  kestrilo::bench::TempDir scratch("pack-bench");
  const std::string out = scratch.path() + "/out";
  for (auto _ : state) {
    if (!work(tree, out)) {
      state.SkipWithError("packing failed");
      break;
    }
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
}

void BM_Pack(benchmark::State& state) {
  const std::string bin = kestrilo::bench::BuildDir() + "/kestrilo-release";
  Loop(state, [&](const std::string& tree, const std::string& out) {
    return runIn(tree, {bin, "pack", "--version", "1.0.0", "--channel", "stable", "--platform", "darwin-arm64",
                        "--url-base", "https://downloads.example.test/desktop/mac", ".", out});
  });
}

void BM_ZipRYX(benchmark::State& state) {
  Loop(state, [](const std::string& tree, const std::string& out) {
    fs::create_directories(out);
    return runIn(tree, {"zip", "-q", "-r", "-y", "-X", "-6", out + "/release.zip", "."});
  });
}

int Register() {
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    const std::pair<const char*, void (*)(benchmark::State&)> benches[] = {{"BM_Pack", BM_Pack},
                                                                           {"BM_ZipRYX", BM_ZipRYX}};
    for (auto [name, fn] : benches) {
      benchmark::RegisterBenchmark(name, fn)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);
    }
  }
  auto id = [](const char* name) { return std::string(name) + "/iterations:2/real_time"; };
  kestrilo::bench::AddComparison("Pack vs zip -r -y -X -6", id("BM_Pack"), id("BM_ZipRYX"));
  return 0;
}

[[maybe_unused]] const int registered = Register();

}  // namespace

KESTRILO_BENCH_MAIN()
