// The update road, from "available" to the new version's process running,
// against the sum of the floors of its parts measured in the same run.
//
// The release is the Electron-like archive of bench/make_electron_zip.py with
// the benchmark app added as the Linux executable, served with its manifest by
// a loopback server in this process. Ours drives a supervisor in-process: the
// current version (the benchmark app) is launched and CheckNow has found the
// release; the figure is RestartAndApply (download, verify, stage, mark
// pending, stop the app, switch the pointer, launch) until the new version's
// app reports that it runs. The settle pause is set to 1 ns and the IPC
// server's 250 ms before a restart is not on this road, so neither fixed pause
// is in the figure.
//
// The floor is the sum of: a minimal libcurl download with fsync (the same
// 128 KiB receive buffer as our client), an EVP SHA-256 of the file, the
// minimal libzip extractor with the same durability work as staging (syncfs,
// rename, directory fsync), and one posix_spawn of the app until it reports.
// Setting up and removing the layouts is not timed. Rounds of ours and the
// floor alternate so that drift in the machine's load hits both alike.
#include <benchmark/benchmark.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "floors.h"
#include "logging/logger.h"
#include "manifest/manifest.h"
#include "platform/app_paths.h"
#include "ratio.h"
#include "supervisor/supervisor.h"
#include "testing/loopback_server.h"
#include "update/pointer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrilo::Context;
using kestrilo::bench::AppNotifier;
using kestrilo::bench::TempDir;
using kestrilo::update::testing::LoopbackServer;

constexpr const char* kOld = "1.0.0";
constexpr const char* kNew = "2.0.0";

class NullSink : public kestrilo::logging::Sink {
 public:
  void Write(std::string_view) override {}
};

// The archive with the benchmark app as "Kestrilo" at its top, where the
// Linux layout looks for a version's executable.
bool MakeRelease(const std::string& from, const std::string& app, const std::string& to) {
  std::error_code ec;
  if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec)) return false;
  int code = 0;
  zip_t* za = zip_open(to.c_str(), 0, &code);
  if (za == nullptr) return false;
  zip_source_t* src = zip_source_file(za, app.c_str(), 0, -1);
  zip_int64_t index = src ? zip_file_add(za, "Kestrilo", src, ZIP_FL_OVERWRITE) : -1;
  if (index < 0) {
    if (src) zip_source_free(src);
    zip_discard(za);
    return false;
  }
  zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, (0100755u) << 16);
  return zip_close(za) == 0;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Release {
  Release() : dir("update-road-bench"), notifier(dir.path() + "/notify.sock") {
    app = kestrilo::bench::BuildDir() + "/bench-app";
    const std::string archive = kestrilo::bench::ElectronArchivePath();
    zip = dir.path() + "/release.zip";
    if (archive.empty() || !MakeRelease(archive, app, zip)) std::abort();
    body = ReadAll(zip);
    kestrilo::manifest::Manifest m;
    m.SchemaVersion = 1;
    m.Channel = "stable";
    m.Platform = kestrilo::update::kPlatformDefault;
    m.Version = kNew;
    m.URL = server.URL("/release.zip");
    m.SHA256 = kestrilo::bench::EvpSha256(zip, 1 << 20);
    m.Size = static_cast<int64_t>(body.size());
    m.PackageKind = "zip";
    m.ArtifactType = "zip";
    manifest = kestrilo::json::Encode(m);
    server.Handle("/release.zip",
                  [this](LoopbackServer::Conn& c, const LoopbackServer::Request&) { c.Respond(200, body); });
    server.Handle("/manifest.json",
                  [this](LoopbackServer::Conn& c, const LoopbackServer::Request&) { c.Respond(200, manifest); });
    setenv("KESTRILO_BENCH_NOTIFY", notifier.path().c_str(), 1);
  }
  TempDir dir;
  AppNotifier notifier;
  LoopbackServer server;
  std::string app, zip, body, manifest;
};

Release& TheRelease() {
  static Release release;
  return release;
}

void BM_UpdateRoad(benchmark::State& state) {
  Release& r = TheRelease();
  NullSink sink;
  kestrilo::logging::Logger logger(std::shared_ptr<kestrilo::logging::Sink>(&sink, [](auto*) {}));
  const Context ctx = Context::Background();
  for (auto _ : state) {
    TempDir base("update-road-base");
    kestrilo::platform::AppPaths paths = kestrilo::platform::AppPathsFromBase(base.path());
    const std::string old_dir = paths.VersionsDir + "/" + kOld;
    fs::create_directories(old_dir);
    fs::copy_file(r.app, old_dir + "/Kestrilo");
    kestrilo::update::CurrentPointer p;
    p.CurrentVersion = kOld;
    p.CurrentAppPath = old_dir;
    p.Channel = "stable";
    if (kestrilo::update::UpdateCurrentPointer(
            paths.CurrentPointerPath,
            [&](const kestrilo::Result<kestrilo::update::CurrentPointer>&)
                -> kestrilo::Result<std::optional<kestrilo::update::CurrentPointer>> { return p; })) {
      state.SkipWithError("pointer");
      break;
    }
    kestrilo::supervisor::Config config;
    config.ManifestURL = r.server.URL("/manifest.json");
    config.AppRoot = paths.AppRoot;
    config.CurrentPointerPath = paths.CurrentPointerPath;
    config.OS = "linux";
    config.Channel = "stable";
    config.RestartSettle = std::chrono::nanoseconds(1);
    config.ReadyTimeout = std::chrono::hours(1);
    auto super = kestrilo::supervisor::New(logger, config);
    r.notifier.Drain();
    if (!super->LaunchCurrent(ctx) || r.notifier.Wait(10s) < 0) {
      state.SkipWithError("the current version did not start");
      break;
    }
    if (kestrilo::ipc::Status s = super->CheckNow(ctx, {.UserInitiated = true});
        s.State != kestrilo::supervisor::kStateAvailable) {
      state.SkipWithError(("check: " + s.State + " " + s.LastError).c_str());
      break;
    }

    const auto t0 = std::chrono::steady_clock::now();
    kestrilo::ipc::Status s = super->RestartAndApply(ctx);
    pid_t pid = s.State == kestrilo::supervisor::kStateError ? -1 : r.notifier.Wait(30s);
    const auto t1 = std::chrono::steady_clock::now();

    auto pointer = kestrilo::update::ReadCurrentPointer(paths.CurrentPointerPath);
    super.reset();  // kills the new version's app
    if (pid < 0 || !pointer || pointer->CurrentVersion != kNew) {
      state.SkipWithError(("restart and apply: " + s.State + " " + s.LastError).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

void BM_FloorSum(benchmark::State& state) {
  Release& r = TheRelease();
  using Clock = std::chrono::steady_clock;
  double parts[4] = {};
  for (auto _ : state) {
    TempDir base("update-road-floor");
    const std::string versions = base.path() + "/versions";
    fs::create_directories(versions);
    const std::string file = base.path() + "/release.zip";
    const std::string staging = versions + "/" + kNew + ".staging";
    r.notifier.Drain();

    const auto t0 = Clock::now();
    bool ok = kestrilo::bench::LibcurlDownload(r.server.URL("/release.zip"), file, 128 * 1024);
    const auto t1 = Clock::now();
    ok = ok && kestrilo::bench::EvpSha256(file, 1 << 20).size() == 64;
    const auto t2 = Clock::now();
    ok = ok && kestrilo::bench::MinimalExtract(file, staging) &&
         kestrilo::bench::SyncRenameFlush(staging, versions + "/" + kNew, versions);
    const auto t3 = Clock::now();
    pid_t pid = ok ? kestrilo::bench::Spawn({versions + "/" + kNew + "/Kestrilo"},
                                            {"KESTRILO_BENCH_NOTIFY=" + r.notifier.path()})
                   : -1;
    pid_t reported = pid > 0 ? r.notifier.Wait(10s) : -1;
    const auto t4 = Clock::now();
    kestrilo::bench::KillAndReap(pid, false);
    if (reported < 0) {
      state.SkipWithError("floor failed");
      break;
    }
    const Clock::time_point marks[] = {t0, t1, t2, t3, t4};
    for (int i = 0; i < 4; ++i) parts[i] += std::chrono::duration<double, std::milli>(marks[i + 1] - marks[i]).count();
    state.SetIterationTime(std::chrono::duration<double>(t4 - t0).count());
  }
  const char* names[] = {"download_ms", "hash_ms", "extract_ms", "spawn_ms"};
  for (int i = 0; i < 4; ++i) state.counters[names[i]] = parts[i] / static_cast<double>(state.iterations());
}

int Register() {
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    benchmark::RegisterBenchmark("BM_UpdateRoad", BM_UpdateRoad)
        ->UseManualTime()
        ->Iterations(2)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_FloorSum", BM_FloorSum)
        ->UseManualTime()
        ->Iterations(2)
        ->Unit(benchmark::kMillisecond);
  }
  kestrilo::bench::AddComparison("update road from available to new version running vs sum of floors",
                                 "BM_UpdateRoad/iterations:2/manual_time", "BM_FloorSum/iterations:2/manual_time");
  return 0;
}

[[maybe_unused]] const int registered = Register();

}  // namespace

KESTRILO_BENCH_MAIN()
