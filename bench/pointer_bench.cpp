// The pointer file against the floors of the same work done by hand.
//
// A pointer write is two replaces: the backup (not flushed) and the main file
// (flushed before its rename, its directory after). The floors are one atomic
// replace of the same bytes (temporary file, write, fsync, close, rename), and
// the same followed by the directory's flush: the least a write that must
// survive a power cut can do.
// Rounds of ours and the floors alternate so that drift in the disk's speed
// (other work on the machine) hits both alike.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ratio.h"
#include "update/pointer.h"
#include "update/pointer_internal.h"

namespace {

using kestrilo::Error;
using kestrilo::Result;
using kestrilo::Time;
using kestrilo::update::CurrentPointer;

struct Scratch {
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pointer-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

CurrentPointer Sample() {
  CurrentPointer p;
  p.CurrentVersion = "1.4.2";
  p.CurrentAppPath = "/Users/ann/Library/Application Support/Kestrilo/App/versions/1.4.2";
  p.PreviousVersion = "1.4.1";
  p.PreviousAppPath = "/Users/ann/Library/Application Support/Kestrilo/App/versions/1.4.1";
  p.Channel = "stable";
  p.UpdatedAt = Time::Now();
  p.LastKnownGoodVersion = "1.4.2";
  return p;
}

void BM_WriteCurrentPointer(benchmark::State& state) {
  Scratch scratch;
  const std::string path = scratch.dir + "/current.json";
  const CurrentPointer pointer = Sample();
  // A file is already there, so every write also makes the backup.
  if (Error err = kestrilo::update::WriteCurrentPointer(path, pointer)) state.SkipWithError(err.text().c_str());
  for (auto _ : state) {
    if (Error err = kestrilo::update::WriteCurrentPointer(path, pointer)) {
      state.SkipWithError(err.text().c_str());
      break;
    }
  }
}

// One atomic replace by hand.
bool ReplaceFloor(const std::string& path, const std::string& data, bool sync_dir = false) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0 && write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
            fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  if (ok && sync_dir) {
    int dir = open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = dir >= 0 && fsync(dir) == 0;
    if (dir >= 0) close(dir);
  }
  return ok;
}

// With state.range(0) set, the directory is flushed after the rename.
void BM_AtomicReplaceFloor(benchmark::State& state) {
  Scratch scratch;
  const std::string path = scratch.dir + "/current.json";
  const std::string data = kestrilo::update::EncodeCurrentPointer(Sample());
  const bool sync_dir = state.range(0) != 0;
  ReplaceFloor(path, data, sync_dir);
  for (auto _ : state) {
    if (!ReplaceFloor(path, data, sync_dir)) {
      state.SkipWithError("atomic replace failed");
      break;
    }
  }
}


void BM_ReadCurrentPointer(benchmark::State& state) {
  Scratch scratch;
  const std::string path = scratch.dir + "/current.json";
  if (Error err = kestrilo::update::WriteCurrentPointer(path, Sample())) state.SkipWithError(err.text().c_str());
  for (auto _ : state) {
    Result<CurrentPointer> pointer = kestrilo::update::ReadCurrentPointer(path);
    if (!pointer) {
      state.SkipWithError(pointer.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(pointer);
  }
}

// Reading the same bytes into memory: open, read, close.
void BM_ReadFileFloor(benchmark::State& state) {
  Scratch scratch;
  const std::string path = scratch.dir + "/current.json";
  if (Error err = kestrilo::update::WriteCurrentPointer(path, Sample())) state.SkipWithError(err.text().c_str());
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string data;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    close(fd);
    benchmark::DoNotOptimize(data);
  }
}

int Register() {
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    benchmark::RegisterBenchmark("BM_WriteCurrentPointer", BM_WriteCurrentPointer)->UseRealTime()->MinTime(0.5);
    benchmark::RegisterBenchmark("BM_AtomicReplaceFloor", BM_AtomicReplaceFloor)->Arg(0)->UseRealTime()->MinTime(0.5);
    benchmark::RegisterBenchmark("BM_AtomicReplaceFloor", BM_AtomicReplaceFloor)->Arg(1)->UseRealTime()->MinTime(0.5);
  }
  benchmark::RegisterBenchmark("BM_ReadCurrentPointer", BM_ReadCurrentPointer)->UseRealTime();
  benchmark::RegisterBenchmark("BM_ReadFileFloor", BM_ReadFileFloor)->UseRealTime();

  kestrilo::bench::AddComparison("WriteCurrentPointer vs one atomic replace",
                                 "BM_WriteCurrentPointer/min_time:0.500/real_time",
                                 "BM_AtomicReplaceFloor/0/min_time:0.500/real_time");
  kestrilo::bench::AddComparison("WriteCurrentPointer vs one atomic replace and its directory's flush",
                                 "BM_WriteCurrentPointer/min_time:0.500/real_time",
                                 "BM_AtomicReplaceFloor/1/min_time:0.500/real_time");
  kestrilo::bench::AddComparison("pointer read vs plain file read", "BM_ReadCurrentPointer/real_time",
                                 "BM_ReadFileFloor/real_time");
  return 0;
}

[[maybe_unused]] const int registered = Register();

}  // namespace

KESTRILO_BENCH_MAIN()
