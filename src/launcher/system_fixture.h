// What the system tests share: a release server's releases, install layouts
// with launchers started on them, and the update road driven end to end.
// Test-only; included by the launcher's system and power-loss tests.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file_names.h"
#include "base/files.h"
#include "base/json.h"
#include "base/sync.h"
#include "ipc/client.h"
#include "ipc/server.h"
#include "ipc/session.h"
#include "launcher/entry.h"
#include "launcher/entry_internal.h"
#include "manifest/manifest.h"
#include "platform/app_paths.h"
#include "platform/executable.h"
#include "testing/ipc_peers.h"
#include "testing/loopback_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/zip.h"
#include "update/pointer.h"
#include "update/pointer_internal.h"

namespace kestrilo::launcher::systest {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The crash points and their switches exist only in a build made for the
// test suite.
#if KESTRILO_TEST_SEAMS
inline constexpr bool kCrashPointsBuilt = true;
#else
inline constexpr bool kCrashPointsBuilt = false;
#endif
using update::testing::LoopbackServer;
namespace zt = update::testing;

inline std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

// A version's executable: the test app in `mode`, logging to "app.log" in the
// base directory, three levels above the version directory, so that one
// release archive serves every layout.
inline std::string VersionScript(const std::string& mode) {
  return "#!/bin/sh\nexec '" + test::BesideLauncher("kestrilo-test-app") + "' " + mode +
         " \"$(dirname \"$0\")/../../../app.log\"\n";
}

// The archive of a release whose app runs in `mode`: an executable, files in
// directories and a link, as a real release has.
inline std::string ReleaseZip(const std::string& mode, std::vector<zt::ZipEntry> extra = {}) {
  std::vector<zt::ZipEntry> entries = {
      zt::ZipFile("Kestrilo", VersionScript(mode), 0100755),
      zt::ZipDir("resources/"),
      zt::ZipFile("resources/app.asar", std::string(3000, 'a'), 0100644, true),
      zt::ZipFile("lib/libcore.so.1", std::string(500, 'l')),
      zt::ZipLink("lib/libcore.so", "libcore.so.1"),
      zt::ZipFile("locales/en.pak", "hello"),
  };
  entries.insert(entries.end(), extra.begin(), extra.end());
  test::TempDir dir("kestrilo-zip");
  const std::string path = dir.Sub("r.zip");
  if (std::string err = zt::WriteZip(path, entries); !err.empty()) ADD_FAILURE() << err;
  return zt::ReadBytes(path);
}

// A release as the server publishes it: the manifest at `manifest_path`, the
// archive at `artifact_path`. `sha256` and `size` replace the true ones when set.
struct Published {
  std::string manifest_path;
  std::string artifact_path;
};

inline Published Publish(LoopbackServer& server, const std::string& prefix, const std::string& version,
                         const std::string& zip, std::optional<std::string> sha256 = {},
                         std::optional<int64_t> size = {},
                         const std::function<void(manifest::Manifest&)>& controls = {}) {
  Published p{prefix + "/manifest.json", prefix + "/kestrilo-" + version + ".zip"};
  manifest::Manifest m;
  m.SchemaVersion = 1;
  m.Channel = "stable";
  m.Platform = "darwin-arm64";
  m.Version = version;
  m.URL = server.URL(p.artifact_path);
  m.SHA256 = sha256.value_or(Sha256Hex(zip));
  m.Size = size.value_or(static_cast<int64_t>(zip.size()));
  m.PackageKind = "zip";
  m.ArtifactType = "zip";
  if (controls) controls(m);
  server.Handle(p.manifest_path, [text = json::Encode(m)](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    c.Respond(200, text);
  });
  server.Handle(p.artifact_path,
                [zip](LoopbackServer::Conn& c, const LoopbackServer::Request&) { c.Respond(200, zip); });
  return p;
}

// One install layout with the launchers started on it. Everything it started
// (launchers, and the apps, which outlive a killed launcher in process groups
// of their own) is killed when it goes.
class Site {
 public:
  explicit Site(std::string manifest_url, std::vector<std::string> env = {})
      : dir_("kestrilo-sys"), manifest_url_(std::move(manifest_url)), env_(std::move(env)) {
    base_ = dir_.path();
    paths_ = platform::AppPathsFromBase(base_);
  }
  ~Site() { StopAll(); }

  const std::string& base() const { return base_; }
  const platform::AppPaths& paths() const { return paths_; }

  void Install(const std::string& v, const std::string& mode) {
    const std::string dir = platform::VersionDir(paths_.AppRoot, v);
    fs::create_directories(dir);
    // Never through a descriptor that a launcher started meanwhile by another
    // run could inherit: while any process holds the script open for writing,
    // executing it fails with "text file busy".
    ASSERT_FALSE(files::WriteFileAtomic(dir + "/Kestrilo", VersionScript(mode), {.mode = 0755}));
  }
  // As the first install writes it: a path relative to the app root, nothing
  // marked good yet.
  void Point(const std::string& current) {
    update::CurrentPointer p;
    p.CurrentVersion = current;
    p.CurrentAppPath = "versions/" + current;
    p.Channel = "stable";
    ASSERT_FALSE(update::WriteCurrentPointer(paths_.CurrentPointerPath, p));
  }
  update::CurrentPointer Pointer() const {
    return update::ReadCurrentPointer(paths_.CurrentPointerPath).value_or(update::CurrentPointer{});
  }

  // Starts a launcher (`bin`, else the one under test); `kill_at` above 0
  // stops it at that durable step. Its steps go to steps-N.log, its standard
  // error to launcher-N.err.
  test::Process& Start(int64_t kill_at = 0, const std::string& bin = "") {
    const size_t n = launchers_.size() + 1;
    std::vector<std::string> env = test::InheritedEnv();
    env.push_back("KESTRILO_LAUNCHER_BASE_DIR=" + base_);
    env.push_back("KESTRILO_LAUNCHER_MANIFEST_URL=" + manifest_url_);
    env.push_back("KESTRILO_LAUNCHER_TEST_MODE=1");
    env.push_back("KESTRILO_LAUNCHER_TEST_STEP_LOG=" + StepLog(n));
    env.insert(env.end(), env_.begin(), env_.end());
    if (kill_at > 0) env.push_back("KESTRILO_LAUNCHER_TEST_KILL_AT=" + std::to_string(kill_at));
    return launchers_.emplace_back(bin.empty() ? test::LauncherBin() : bin, std::vector<std::string>{}, env, ErrLog(n));
  }
  size_t Started() const { return launchers_.size(); }
  // The environment of the launchers started from now on.
  void SetEnv(std::vector<std::string> env) { env_ = std::move(env); }
  std::string StepLog(size_t n) const { return base_ + "/steps-" + std::to_string(n) + ".log"; }
  std::string ErrLog(size_t n) const { return base_ + "/launcher-" + std::to_string(n) + ".err"; }
  std::string Errors(size_t n) const { return files::ReadFile(ErrLog(n)).value_or(""); }
  // The steps launcher `n` passed, in order.
  std::vector<std::string> Steps(size_t n) const {
    std::map<int64_t, std::string> by_number;
    std::istringstream in(files::ReadFile(StepLog(n)).value_or(""));
    for (std::string line; std::getline(in, line);) by_number[std::atoll(line.c_str())] = line;
    std::vector<std::string> steps;
    for (auto& [k, line] : by_number) steps.push_back(line);
    return steps;
  }
  // Whether the last launcher started still runs; false once it has ended.
  bool Alive() { return !launchers_.empty() && launchers_.back().started() && !launchers_.back().Wait(seconds(0)); }

  Result<ipc::response> Call(const std::string& command, Duration within = seconds(60)) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), within);
    return ipc::Call(ctx, sessionPathFor(paths_), endpointFor(paths_), command);
  }
  Result<ipc::response> Call(const std::string& command, json::Value payload, Duration within = seconds(60)) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), within);
    return ipc::Call(ctx, sessionPathFor(paths_), endpointFor(paths_), command, std::move(payload));
  }
  std::optional<ipc::Status> Status() {
    Result<ipc::response> r = Call(ipc::kCommandGetStatus, seconds(5));
    if (!r || !r->Status) return std::nullopt;
    return *r->Status;
  }

  std::vector<std::string> AppLog() const {
    std::vector<std::string> lines;
    std::ifstream in(base_ + "/app.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  size_t Count(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& l : AppLog()) n += l.starts_with(prefix);
    return n;
  }

  void StopAll() {
    for (test::Process& p : launchers_) p.Kill(SIGKILL);
    test::KillLoggedApps(base_ + "/app.log");
  }

  // What a killed launcher may leave and a start must clear: temporaries,
  // partial downloads and staging directories, anywhere under the base.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(base_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (files::TempFileOwner(name) || files::PartialFileOwner(name) || platform::IsStagingName(name)) {
        found.push_back(it->path().string());
      }
    }
    return found;
  }

  // Every name under the versions directory with its content (a link's
  // text), and the pointer's bytes.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(paths_.VersionsDir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string p = it->path().string();
      if (it->is_symlink()) {
        out[p] = "-> " + fs::read_symlink(it->path()).string();
      } else if (it->is_directory()) {
        out[p] = "dir";
      } else {
        out[p] = files::ReadFile(p).value_or("?");
      }
    }
    out["pointer"] = files::ReadFile(paths_.CurrentPointerPath).value_or("missing");
    return out;
  }

 private:
  test::TempDir dir_;
  std::string manifest_url_;
  std::vector<std::string> env_;
  std::string base_;
  platform::AppPaths paths_;
  std::deque<test::Process> launchers_;
};

// The road of one update, from 1.0.0 to 1.1.0 published on the server.
enum class Road {
  kRestartAndApply,  // the app asks for restart-and-apply: downloaded, staged, switched at once
  kApplyOnRestart,   // apply-on-restart, then the launcher starts again and switches
};

inline const char* RoadName(Road r) { return r == Road::kRestartAndApply ? "restart-and-apply" : "apply-on-restart"; }

// A durable step of one launcher process: its number (from 1) in process
// `process` (1 or 2).
struct KillPoint {
  size_t process = 0;
  int64_t step = 0;
};

// Waits for `done` while the last launcher runs. False when it ended first.
template <typename F>
inline bool WhileAlive(Site& s, F done, Duration within = seconds(30)) {
  bool alive = true;
  bool ok = test::Eventually(
      [&] {
        if (done()) return true;
        alive = s.Alive();
        return !alive;
      },
      within);
  return ok && alive;
}

// Installs 1.0.0 as the first install does, starts a launcher on it (killed
// at `kill_at` when above 0) and waits until 1.0.0 is marked good and the
// first check has found 1.1.0, whose status it returns. Nothing when the
// launcher ended first.
inline std::optional<ipc::Status> StartAndFindUpdate(Site& s, int64_t kill_at = 0) {
  s.Install("1.0.0", "ready");
  s.Point("1.0.0");
  s.Start(kill_at);
  std::optional<ipc::Status> st;
  if (!WhileAlive(s, [&] { return s.Pointer().LastKnownGoodVersion == "1.0.0"; })) return std::nullopt;
  if (!WhileAlive(s, [&] { return (st = s.Status()) && st->LatestVersion == "1.1.0"; })) return std::nullopt;
  return st;
}

// Drives `road` on a fresh site. With no kill
// point every state on the way is checked; with one, the launcher kills
// itself there and the road ends. Returns true when the road was completed.
inline bool DriveRoad(Site& s, Road road, KillPoint kill, int64_t release_size) {
  const bool checking = kill.process == 0;
  std::optional<ipc::Status> st = StartAndFindUpdate(s, kill.process == 1 ? kill.step : 0);
  if (!st) return false;
  if (checking) {
    EXPECT_EQ(st->State, "available");
    EXPECT_EQ(st->CurrentVersion, "1.0.0");
    EXPECT_EQ(st->PendingVersion, "");
  }

  const char* command = road == Road::kRestartAndApply ? ipc::kCommandRestartAndApply : ipc::kCommandApplyOnRestart;
  Result<ipc::response> applied = s.Call(command);
  if (!applied) {
    if (checking) {
      ADD_FAILURE() << applied.error().text() << "\n" << s.Errors(1);
    }
    return false;
  }
  if (checking) {
    EXPECT_TRUE(applied->OK) << applied->Error;
    EXPECT_TRUE(applied->Status.has_value());
    if (applied->Status) {
      EXPECT_EQ(applied->Status->State, "staged");
      EXPECT_EQ(applied->Status->PendingVersion, "1.1.0");
      EXPECT_EQ(applied->Status->DownloadBytes, release_size);
      EXPECT_EQ(applied->Status->DownloadTotal, release_size);
    }
    update::CurrentPointer p = s.Pointer();
    EXPECT_EQ(p.CurrentVersion, "1.0.0");
    EXPECT_EQ(p.PendingVersion, "1.1.0");
  }

  if (road == Road::kApplyOnRestart) {
    // Nothing switches until the next start.
    if (checking) {
      EXPECT_EQ(s.Count("start 1.1.0 "), 0u);
    }
    if (kill.process == 1) {
      // Its point lies beyond this road's steps of the first process.
      ADD_FAILURE() << "kill point " << kill.step << " was not reached";
      return false;
    }
    s.StopAll();
    s.Start(kill.process == 2 ? kill.step : 0);
  }
  // 1.1.0 runs, reports ready and is marked good.
  if (!WhileAlive(s, [&] {
        update::CurrentPointer p = s.Pointer();
        return p.CurrentVersion == "1.1.0" && p.LastKnownGoodVersion == "1.1.0";
      })) {
    return false;
  }
  if (checking) {
    update::CurrentPointer p = s.Pointer();
    EXPECT_EQ(p.CurrentAppPath, platform::VersionDir(s.paths().AppRoot, "1.1.0"));
    EXPECT_EQ(p.PreviousVersion, "1.0.0");
    EXPECT_EQ(p.PreviousAppPath, "versions/1.0.0");
    EXPECT_EQ(p.PendingVersion, "");
    EXPECT_EQ(p.Channel, "stable");
    std::optional<ipc::Status> now = s.Status();
    EXPECT_TRUE(now.has_value());
    if (now) {
      EXPECT_EQ(now->State, "idle");
      EXPECT_EQ(now->CurrentVersion, "1.1.0");
      // Either road tells the app what it replaced.
      EXPECT_EQ(now->UpdatedFrom, "1.0.0");
      EXPECT_EQ(now->RolledBackFrom, "");
    }
    EXPECT_EQ(s.Count("start 1.1.0 "), 1u);
    EXPECT_EQ(s.Count("ready {\"ok\":true"), 2u);
    EXPECT_EQ(s.Leftovers(), std::vector<std::string>{});
  }
  return true;
}

// After a kill: the pointer can be read from its main file, its version
// resolves to an executable, the next start runs it to ready, and that start
// leaves no temporaries, partial downloads or staging directories.
inline void CheckRecovers(Site& s) {
  s.StopAll();
  Result<update::CurrentPointer> main = update::readPointerFile(s.paths().CurrentPointerPath);
  ASSERT_TRUE(main.has_value()) << main.error().text();
  const std::string expected = main->PendingVersion.empty() ? main->CurrentVersion : main->PendingVersion;
  Result<std::string> exe = platform::ResolveExecutable(s.paths().AppRoot, "", *main);
  ASSERT_TRUE(exe.has_value()) << exe.error().text();
  if (!main->PendingVersion.empty()) {
    update::CurrentPointer pending = *main;
    pending.CurrentVersion = pending.PendingVersion;
    pending.CurrentAppPath = platform::VersionDir(s.paths().AppRoot, pending.PendingVersion);
    Result<std::string> staged = platform::ResolveExecutable(s.paths().AppRoot, "", pending);
    ASSERT_TRUE(staged.has_value()) << staged.error().text();
  }

  const size_t ready_before = s.Count("ready {\"ok\":true");
  s.Start();
  std::optional<ipc::Status> st;
  ASSERT_TRUE(WhileAlive(
      s, [&] { return s.Count("ready {\"ok\":true") > ready_before && (st = s.Status()) && st->State != "launching"; },
      seconds(60)))
      << "no ready start of " << expected << "; the start said:\n"
      << s.Errors(s.Started()) << "\nits log file:\n"
      << files::ReadFile(platform::LauncherLogPathIn(s.paths().StateDir)).value_or("(none)") << "\napp log:\n"
      << files::ReadFile(s.base() + "/app.log").value_or("(none)");
  EXPECT_EQ(st->CurrentVersion, expected);
  // The start's check may still run.
  EXPECT_TRUE(st->State == "idle" || st->State == "available" || st->State == "checking")
      << st->State << ": " << st->LastError;
  EXPECT_EQ(s.Leftovers(), std::vector<std::string>{});
}

// Runs `jobs` on a few threads: the runs mostly wait on the launcher's timers.
inline void RunParallel(std::vector<std::function<void()>> jobs, size_t threads) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < jobs.size();) jobs[i]();
    });
  }
  for (std::thread& t : pool) t.join();
}

// A running launcher: an IPC server with a recording handler, announced in
// the layout's session file.
class RunningLauncher {
 public:
  explicit RunningLauncher(const platform::AppPaths& paths) {
    handler_ = std::make_shared<ipc::testing::RecordingHandler>();
    handler_->status.State = "idle";
    handler_->apply_status.State = "staged";
    handler_->activate_status.State = "idle";
    handler_->before_activate = [this] { activated_.Raise(); };
    EXPECT_TRUE(files::MakeDirs(paths.LauncherDir, 0700).ok());
    server_.Endpoint = endpointFor(paths);
    server_.Token = "t0ken";
    server_.Handler = handler_;
    EXPECT_TRUE(server_.Start(Context::Background()).ok());
    EXPECT_TRUE(ipc::WriteSessionFile(sessionPathFor(paths), server_.Endpoint, server_.Token, Time::Now()).ok());
  }
  ~RunningLauncher() { (void)server_.Close(); }
  ipc::testing::RecordingHandler& handler() { return *handler_; }
  const Signal& Activated() const { return activated_; }

 private:
  std::shared_ptr<ipc::testing::RecordingHandler> handler_;
  Signal activated_;
  ipc::Server server_;
};

}  // namespace kestrilo::launcher::systest
