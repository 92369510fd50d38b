// The launcher's start and its idle cost against two floors, programs that
// are started the same way and spawn the same app (bench/floor_launcher.cpp):
// floor_launcher links the same libraries as the launcher, floor_spawner
// none beyond the C and C++ runtimes. The first shows what the launcher's own
// work costs; the second what a launcher that leaves network and archive
// work to a short-lived worker process could come down to (the aim there: a
// start within 1.5 times the spawner's, idle memory within 3 times).
//
// Start: from the exec of `kestrilo-launcher` (normal mode, a versioned
// layout in a temporary base directory whose current version's executable is
// bench/launch_app.cpp) to the app's process running, which the app reports
// with one datagram on a Unix socket. Update checks go to a loopback port
// where nothing listens. Launcher and app are killed after each sample and
// the session file is removed, so that every sample is a first start. Rounds
// of ours and the floors alternate so that drift in the machine's load hits
// all alike.
//
// Idle (`launcher_bench --idle SECONDS`, run by bench/launcher_idle.sh): the
// launcher with an app that reports ready once and sends no heartbeat, once
// it has marked the version known good, against each floor after its spawn:
// resident memory, and the context switches of every thread over SECONDS.
// Threads that switched are listed with the system call they wait in.
// `launcher_bench --idle-launcher SECONDS` measures the launcher alone, for
// holding two builds against each other (bench/supervisor_figures.sh).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "floors.h"
#include "ipc/session.h"
#include "platform/app_paths.h"
#include "ratio.h"
#include "update/pointer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrilo::bench::AppNotifier;
using kestrilo::bench::KillAndReap;
using kestrilo::bench::Spawn;
using kestrilo::bench::TempDir;

constexpr const char* kVersion = "1.0.0";

// What a sample starts: the launcher or one of the floors.
enum class Starter { kLauncher, kFloorLauncher, kFloorSpawner };

const char* Name(Starter s) {
  switch (s) {
    case Starter::kLauncher:
      return "launcher";
    case Starter::kFloorLauncher:
      return "floor launcher";
    case Starter::kFloorSpawner:
      return "floor spawner";
  }
  return "";
}

// A base directory whose current version runs `app`.
class Layout {
 public:
  explicit Layout(const std::string& app)
      : dir_("launcher-bench"), base_(dir_.path() + "/base"), notifier_(dir_.path() + "/notify.sock") {
    paths_ = kestrilo::platform::AppPathsFromBase(base_);
    const std::string version_dir = paths_.VersionsDir + "/" + kVersion;
    fs::create_directories(version_dir);
    fs::copy_file(app, version_dir + "/Kestrilo");
    kestrilo::update::CurrentPointer p;
    p.CurrentVersion = kVersion;
    p.CurrentAppPath = version_dir;
    p.Channel = "stable";
    kestrilo::Error err = kestrilo::update::UpdateCurrentPointer(
        paths_.CurrentPointerPath,
        [&](const kestrilo::Result<kestrilo::update::CurrentPointer>&)
            -> kestrilo::Result<std::optional<kestrilo::update::CurrentPointer>> { return p; });
    if (err) std::abort();
  }

  std::vector<std::string> Env() const {
    std::vector<std::string> env;
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    env.push_back("KESTRILO_LAUNCHER_BASE_DIR=" + base_);
    env.push_back("KESTRILO_LAUNCHER_MANIFEST_URL=http://127.0.0.1:1/m.json");
    env.push_back("KESTRILO_LAUNCHER_TEST_MODE=1");
    env.push_back("KESTRILO_BENCH_NOTIFY=" + notifier_.path());
    return env;
  }
  std::vector<std::string> Argv(Starter s) const {
    const std::string build = kestrilo::bench::BuildDir();
    const std::string app = paths_.VersionsDir + "/" + kVersion + "/Kestrilo";
    switch (s) {
      case Starter::kLauncher:
        break;
      case Starter::kFloorLauncher:
        return {build + "/floor_launcher", app};
      case Starter::kFloorSpawner:
        return {build + "/floor_spawner", app};
    }
    return {build + "/kestrilo-launcher"};
  }
  // Back to a first start: no session file of an earlier launcher.
  void Reset() {
    std::error_code ec;
    fs::remove(kestrilo::platform::SessionFilePath(paths_.StateDir), ec);
    notifier_.Drain();
  }
  std::string LastKnownGood() const {
    auto p = kestrilo::update::ReadCurrentPointer(paths_.CurrentPointerPath);
    return p ? p->LastKnownGoodVersion : "";
  }
  AppNotifier& notifier() { return notifier_; }

 private:
  TempDir dir_;
  std::string base_;
  AppNotifier notifier_;
  kestrilo::platform::AppPaths paths_;
};

void Start(benchmark::State& state, Starter starter) {
  kestrilo::bench::BecomeSubreaper();
  Layout layout(kestrilo::bench::BuildDir() + "/bench-app");
  for (auto _ : state) {
    layout.Reset();
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = Spawn(layout.Argv(starter), layout.Env());
    pid_t app = pid > 0 ? layout.notifier().Wait(10s) : -1;
    const auto t1 = std::chrono::steady_clock::now();
    KillAndReap(pid, false);
    // The launcher starts the app in a process group of its own.
    KillAndReap(app, starter == Starter::kLauncher);
    kestrilo::bench::ReapOrphans();
    if (app < 0) {
      state.SkipWithError("the app did not report");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

void BM_LauncherStart(benchmark::State& state) { Start(state, Starter::kLauncher); }
void BM_FloorStart(benchmark::State& state) { Start(state, Starter::kFloorLauncher); }
void BM_SpawnerStart(benchmark::State& state) { Start(state, Starter::kFloorSpawner); }

int Register() {
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    benchmark::RegisterBenchmark("BM_LauncherStart", BM_LauncherStart)
        ->UseManualTime()
        ->Iterations(10)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_FloorStart", BM_FloorStart)
        ->UseManualTime()
        ->Iterations(10)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_SpawnerStart", BM_SpawnerStart)
        ->UseManualTime()
        ->Iterations(10)
        ->Unit(benchmark::kMillisecond);
  }
  kestrilo::bench::AddComparison("launcher start to app running vs floor launcher",
                                 "BM_LauncherStart/iterations:10/manual_time",
                                 "BM_FloorStart/iterations:10/manual_time");
  kestrilo::bench::AddComparison("launcher start to app running vs library-free spawner",
                                 "BM_LauncherStart/iterations:10/manual_time",
                                 "BM_SpawnerStart/iterations:10/manual_time");
  // What loading and initialising the libraries costs the start by itself.
  kestrilo::bench::AddComparison("floor launcher start to app running vs library-free spawner",
                                 "BM_FloorStart/iterations:10/manual_time",
                                 "BM_SpawnerStart/iterations:10/manual_time");
  return 0;
}

[[maybe_unused]] const int registered = Register();

// ---- idle

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value of `key:` in a /proc status file, or -1.
long StatusField(const std::string& status, const std::string& key) {
  size_t at = status.find("\n" + key + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + key.size() + 2, nullptr, 10);
}

struct ThreadCount {
  long switches = 0;  // voluntary and nonvoluntary
  std::string name;
};

std::map<long, ThreadCount> Threads(pid_t pid) {
  std::map<long, ThreadCount> threads;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string status = ReadText(entry.path().string() + "/status");
    long v = StatusField(status, "voluntary_ctxt_switches");
    long nv = StatusField(status, "nonvoluntary_ctxt_switches");
    if (v < 0 || nv < 0) continue;
    ThreadCount& t = threads[std::stol(entry.path().filename().string())];
    t.switches = v + nv;
    t.name = ReadText(entry.path().string() + "/comm");
    while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
  }
  return threads;
}

// The system call a thread waits in, as /proc shows it, with a name for the
// common ones (x86-64 numbers).
std::string WaitingIn(pid_t pid, long tid) {
  std::string line = ReadText("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  while (!line.empty() && line.back() == '\n') line.pop_back();
  static const std::map<long, const char*> names = {{7, "poll"},          {34, "pause"},   {35, "nanosleep"},
                                                    {61, "wait4"},        {202, "futex"},  {230, "clock_nanosleep"},
                                                    {232, "epoll_wait"},  {247, "waitid"}, {271, "ppoll"},
                                                    {281, "epoll_pwait"}, {43, "accept"},  {288, "accept4"}};
  long nr = std::strtol(line.c_str(), nullptr, 10);
  auto it = names.find(nr);
  return it == names.end() ? line : std::string(it->second) + " (" + line + ")";
}

struct IdleFigures {
  long rss_kib = 0, anon_kib = 0, file_kib = 0;
  long switches = 0;
  size_t threads = 0;
};

IdleFigures Idle(Starter starter, int seconds) {
  const bool ours = starter == Starter::kLauncher;
  const char* who = Name(starter);
  Layout layout(kestrilo::bench::BuildDir() + "/bench-app-ready");
  layout.Reset();
  pid_t pid = Spawn(layout.Argv(starter), layout.Env());
  pid_t app = pid > 0 ? layout.notifier().Wait(10s) : -1;
  IdleFigures f;
  if (app < 0) {
    std::fprintf(stderr, "%s: the app did not report\n", who);
    KillAndReap(pid, false);
    return f;
  }
  if (ours) {
    // The ready report was answered before the app reported to us; the
    // version is marked known good after the grace.
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (layout.LastKnownGood() != kVersion && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    if (layout.LastKnownGood() != kVersion) std::fprintf(stderr, "launcher: the version was not marked known good\n");
  }
  // Past the start's own work (the first update check, the IPC server's idle
  // worker ending) before the count begins.
  std::this_thread::sleep_for(3s);

  // Every thread seen during the window, with its count when first and last seen.
  std::map<long, std::pair<ThreadCount, ThreadCount>> seen;
  auto sample = [&](bool first) {
    for (const auto& [tid, t] : Threads(pid)) {
      auto it = seen.find(tid);
      if (it == seen.end()) {
        // A thread started in the window counts from zero.
        seen[tid] = {first ? t : ThreadCount{0, t.name}, t};
      } else {
        it->second.second = t;
      }
    }
  };
  sample(true);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    sample(false);
  }
  const std::string status = ReadText("/proc/" + std::to_string(pid) + "/status");
  f.rss_kib = StatusField(status, "VmRSS");
  f.anon_kib = StatusField(status, "RssAnon");
  f.file_kib = StatusField(status, "RssFile");
  f.threads = Threads(pid).size();
  for (const auto& [tid, counts] : seen) {
    long delta = counts.second.switches - counts.first.switches;
    f.switches += delta;
    if (delta > 0) {
      std::printf("  %s thread %ld (%s): %ld context switches, waits in %s\n", who, tid, counts.first.name.c_str(),
                  delta, WaitingIn(pid, tid).c_str());
    }
  }
  std::printf("  %s: %zu threads at the end (%zu seen), VmRSS %ld KiB (anonymous %ld, file %ld)\n", who, f.threads,
              seen.size(), f.rss_kib, f.anon_kib, f.file_kib);
  KillAndReap(pid, false);
  KillAndReap(app, ours);
  kestrilo::bench::ReapOrphans();
  return f;
}

int RunIdle(int seconds) {
  kestrilo::bench::BecomeSubreaper();
  IdleFigures floor = Idle(Starter::kFloorLauncher, seconds);
  IdleFigures spawner = Idle(Starter::kFloorSpawner, seconds);
  IdleFigures ours = Idle(Starter::kLauncher, seconds);
  if (floor.rss_kib <= 0 || spawner.rss_kib <= 0 || ours.rss_kib <= 0) return 1;
  std::printf("idle launcher resident memory vs floor: ratio %.3f (ours %ld KiB, reference %ld KiB)\n",
              static_cast<double>(ours.rss_kib) / static_cast<double>(floor.rss_kib), ours.rss_kib, floor.rss_kib);
  std::printf("idle launcher resident memory vs library-free spawner: ratio %.3f (ours %ld KiB, reference %ld KiB)\n",
              static_cast<double>(ours.rss_kib) / static_cast<double>(spawner.rss_kib), ours.rss_kib, spawner.rss_kib);
  std::printf("idle launcher context switches over %d s: %ld (floor %ld, spawner %ld)\n", seconds, ours.switches,
              floor.switches, spawner.switches);
  std::fflush(stdout);
  return 0;
}

// The launcher's idle figures without the floors'.
int RunIdleLauncher(int seconds) {
  kestrilo::bench::BecomeSubreaper();
  IdleFigures ours = Idle(Starter::kLauncher, seconds);
  if (ours.rss_kib <= 0) return 1;
  std::printf("idle launcher context switches over %d s: %ld\n", seconds, ours.switches);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--idle") == 0) return RunIdle(std::atoi(argv[2]));
  if (argc == 3 && std::strcmp(argv[1], "--idle-launcher") == 0) return RunIdleLauncher(std::atoi(argv[2]));
  return kestrilo::bench::Main(argc, argv);
}
