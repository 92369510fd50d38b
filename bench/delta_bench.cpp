// Deltas on an Electron-like release (about 2,000 files, 87 MB; the trees of
// bench/make_electron_zip.py): version 1.1.0 changes about 3 MB of the app's
// JavaScript, adds one small file and removes one. Held side by side, in one
// run:
//   - the bytes an install of 1.0.0 downloads: the delta from 1.0.0 against
//     the full archive of 1.1.0 (goal: at most 0.1);
//   - staging 1.1.0 from the delta and 1.0.0's installed tree (StageDelta)
//     against staging it from its full archive (StageZip), both to the same
//     durability: the tree flushed, renamed into place, the versions
//     directory flushed (goal: at most 1.0);
//   - packing the delta against packing the archive, both in this process
//     with the packer's own code (goal: at most 2.0). The delta's packing
//     reads both trees and writes, flushes and digests the delta, as a pack
//     with --delta-from does for each delta beside the archive; the
//     archive's packing is a whole Pack without deltas.
// Both trees are read once before the first timed run, and removing the
// results between iterations is not timed. Rounds alternate so that drift in
// the machine's speed hits both sides alike.
//
// `delta_bench --apply DELTA BASE STAGING` only applies DELTA to BASE into
// STAGING, for bench/delta_links_rss.sh to measure from outside.
//
// The trees are cached as $TMPDIR/kestrilo-bench/electron-v1-tree and
// electron-v2-tree, or taken from $KESTRILO_BENCH_TREE and
// $KESTRILO_BENCH_UPDATE_TREE.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "floors.h"
#include "ratio.h"
#include "tools/release/archive.h"
#include "tools/release/delta.h"
#include "tools/release/release.h"
#include "tools/release/tree.h"
#include "worker/delta.h"
#include "worker/stage_zip.h"

namespace {

namespace fs = std::filesystem;
using kestrilo::Result;

// What every benchmark here starts from, made once: 1.0.0's tree where a
// delta names it (versions/1.0.0, a link to the cached tree), and 1.1.0
// packed with a delta from it.
struct Release {
  std::string scratch;
  std::string oldTree;  // versions/1.0.0
  std::string newTree;
  std::string archive;
  std::string delta;
  bool ok = false;
};

void warm(const std::string& tree) {
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(tree)) {
    if (e.is_regular_file() && !e.is_symlink()) std::ifstream(e.path(), std::ios::binary).ignore(INT64_MAX);
  }
}

kestrilo::release::PackOptions packOptions(const Release& r, const std::string& out) {
  kestrilo::release::PackOptions o;
  o.Version = "1.1.0";
  o.Channel = "stable";
  o.Platform = "darwin-arm64";
  o.URLBase = "https://downloads.example.test/desktop/mac";
  o.Dir = r.newTree;
  o.Out = out;
  return o;
}

const Release& TheRelease() {
  static kestrilo::bench::TempDir scratch("delta-bench");
  static const Release release = [] {
    Release r;
    r.scratch = scratch.path();
    const std::string oldTree = kestrilo::bench::ElectronTreePath();
    r.newTree = kestrilo::bench::ElectronUpdateTreePath();
    if (oldTree.empty() || r.newTree.empty()) return r;
    fs::create_directories(r.scratch + "/versions");
    r.oldTree = r.scratch + "/versions/1.0.0";
    fs::create_directory_symlink(oldTree, r.oldTree);
    warm(oldTree);
    warm(r.newTree);
    kestrilo::release::PackOptions o = packOptions(r, r.scratch + "/published");
    o.DeltaFrom = {r.oldTree};
    Result<kestrilo::release::Packed> packed = kestrilo::release::Pack(o);
    if (!packed) {
      std::fprintf(stderr, "pack: %s\n", packed.error().text().c_str());
      return r;
    }
    r.archive = packed->ArchivePath;
    r.delta = packed->DeltaPaths[0];
    kestrilo::bench::AddSizeComparison("delta bytes vs full archive bytes", static_cast<double>(fs::file_size(r.delta)),
                                       static_cast<double>(fs::file_size(r.archive)));
    r.ok = true;
    return r;
  }();
  return release;
}

template <typename Work>
void Loop(benchmark::State& state, Work work) {
  const Release& r = TheRelease();
  if (!r.ok) {
    state.SkipWithError("no release");
    return;
  }
  const std::string dir = r.scratch + "/run";
  fs::create_directories(dir);
  for (auto _ : state) {
    if (!work(r, dir)) {
      state.SkipWithError("the work failed");
      break;
    }
    state.PauseTiming();
    fs::remove_all(dir);
    fs::create_directories(dir);
    state.ResumeTiming();
  }
}

void BM_StageDelta(benchmark::State& state) {
  Loop(state, [](const Release& r, const std::string& root) {
    Result<std::string> dir = kestrilo::worker::StageDelta(root, "1.1.0", r.delta, r.oldTree);
    if (!dir) std::fprintf(stderr, "StageDelta: %s\n", dir.error().text().c_str());
    return dir.has_value();
  });
}

void BM_StageArchive(benchmark::State& state) {
  Loop(state, [](const Release& r, const std::string& root) {
    return kestrilo::worker::StageZip(root, "1.1.0", r.archive).has_value();
  });
}

void BM_PackDelta(benchmark::State& state) {
  Loop(state, [](const Release& r, const std::string& dir) {
    Result<std::vector<kestrilo::release::Entry>> entries = kestrilo::release::ReadVersionDir(r.newTree);
    if (!entries) return false;
    Result<kestrilo::release::DeltaBase> base = kestrilo::release::DeltaBase::Open(r.oldTree, "darwin-arm64");
    if (!base) return false;
    const std::string path = dir + "/" + kestrilo::release::DeltaFileName("1.1.0", "1.0.0", "darwin-arm64");
    close(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (kestrilo::release::WriteDelta(*base, *entries, path)) return false;
    return kestrilo::release::FinishArchive(path).has_value();
  });
}

void BM_PackArchive(benchmark::State& state) {
  Loop(state, [](const Release& r, const std::string& dir) {
    return kestrilo::release::Pack(packOptions(r, dir + "/out")).has_value();
  });
}

int Register() {
  constexpr int kRounds = 3;
  const std::pair<const char*, void (*)(benchmark::State&)> benches[] = {
      {"BM_StageDelta", BM_StageDelta},
      {"BM_StageArchive", BM_StageArchive},
      {"BM_PackDelta", BM_PackDelta},
      {"BM_PackArchive", BM_PackArchive},
  };
  for (int round = 0; round < kRounds; ++round) {
    for (auto [name, fn] : benches) {
      benchmark::RegisterBenchmark(name, fn)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);
    }
  }
  auto id = [](const char* name) { return std::string(name) + "/iterations:2/real_time"; };
  kestrilo::bench::AddComparison("StageDelta vs StageZip of the full archive, same durability", id("BM_StageDelta"),
                                 id("BM_StageArchive"));
  kestrilo::bench::AddComparison("packing the delta vs packing the archive", id("BM_PackDelta"), id("BM_PackArchive"));
  return 0;
}

[[maybe_unused]] const int registered = Register();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--apply") {
    const kestrilo::Error err = kestrilo::worker::ApplyDelta(argv[2], argv[3], argv[4]);
    if (err) std::fprintf(stderr, "delta_bench: %s\n", err.text().c_str());
    return err ? 1 : 0;
  }
  return kestrilo::bench::Main(argc, argv);
}
