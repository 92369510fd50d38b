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

#include "ratio.h"
#include "update/stage_zip.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kestrilo::Error;
using kestrilo::Result;

constexpr const char* kVersion = "1.0.0";

std::string ArchivePath() {
  static const std::string path = [] {
    if (const char* given = std::getenv("KESTRILO_BENCH_ZIP"); given && *given) return std::string(given);
    fs::path dir = fs::temp_directory_path() / "kestrilo-bench";
    fs::create_directories(dir);
    fs::path zip = dir / "electron-v1.zip";
    if (!fs::exists(zip)) {
      fs::path script = fs::path(__FILE__).parent_path() / "make_electron_zip.py";
      std::string cmd = "python3 '" + script.string() + "' '" + zip.string() + "'";
      if (std::system(cmd.c_str()) != 0) return std::string();
    }
    return zip.string();
  }();
  return path;
}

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

// ---- the minimal extractor

bool MakeDirs(std::unordered_set<std::string>& made, const std::string& dir) {
  if (dir.empty() || made.count(dir)) return true;
  std::string parent = fs::path(dir).parent_path().string();
  if (parent != dir && !MakeDirs(made, parent)) return false;
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  made.insert(dir);
  return true;
}

bool MinimalExtract(const std::string& zipPath, const std::string& dest) {
  int code = 0;
  zip_t* za = zip_open(zipPath.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) return false;
  std::unordered_set<std::string> made;
  auto buf = std::make_unique_for_overwrite<char[]>(256 * 1024);
  bool ok = true;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n && ok; ++i) {
    const char* name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    std::string target = dest + "/" + name;
    zip_uint8_t host = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(za, i, 0, &host, &attr);
    uint32_t mode = attr >> 16;
    if (target.back() == '/') {
      target.pop_back();
      ok = MakeDirs(made, target);
      continue;
    }
    ok = MakeDirs(made, fs::path(target).parent_path().string());
    zip_file_t* zf = zip_fopen_index(za, i, 0);
    if (!ok || zf == nullptr) {
      ok = false;
      break;
    }
    if ((mode & 0170000) == 0120000) {
      zip_int64_t got = zip_fread(zf, buf.get(), 4096);
      ok = got >= 0 && symlink(std::string(buf.get(), got).c_str(), target.c_str()) == 0;
      ok = zip_fclose(zf) == 0 && ok;
      continue;
    }
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
    if (fd < 0) {
      zip_fclose(zf);
      ok = false;
      break;
    }
    zip_int64_t got;
    while ((got = zip_fread(zf, buf.get(), 256 * 1024)) > 0) {
      if (write(fd, buf.get(), got) != got) ok = false;
    }
    ok = got == 0 && ok;
    ok = close(fd) == 0 && ok;
    ok = zip_fclose(zf) == 0 && ok;
  }
  zip_discard(za);
  return ok;
}

// The durability work that StageZip does after its extraction.
bool SyncRenameFlush(const std::string& staging, const std::string& final, const std::string& parent) {
  int fd = open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = syncfs(fd) == 0;
  close(fd);
  ok = ok && rename(staging.c_str(), final.c_str()) == 0;
  int dfd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  ok = ok && fsync(dfd) == 0;
  close(dfd);
  return ok;
}

bool Unzip(const std::string& zipPath, const std::string& dest) {
  std::vector<std::string> args = {"unzip", "-q", "-o", zipPath, "-d", dest};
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
  const std::string zip = ArchivePath();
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
    Result<std::string> dir = kestrilo::update::StageZip(root, kVersion, zip);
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
    Error err = kestrilo::update::extractZipSafe(zip, versions + "/" + kVersion);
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
