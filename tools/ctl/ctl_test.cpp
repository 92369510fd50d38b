// kestrilo-ctl against the real launcher binary, against canned answers on a
// real socket, and on a layout on disk.
#include "tools/ctl/ctl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/file_names.h"
#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "base/time.h"
#include "ipc/contract.h"
#include "ipc/server.h"
#include "ipc/session.h"
#include "ipc/socket.h"
#include "logging/logger.h"
#include "platform/app_paths.h"
#include "supervisor/supervisor.h"
#include "testing/loopback_server.h"
#include "testing/process.h"
#include "testing/seams.h"
#include "testing/temp_dir.h"
#include "testing/zip.h"
#include "update/install_record.h"
#include "update/pointer.h"
#include "update/pointer_internal.h"
#include "update/resume_record.h"
#include "update/service.h"
#include "update/worker.h"
#include "worker/stage_zip.h"

namespace kestrilo::ctl {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// What one command line left behind: its exit status and the complete text of both streams, so
// that a test can compare whole output and count lines.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// A download of `artifact` that a later attempt may continue: `have` bytes of
// `size` with the record that names them.
void WritePair(const std::string& artifact, int64_t have, int64_t size) {
  std::ofstream(artifact + ".partial") << std::string(static_cast<size_t>(have), 'p');
  ASSERT_FALSE(update::WriteResumeRecord(artifact + ".resume", {.URL = "https://example.com/" + path::Base(artifact),
                                                                .Size = size,
                                                                .SHA256 = std::string(64, 'a'),
                                                                .ETag = "\"v1\"",
                                                                .FlushedBytes = have}));
}

// Gives each test a layout of its own under a temporary directory. Invoke runs the tool inside the
// test process on paths_, while StartLauncher hands the same base directory to a separate launcher
// process, so the two meet only through files and the socket. Install and Point build the disk
// state first, because neither one checks what the other has done.
class Ctl : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stop here on an empty path: the paths below are built by appending to it, so log_ would
    // become "/app.log" at the root of the file system.
    ASSERT_FALSE(tmp_.path().empty());
    base_ = tmp_.path();
    paths_ = platform::AppPathsFromBase(base_);
    log_ = base_ + "/app.log";
  }
  void TearDown() override { StopLauncher(); }
  // Runs from TearDown for every test and also in the middle of one, so it has to cope with a
  // launcher that is already dead or was not started. SIGKILL gives the launcher no chance to
  // clean up, which is why its session file is still there afterwards. The launcher goes first, so
  // that it is not around to react when its app is killed.
  void StopLauncher() {
    launcher_.Kill(SIGKILL);
    test::KillLoggedApps(log_);
  }

  // Calls Run directly instead of starting the program, so the layout comes from paths_ and the
  // environment variable that LayoutPaths reads plays no part.
  Outcome Invoke(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    int status = ctl::Run(args, paths_, out, err);
    return {status, out.str(), err.str()};
  }

  // Installs version `v`, whose executable is the test app in `mode`.
  void Install(const std::string& v, const std::string& mode = "ready") {
    std::string dir = paths_.VersionsDir + "/" + v;
    fs::create_directories(dir);
    std::string app = test::BesideLauncher("kestrilo-test-app");
    // The version's executable is a shell script that replaces itself with the test app through
    // exec, so the process the launcher started becomes the app. The version is not part of the
    // text: versions installed with the same mode have scripts of equal size, and the size checks
    // further down depend on that.
    std::ofstream(dir + "/Kestrilo") << "#!/bin/sh\nexec '" << app << "' " << mode << " '" << log_ << "'\n";
    // A newly written file has no execute permission, so without this the script could not be
    // started.
    fs::permissions(dir + "/Kestrilo", fs::perms(0755));
  }
  // The callback ignores the pointer it is given and returns `p`, so this works both for the first
  // pointer of a layout and for replacing an existing one completely.
  void Point(const update::CurrentPointer& p) {
    ASSERT_TRUE(
        update::UpdateCurrentPointer(
            paths_.CurrentPointerPath,
            [&](const Result<update::CurrentPointer>&) -> Result<std::optional<update::CurrentPointer>> { return p; })
            .ok());
  }
  // Builds a pointer with absolute app paths and does not look at the disk, so a test can name a
  // version that is not installed. An empty `previous` leaves its path empty too; otherwise the
  // path would be the versions directory itself.
  update::CurrentPointer Named(const std::string& current, const std::string& previous) {
    update::CurrentPointer p;
    p.CurrentVersion = current;
    p.CurrentAppPath = paths_.VersionsDir + "/" + current;
    p.PreviousVersion = previous;
    if (!previous.empty()) p.PreviousAppPath = paths_.VersionsDir + "/" + previous;
    p.Channel = "stable";
    return p;
  }

  // Starts the real launcher; its update checks go to `manifest_url`.
  void StartLauncher(const std::string& manifest_url) {
    // The additions go on top of the inherited environment. The base directory has to be base_, or
    // the launcher would write its session file where Invoke does not look.
    std::vector<std::string> env = test::InheritedEnv();
    env.push_back("KESTRILO_LAUNCHER_BASE_DIR=" + base_);
    env.push_back("KESTRILO_LAUNCHER_MANIFEST_URL=" + manifest_url);
    env.push_back("KESTRILO_LAUNCHER_TEST_MODE=1");
    launcher_ = test::Process(test::LauncherBin(), {}, env, base_ + "/launcher.err");
    // This proves only that the process was started. The session file and the socket appear later,
    // so callers poll with Eventually before relying on an answer.
    ASSERT_TRUE(launcher_.started());
  }

  // Declared first and therefore destroyed last, after launcher_, so the directory outlives the
  // object for the process working in it.
  test::TempDir tmp_{"kestrilo-ctl"};
  std::string base_, log_;
  platform::AppPaths paths_;
  test::Process launcher_;
};

TEST_F(Ctl, ShowsAndSteersARunningLauncher) {
  // The manifest names the installed version: the check finds nothing new.
  update::testing::LoopbackServer server;
  server.Handle(
      "/m.json", [&](update::testing::LoopbackServer::Conn& c, const update::testing::LoopbackServer::Request&) {
        c.Respond(200,
                  R"({"schemaVersion":1,"channel":"stable","platform":"darwin-arm64","version":"1.0.0","url":")" +
                      server.URL("/a.zip") + R"(","sha256":"00","size":1,"packageKind":"zip","artifactType":"zip"})",
                  {{"Content-Type", "application/json"}});
      });
  Install("0.8.0");
  Install("0.9.0");
  Install("1.0.0");
  Point(Named("1.0.0", "0.9.0"));
  StartLauncher(server.URL("/m.json"));
  Outcome o;
  ASSERT_TRUE(test::Eventually([&] {
    o = Invoke({"status"});
    // Ready, and the start's check (in a worker process) is over.
    return o.status == 0 && o.out.find("heartbeat:  never") == std::string::npos &&
           o.out.find("state:      launching\n") == std::string::npos &&
           o.out.find("state:      checking\n") == std::string::npos && o.out.find("checked:    ") != std::string::npos;
  })) << o.err
      << o.out;
  EXPECT_NE(o.out.find("state:      idle\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("current:    1.0.0\n"), std::string::npos) << o.out;
  // What the dash of "latest" stands for, where the check went and when.
  EXPECT_NE(o.out.find("latest:     - (no newer release on offer)\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("manifest:   " + server.URL("/m.json") + "\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(", ok\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("checked:    20"), std::string::npos) << o.out;

  o = Invoke({"status", "--json"});
  ASSERT_EQ(o.status, 0) << o.err;
  Result<ipc::Status> s = json::Decode<ipc::Status>(o.out, 8);
  ASSERT_TRUE(s) << o.out;
  EXPECT_EQ(s->CurrentVersion, "1.0.0");

  o = Invoke({"check"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("state:      idle\n"), std::string::npos) << o.out;

  // The channel: shown, chosen and kept in the pointer, a bad name refused.
  o = Invoke({"channel"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "channel:    stable\nmanifest:   " + server.URL("/m.json") + "\n");
  o = Invoke({"channel", "beta"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "channel:    beta (from the next check on)\nmanifest:   " + server.URL("/m.json") + "\n");
  EXPECT_EQ(update::ReadCurrentPointer(paths_.CurrentPointerPath).value_or(update::CurrentPointer{}).Channel, "beta");
  o = Invoke({"channel", "be/ta"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "kestrilo-ctl: set-channel refused: channel \"be/ta\" is not a single safe name: use letters, digits, "
            "\".\", \"_\", \"-\" and \"+\"\n");
  o = Invoke({"channel", "stable"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(update::ReadCurrentPointer(paths_.CurrentPointerPath).value_or(update::CurrentPointer{}).Channel, "stable");

  // An idle launcher leaves pruning to us; the versions the pointer names stay.
  o = Invoke({"prune"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "removed " + paths_.VersionsDir + "/0.8.0 (" +
                       std::to_string(fs::file_size(paths_.VersionsDir + "/1.0.0/Kestrilo")) + " B)\n");
  EXPECT_TRUE(fs::exists(paths_.VersionsDir + "/0.9.0"));
  EXPECT_TRUE(fs::exists(paths_.VersionsDir + "/1.0.0"));

  // Nothing staged: the launcher refuses to apply, and says why.
  o = Invoke({"apply"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("kestrilo-ctl: apply-on-restart refused: ")) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;

  // A session file with another token: refused by the launcher.
  std::string session = platform::SessionFilePath(paths_.StateDir);
  ASSERT_FALSE(
      ipc::WriteSessionFile(session, ipc::EndpointForOS("", paths_.LauncherDir), std::string(64, 'a'), Time::Now()));
  o = Invoke({"status"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "kestrilo-ctl: get-status refused: bad token\n");

  // The launcher killed, its session file stays behind.
  StopLauncher();
  o = Invoke({"status"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "kestrilo-ctl: no running launcher: the session file at " + session + " is stale\n");
}

// A listener at the layout's endpoint that answers every connection with
// `answer` after reading the request line, which it keeps in `*request`
// when given.
class CannedLauncher {
 public:
  CannedLauncher(const platform::AppPaths& paths, std::string answer, std::string* request = nullptr)
      : answer_(std::move(answer)) {
    std::string endpoint = ipc::EndpointForOS("", paths.LauncherDir);
    Result<ipc::LocalListener> l = ipc::listenLocal(endpoint);
    EXPECT_TRUE(l);
    if (!l) return;
    listener_ = std::move(*l);
    EXPECT_FALSE(ipc::WriteSessionFile(platform::SessionFilePath(paths.StateDir), endpoint, "t0ken", Time::Now()));
    thread_ = std::thread([this, request] {
      for (;;) {
        if (ipc::waitFd(listener_.fd(), POLLIN, DeadlineFromNow(seconds(10)), -1) != ipc::Readiness::kReady) return;
        int fd = listener_.Accept();
        if (fd < 0) continue;
        ipc::Conn conn(fd, "");
        conn.SetReadDeadline(DeadlineFromNow(seconds(5)));
        conn.SetWriteDeadline(DeadlineFromNow(seconds(5)));
        char buf[4096];
        std::string got;
        while (got.find('\n') == std::string::npos) {
          ipc::Conn::ReadResult r = conn.Read(buf, sizeof buf);
          got.append(buf, r.n);
          if (r.err) break;
        }
        if (request != nullptr) *request = got;
        (void)conn.WriteAll(answer_);
        return;
      }
    });
  }
  ~CannedLauncher() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::string answer_;
  ipc::LocalListener listener_;
  std::thread thread_;
};

TEST_F(Ctl, BadAnswersAreOneLineFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string answer;
    std::string err;  // the whole line, or its start when it ends with "..."
  };
  const Case cases[] = {
      {"refused",
       {"apply", "--now"},
       R"({"ok":false,"status":{"state":"error","lastError":"download failed"},"error":"download failed"})"
       "\n",
       "kestrilo-ctl: restart-and-apply refused: download failed\n"},
      {"refused without a reason", {"check"}, "{\"ok\":false}\n", "kestrilo-ctl: check-now refused: no reason given\n"},
      {"channel refused",
       {"channel", "beta"},
       R"({"ok":false,"error":"the update channel is set to \"nightly\" by KESTRILO_UPDATE_CHANNEL, which the app )"
       R"(cannot change"})"
       "\n",
       "kestrilo-ctl: set-channel refused: the update channel is set to \"nightly\" by KESTRILO_UPDATE_CHANNEL, which "
       "the app cannot change\n"},
      {"malformed", {"status"}, "this is not json\n", "kestrilo-ctl: ..."},
      {"no status", {"status"}, "{\"ok\":true}\n", "kestrilo-ctl: get-status: the answer carries no status\n"},
      {"oversized", {"status"}, "{\"ok\":true,\"error\":\"" + std::string(70000, 'x') + "\"}\n", "kestrilo-ctl: ..."},
      {"closed at once", {"status"}, "", "kestrilo-ctl: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o;
    {
      CannedLauncher launcher(paths_, c.answer);
      o = Invoke(c.args);
    }
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    if (c.err.ends_with("...")) {
      EXPECT_TRUE(o.err.starts_with(c.err.substr(0, c.err.size() - 3))) << o.err;
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    } else {
      EXPECT_EQ(o.err, c.err);
    }
  }
}

// An operator's check is a person's: it says so, and the launcher offers it
// a release whatever its rollout. The other commands send no payload of note.
TEST_F(Ctl, ACheckIsUserInitiated) {
  struct Case {
    std::vector<std::string> args;
    std::string command, payload;
  };
  const Case cases[] = {
      {{"check"}, "check-now", R"({"userInitiated":true})"},
      {{"apply"}, "apply-on-restart", "{}"},
      {{"status"}, "get-status", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::string line;
    {
      CannedLauncher launcher(paths_,
                              R"({"ok":true,"status":{"state":"idle"}})"
                              "\n",
                              &line);
      EXPECT_EQ(Invoke(c.args).status, 0);
    }
    Result<ipc::request> req = json::Decode<ipc::request>(line.substr(0, line.find('\n')));
    ASSERT_TRUE(req) << line;
    EXPECT_EQ(req->Command, c.command);
    ASSERT_TRUE(req->Payload);
    EXPECT_EQ(json::Encode(*req->Payload), c.payload);
  }
}

TEST_F(Ctl, UsageAndNoLauncher) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_start;
  };
  // The layout is empty, so the bad command lines show that usage errors (status 2) are reported
  // without a launcher, while a valid status command gets as far as looking for the session file
  // and fails with 1.
  const Case cases[] = {
      {{}, 2, "kestrilo-ctl: a command is required (see kestrilo-ctl --help)\n"},
      {{"frobnicate"}, 2, "kestrilo-ctl: unknown command \"frobnicate\" (see kestrilo-ctl --help)\n"},
      {{"status", "--yaml"}, 2, "kestrilo-ctl: unexpected argument \"--yaml\" for status (see kestrilo-ctl --help)\n"},
      {{"status"}, 1, "kestrilo-ctl: no running launcher: no session file at " + paths_.StateDir + "/"},
      {{"--help"}, 0, ""},
      {{"prune", "--help"}, 0, ""},
  };
  for (const Case& c : cases) {
    // The first case has no arguments, so args[0] may be read only after the check for empty.
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    Outcome o = Invoke(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_TRUE(o.err.starts_with(c.err_start)) << o.err;
    // Status 0 marks the help cases. Their err_start is empty and matches any text, so the check
    // on `out` is what tests them.
    if (c.status == 0) {
      EXPECT_TRUE(o.out.starts_with("usage: kestrilo-ctl COMMAND")) << o.out;
    }
  }
}

// The end of the log, across the older file when the newer one is short; a
// line still being written is left out.
TEST_F(Ctl, LogShowsTheEndOfTheLaunchersLogFile) {
  const std::string log = platform::LauncherLogPathIn(paths_.StateDir);
  Outcome none = Invoke({"log"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(none.err.starts_with("kestrilo-ctl: no launcher log: open " + log + ": ")) << none.err;

  fs::create_directories(paths_.StateDir);
  std::ofstream(log + ".1") << "a\nb\nc\n";
  std::ofstream(log) << "d\ne\nhalf";
  EXPECT_EQ(Invoke({"log", "--lines", "3"}).out, "c\nd\ne\n");
  EXPECT_EQ(Invoke({"log"}).out, "a\nb\nc\nd\ne\n");
  for (const char* bad : {"0", "-1", "x", "", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    Outcome o = Invoke({"log", "--lines", bad});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "kestrilo-ctl: log --lines takes a count of lines above 0 (see kestrilo-ctl --help)\n");
  }
}

TEST_F(Ctl, StatusSaysSoWhenNoLauncherRunsAnyMore) {
  Install("1.0.0");
  Point(Named("1.0.0", ""));
  const std::string session = platform::SessionFilePath(paths_.StateDir);
  struct Case {
    const char* name;
    int signo;
    std::string err;
  };
  const Case cases[] = {
      // Ended on request: it took its session file along.
      {"SIGTERM", SIGTERM, "kestrilo-ctl: no running launcher: no session file at " + session + "\n"},
      // Killed: its session file and socket are left behind.
      {"SIGKILL", SIGKILL, "kestrilo-ctl: no running launcher: the session file at " + session + " is stale\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartLauncher("http://127.0.0.1:1/m.json");
    Outcome o;
    ASSERT_TRUE(test::Eventually([&] { return (o = Invoke({"status"})).status == 0; })) << o.err;
    launcher_.Kill(c.signo);
    if (c.signo != SIGKILL) {
      EXPECT_EQ(launcher_.Wait(seconds(20)), 0);
    }
    o = Invoke({"status"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
    // No launcher can be working on the tree: prune goes on.
    o = Invoke({"prune", "--dry-run"});
    EXPECT_EQ(o.status, 0) << o.err;
    StopLauncher();
  }
}

TEST_F(Ctl, PruneKeepsEveryVersionThePointerNames) {
  for (const char* v : {"0.7.0", "0.8.0", "0.9.0", "1.0.0", "1.1.0", "old"}) Install(v);
  fs::create_directories(paths_.VersionsDir + "/custom/1.2.0");
  update::CurrentPointer p = Named("1.0.0", "0.9.0");
  p.LastKnownGoodVersion = "0.8.0";
  p.PendingVersion = "1.1.0";
  Point(p);
  Outcome o = Invoke({"prune", "--dry-run"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("would remove " + paths_.VersionsDir + "/0.7.0 ("), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("would remove " + paths_.VersionsDir + "/custom ("), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("would remove " + paths_.VersionsDir + "/old ("), std::string::npos) << o.out;
  // Of the seven entries, the pointer names 1.0.0 as current, 0.9.0 as previous, 0.8.0 as last
  // known good and 1.1.0 as pending. That leaves 0.7.0, custom and old, one line each.
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 3) << o.out;
  EXPECT_TRUE(fs::exists(paths_.VersionsDir + "/0.7.0"));

  // A current version in a directory of another name is kept by its path,
  // and so is the directory around it.
  p.CurrentAppPath = "versions/custom/1.2.0";
  // CurrentVersion is still 1.0.0 while the path now leads to custom/1.2.0, so both directories
  // must survive: one is kept by name, the other by path.
  Point(p);
  // Not named by the pointer either, yet prune must leave it: a staging directory may belong to an
  // unpacking that is still going on.
  fs::create_directories(paths_.VersionsDir + "/1.3.0.staging");
  o = Invoke({"prune"});
  EXPECT_EQ(o.status, 0) << o.err;
  for (const char* v : {"0.8.0", "0.9.0", "1.0.0", "1.1.0", "custom/1.2.0", "1.3.0.staging"}) {
    EXPECT_TRUE(fs::exists(paths_.VersionsDir + "/" + v)) << v;
  }
  EXPECT_FALSE(fs::exists(paths_.VersionsDir + "/0.7.0"));
  EXPECT_FALSE(fs::exists(paths_.VersionsDir + "/old"));

  // Without a readable pointer nothing is removed.
  fs::remove(paths_.CurrentPointerPath);
  // The backup goes as well, so that no copy of the pointer is left to read. Treating a missing
  // pointer as one that names nothing would delete every version.
  fs::remove(files::BackupFileName(paths_.CurrentPointerPath));
  o = Invoke({"prune"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("kestrilo-ctl: prune refused: ")) << o.err;
  EXPECT_TRUE(fs::exists(paths_.VersionsDir + "/1.0.0"));
}

TEST_F(Ctl, DoctorReportsTheLayout) {
  Install("1.0.0");
  Point(Named("1.0.0", "0.9.0"));  // 0.9.0 is not installed
  fs::create_directories(paths_.VersionsDir + "/2.0.0.staging");
  fs::create_directories(paths_.AppRoot + "/downloads");
  std::ofstream(paths_.AppRoot + "/downloads/app-2.0.0.zip.partial") << "half";
  Outcome o = Invoke({"doctor"});
  EXPECT_EQ(o.status, 1);
  const std::string v = paths_.VersionsDir;
  EXPECT_NE(o.out.find("ok       pointer " + paths_.CurrentPointerPath + "\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("ok       current 1.0.0: " + v + "/1.0.0/Kestrilo\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("PROBLEM  previous 0.9.0: app executable is missing"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("leftover staging directory " + v + "/2.0.0.staging, removed at the next start\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("leftover partial or temporary file " + paths_.AppRoot +
                       "/downloads/app-2.0.0.zip.partial, removed at the next start\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("version  1.0.0: " + std::to_string(fs::file_size(v + "/1.0.0/Kestrilo")) + " B\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("1 problem\n"), std::string::npos) << o.out;

  fs::remove_all(v + "/2.0.0.staging");
  fs::remove_all(paths_.AppRoot + "/downloads");
  Point(Named("1.0.0", ""));
  o = Invoke({"doctor"});
  EXPECT_EQ(o.status, 0) << o.out;
}

// A status answer of a running launcher in `state`, naming `latest` as the
// available release.
std::string StatusAnswer(const std::string& state, const std::string& latest = "", const std::string& error = "") {
  // Optional fields are left out when empty, as opposed to being sent as empty strings.
  // StatusAnswer("available", "1.1.0") gives
  // {"ok":true,"status":{"state":"available","latestVersion":"1.1.0"}} and a newline. Values are
  // pasted in without escaping, so they must not contain quotes or backslashes.
  std::string status = R"({"state":")" + state + "\"";
  if (!error.empty()) status += R"(,"lastError":")" + error + "\"";
  if (!latest.empty()) status += R"(,"latestVersion":")" + latest + "\"";
  return R"({"ok":true,"status":)" + status + "}}\n";
}

TEST_F(Ctl, StatusShowsTheReleaseControls) {
  ASSERT_FALSE(files::MakeDirs(paths_.StateDir, 0700));
  ASSERT_FALSE(files::WriteFileAtomic(update::RolloutBucketPath(paths_.StateDir), R"({"bucket":57})"));
  Outcome o;
  {
    CannedLauncher launcher(
        paths_,
        R"({"ok":true,"status":{"state":"idle","currentVersion":"1.0.0","rolloutPercent":10,"minimumVersion":"1.1.0","updateRequired":true}})"
        "\n");
    o = Invoke({"status"});
  }
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("rollout:    10% of installs (this install: bucket 57)\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("minimum:    1.1.0 (this version is older: update required)\n"), std::string::npos) << o.out;

  // A halt shows as one, not as a release without a rollout.
  {
    CannedLauncher launcher(paths_,
                            R"({"ok":true,"status":{"state":"idle","currentVersion":"1.0.0","rolloutHalted":true}})"
                            "\n");
    o = Invoke({"status"});
  }
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("rollout:    halted: the release is offered to no install\n"), std::string::npos) << o.out;
}

TEST_F(Ctl, StatusAndDoctorTellAnAppNotRespondingAndAFailedRequiredRelease) {
  Install("1.0.0");
  Point(Named("1.0.0", ""));
  const std::string quiet =
      R"({"ok":true,"status":{"state":"idle","currentVersion":"1.0.0","lastHeartbeatAt":"2026-01-01T00:00:00Z",)"
      R"("notRespondingSince":"2026-01-01T00:00:45.5+01:00","minimumVersion":"1.1.0","updateRequired":true,)"
      R"("requiredReleaseFailed":true}})"
      "\n";
  const std::string well =
      R"({"ok":true,"status":{"state":"idle","currentVersion":"1.0.0","lastHeartbeatAt":"2026-01-01T00:00:00Z",)"
      R"("minimumVersion":"1.1.0","updateRequired":true}})"
      "\n";
  const std::string not_responding = "app:        not responding since 2026-01-01T00:00:45.5+01:00\n";
  const std::string failed =
      "required:   the release this version must update to failed to start here and is not tried again "
      "(kestrilo-ctl doctor lists it)\n";
  const std::string doctor_line = "app      not responding since 2025-12-31T23:00:45Z\n";
  struct Case {
    const char* name;
    std::string answer;
    bool told;
  } cases[] = {{"not responding, required release failed", quiet, true}, {"answering", well, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o;
    {
      CannedLauncher launcher(paths_, c.answer);
      o = Invoke({"status"});
    }
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("minimum:    1.1.0 (this version is older: update required)\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("heartbeat:  2026-01-01T00:00:00Z\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find(not_responding) != std::string::npos, c.told) << o.out;
    EXPECT_EQ(o.out.find(failed) != std::string::npos, c.told) << o.out;
    EXPECT_EQ(o.out.find("not responding") != std::string::npos, c.told) << o.out;

    {
      CannedLauncher launcher(paths_, c.answer);
      o = Invoke({"doctor"});
    }
    EXPECT_EQ(o.status, 0) << o.out;  // the layout is not at fault
    EXPECT_EQ(o.out.find(doctor_line) != std::string::npos, c.told) << o.out;
    EXPECT_EQ(o.out.find("not responding") != std::string::npos, c.told) << o.out;
  }
}

TEST_F(Ctl, DoctorListsFailedReleasesAndForgetFailedClearsThem) {
  Install("1.0.0");
  Point(Named("1.0.0", ""));
  ASSERT_FALSE(update::ChangeReleaseRecord(paths_.StateDir, [](update::ReleaseRecord& r) {
    r.Failed.push_back({"1.1.0", "abcd", Time::FromUnix(1700000000), "app-ready timeout"});
    r.Failed.push_back({"1.2.0", "", Time::FromUnix(1700000060), "app exited before ready"});
    return true;
  }));
  Outcome o = Invoke({"doctor"});
  EXPECT_EQ(o.status, 0) << o.out;  // not a fault of the layout
  EXPECT_NE(o.out.find("failed   1.1.0 (sha256 abcd) at 2023-11-14T22:13:20Z: app-ready timeout\n"
                       "failed   1.2.0 at 2023-11-14T22:14:20Z: app exited before ready\n"
                       "         kestrilo-ctl forget-failed lets them be offered again\n"),
            std::string::npos)
      << o.out;

  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out, err;
    size_t left;
  };
  const Step steps[] = {
      {{"forget-failed", "1.1.0", "1.2.0"},
       2,
       "",
       "kestrilo-ctl: forget-failed takes at most one version (see kestrilo-ctl --help)\n",
       2},
      {{"forget-failed", "9.9.9"}, 0, "no failed release of version 9.9.9 is recorded\n", "", 2},
      {{"forget-failed", "1.2.0"},
       0,
       "forgot 1 failed release; the next check offers it again (kestrilo-ctl check)\n",
       "",
       1},
      {{"forget-failed"}, 0, "forgot 1 failed release; the next check offers it again (kestrilo-ctl check)\n", "", 0},
      {{"forget-failed"}, 0, "no failed release is recorded\n", "", 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args.back());
    o = Invoke(step.args);
    EXPECT_EQ(o.status, step.status);
    EXPECT_EQ(o.out, step.out);
    EXPECT_EQ(o.err, step.err);
    EXPECT_EQ(update::ReadReleaseRecord(paths_.StateDir)->Failed.size(), step.left);
  }
  o = Invoke({"doctor"});
  EXPECT_EQ(o.out.find("failed "), std::string::npos) << o.out;
}

// A missed ready time is no failure; the doctor tells it apart, and
// forget-failed forgets it with the failures, so the release starts over.
TEST_F(Ctl, DoctorListsMissedReadyTimesAndForgetFailedForgetsThem) {
  Install("1.0.0");
  Point(Named("1.0.0", ""));
  ASSERT_FALSE(update::ChangeReleaseRecord(paths_.StateDir, [](update::ReleaseRecord& r) {
    r.MissedReady.push_back({"1.1.0", "abcd", Time::FromUnix(1700000000), "app-ready timeout"});
    r.MissedReady.push_back({"1.2.0", "", Time::FromUnix(1700000060), "app-ready timeout"});
    r.Failed.push_back({"1.2.0", "", Time::FromUnix(1700000120), "app exited before ready"});
    return true;
  }));
  Outcome o = Invoke({"doctor"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("missed   1.1.0 (sha256 abcd) at 2023-11-14T22:13:20Z: app-ready timeout; offered again with "
                       "twice the ready timeout\n"
                       "missed   1.2.0 at 2023-11-14T22:14:20Z: app-ready timeout; offered again with twice the ready "
                       "timeout\n"),
            std::string::npos)
      << o.out;

  struct Step {
    std::vector<std::string> args;
    std::string out;
    size_t failed_left, missed_left;
  };
  const Step steps[] = {
      {{"forget-failed", "1.2.0"},
       "forgot 1 failed release; the next check offers it again (kestrilo-ctl check)\n"
       "forgot 1 missed ready time; the next start has the usual ready timeout\n",
       0,
       1},
      {{"forget-failed"}, "forgot 1 missed ready time; the next start has the usual ready timeout\n", 0, 0},
      {{"forget-failed"}, "no failed release is recorded\n", 0, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args.back());
    o = Invoke(step.args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, step.out);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(update::ReadReleaseRecord(paths_.StateDir)->Failed.size(), step.failed_left);
    EXPECT_EQ(update::ReadReleaseRecord(paths_.StateDir)->MissedReady.size(), step.missed_left);
  }
  o = Invoke({"doctor"});
  EXPECT_EQ(o.out.find("missed "), std::string::npos) << o.out;
}

TEST_F(Ctl, InstallRefusesWhatTheLauncherWouldAndLeavesNothing) {
  // Sources: a good version directory, one whose link leads out, one without
  // an executable, a zip with an entry that climbs out, and a plain file.
  const std::string src = tmp_.Sub("src");
  auto app_dir = [&](const std::string& name) {
    const std::string d = src + "/" + name;
    fs::create_directories(d + "/resources");
    std::ofstream(d + "/Kestrilo") << "#!/bin/sh\nexec '" << test::BesideLauncher("kestrilo-test-app") << "' ready '"
                                   << log_ << "'\n";
    fs::permissions(d + "/Kestrilo", fs::perms(0755));
    std::ofstream(d + "/resources/app.js") << "ok";
    return d;
  };
  const std::string good = app_dir("good");
  const std::string escaping = app_dir("escaping");
  fs::create_symlink("../../../etc", escaping + "/resources/etc");
  const std::string no_exe = app_dir("no-exe");
  fs::remove(no_exe + "/Kestrilo");
  ASSERT_EQ(
      update::testing::WriteZip(src + "/climbing.zip", {update::testing::ZipFile("Kestrilo", "#!/bin/sh\n", 0100755),
                                                        update::testing::ZipFile("../evil", "x")}),
      "");
  std::ofstream(src + "/notes.txt") << "not an archive";

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // its start
  };
  const Case cases[] = {
      {{"install", good}, 2, "kestrilo-ctl: install takes the source"},
      {{"install", good, "1.0.0.staging"},
       1,
       "kestrilo-ctl: install refused: \"1.0.0.staging\" is not a version name\n"},
      {{"install", good, "../1.0.0"}, 1, "kestrilo-ctl: install refused: \"../1.0.0\" is not a version name\n"},
      // The packer refuses it too: a line feed would split every line that names the version.
      {{"install", good, "1.0.0\n"}, 1, "kestrilo-ctl: install refused: \"1.0.0\\n\" is not a version name\n"},
      {{"install", good, std::string("1.0\0x", 5)}, 1, "kestrilo-ctl: install refused: \""},
      {{"install", src + "/missing", "1.0.0"},
       1,
       "kestrilo-ctl: install refused: " + src + "/missing: No such file or directory\n"},
      {{"install", escaping, "1.0.0"}, 1, "kestrilo-ctl: install refused: "},
      {{"install", no_exe, "1.0.0"}, 1, "kestrilo-ctl: install refused: "},
      {{"install", src + "/climbing.zip", "1.0.0"}, 1, "kestrilo-ctl: install refused: unsafe zip path \"../evil\""},
      {{"install", src + "/notes.txt", "1.0.0"}, 1, "kestrilo-ctl: install refused: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "");
    Outcome o = Invoke(c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(fs::exists(paths_.CurrentPointerPath));
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(paths_.VersionsDir, ec) || fs::is_empty(paths_.VersionsDir, ec));
  }

  // The good one installs once; a second install of anything is refused.
  Outcome o = Invoke({"install", good, "1.0.0"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "installed 1.0.0 into " + paths_.VersionsDir +
                       "/1.0.0; current.json names it, and "
                       "kestrilo-launcher starts " +
                       paths_.VersionsDir + "/1.0.0/Kestrilo\n");
  update::CurrentPointer p = *update::ReadCurrentPointer(paths_.CurrentPointerPath);
  EXPECT_EQ(p.CurrentVersion, "1.0.0");
  EXPECT_EQ(p.CurrentAppPath, "versions/1.0.0");
  EXPECT_EQ(p.Channel, "stable");
  o = Invoke({"install", good, "1.1.0"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "kestrilo-ctl: install refused: the layout has a current version already (1.0.0); later versions come "
            "through the release manifest\n");
  EXPECT_FALSE(fs::exists(paths_.VersionsDir + "/1.1.0"));
  EXPECT_FALSE(fs::exists(paths_.StateDir + "/install.tmp"));

  // What it installed is what the launcher starts.
  StartLauncher("");
  ASSERT_TRUE(test::Eventually([&] {
    o = Invoke({"status"});
    return o.status == 0 && o.out.find("heartbeat:  never") == std::string::npos;
  })) << o.err
      << o.out;
  EXPECT_NE(o.out.find("current:    1.0.0\n"), std::string::npos) << o.out;
}

TEST_F(Ctl, CheckThatFailedExitsOne) {
  Outcome o;
  {
    // The answer says ok, so the request was accepted, but the state is error. That is why the
    // message reads "failed" and not "refused", and why the status is still printed on `out`.
    CannedLauncher launcher(paths_, StatusAnswer("error", "", "fetch manifest: connection refused"));
    o = Invoke({"check"});
  }
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "kestrilo-ctl: check-now failed: fetch manifest: connection refused\n");
  EXPECT_NE(o.out.find("state:      error\n"), std::string::npos) << o.out;
}

TEST_F(Ctl, PruneAsksTheRunningLauncher) {
  for (const char* v : {"0.9.0", "1.0.0", "1.1.0"}) Install(v);
  Point(Named("1.0.0", ""));
  const std::string downloads = platform::DownloadsDir(paths_.AppRoot);
  fs::create_directories(downloads);
  // Five bytes, which prune later reports as "(5 B)".
  std::ofstream(downloads + "/kestrilo-1.0.0.zip") << "whole";
  std::ofstream(downloads + "/kestrilo-1.1.0.zip.partial") << "half";
  // A download that could be continued, of a release that no one waits for.
  WritePair(downloads + "/kestrilo-1.2.0.zip", 600, 1000);

  // Downloading: the tree is not ours, and the refusal says what it waits for.
  Outcome o;
  {
    CannedLauncher launcher(paths_, StatusAnswer("downloading", "1.1.0"));
    o = Invoke({"prune"});
  }
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "kestrilo-ctl: prune refused: the running launcher is downloading an update; try again when it has "
            "finished\n");
  EXPECT_TRUE(fs::exists(paths_.VersionsDir + "/0.9.0"));

  // An update merely available: prune runs, and keeps the version the running
  // launcher names although the pointer does not.
  {
    CannedLauncher launcher(paths_, StatusAnswer("available", "1.1.0"));
    o = Invoke({"prune"});
  }
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(fs::exists(paths_.VersionsDir + "/0.9.0"));
  // 1.1.0 is kept only because the answer names it as the latest version; 0.9.0 is named by
  // neither the answer nor the pointer.
  EXPECT_TRUE(fs::exists(paths_.VersionsDir + "/1.1.0"));
  // Every recorded version is unpacked: its archive goes; a download in
  // progress is no archive.
  EXPECT_NE(o.out.find("removed " + downloads + "/kestrilo-1.0.0.zip (5 B)\n"), std::string::npos) << o.out;
  EXPECT_TRUE(fs::exists(downloads + "/kestrilo-1.1.0.zip.partial"));
  // A download that could be continued goes with its record, never the
  // record alone as if it were an archive.
  EXPECT_NE(o.out.find("removed " + downloads + "/kestrilo-1.2.0.zip.resume ("), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("removed " + downloads + "/kestrilo-1.2.0.zip.partial (600 B)\n"), std::string::npos) << o.out;
  EXPECT_FALSE(fs::exists(downloads + "/kestrilo-1.2.0.zip.resume"));
  EXPECT_FALSE(fs::exists(downloads + "/kestrilo-1.2.0.zip.partial"));

  // An available release not installed yet may reuse its archive, or
  // continue its download: archives and resumable downloads stay.
  std::ofstream(downloads + "/kestrilo-1.2.0.zip") << "whole";
  // The available release, 1.2.0, now has no version directory. In that state downloads are kept
  // as a whole: even the pair for 1.3.0, which nothing names, has to stay.
  WritePair(downloads + "/kestrilo-1.3.0.zip", 600, 1000);
  {
    CannedLauncher launcher(paths_, StatusAnswer("available", "1.2.0"));
    o = Invoke({"prune"});
  }
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(fs::exists(downloads + "/kestrilo-1.2.0.zip"));
  EXPECT_TRUE(fs::exists(downloads + "/kestrilo-1.3.0.zip.partial"));
  EXPECT_TRUE(fs::exists(downloads + "/kestrilo-1.3.0.zip.resume"));
  // The launcher now names 1.2.0 and the pointer only 1.0.0, so nothing protects 1.1.0 any longer.
  EXPECT_FALSE(fs::exists(paths_.VersionsDir + "/1.1.0"));
}

// An update worker whose install stands still at each step until the test
// lets it go on: 1 while it downloads, 2 inside its unpack (the layout lock
// held, the staging directory half written), 3 after the rename into
// versions/ with the lock let go, before the launcher hears of it. Its
// checks offer 1.1.0, then 1.2.0.
class HeldWorker final : public update::Worker {
 public:
  Result<manifest::Manifest> Check(const Context&, const update::CheckRequest&) override {
    manifest::Manifest m;
    m.SchemaVersion = 1;
    m.Channel = "stable";
    m.Platform = "darwin-arm64";
    m.Version = checks_.fetch_add(1) == 0 ? "1.1.0" : "1.2.0";
    m.URL = "http://127.0.0.1:1/kestrilo-" + m.Version + ".zip";
    m.SHA256 = std::string(64, 'a');
    m.Size = 10;
    m.PackageKind = "zip";
    m.ArtifactType = "zip";
    return m;
  }
  Result<std::string> Install(const Context&, const update::InstallRequest& r,
                              const update::InstallEvents& events) override {
    const std::string downloads = platform::DownloadsDir(r.UpdateRoot);
    if (Error err = files::MakeDirs(downloads, 0755)) return Fail(err);
    events.OnState("downloading");
    std::ofstream(files::PartialFileName(platform::ArtifactPath(r.UpdateRoot, "kestrilo-1.1.0.zip"))) << "half";
    reach(1);
    events.OnState("verifying");
    Result<std::string> staged;
    {
      Result<update::LayoutLock> layout = update::LayoutLock::Acquire(r.PointerPath);
      if (!layout) return Fail(layout.error());
      staged = worker::StageVersion(r.UpdateRoot, r.Release.Version, [&](const std::string& staging) {
        std::ofstream(staging + "/Kestrilo") << "#!/bin/sh\n";
        reach(2);
        return Error();
      });
    }
    reach(3);
    return staged;
  }
  // Waits until the install stands at `step`.
  bool At(int step) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return at_ == step; });
  }
  // Waits until the install stands at `step`, then lets it go on.
  bool Pass(int step) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return at_ == step; })) return false;
    passed_ = step;
    cv_.notify_all();
    return true;
  }

 private:
  void reach(int step) {
    std::unique_lock lock(mu_);
    at_ = step;
    cv_.notify_all();
    cv_.wait(lock, [&] { return passed_ >= step; });
  }

  std::atomic<int> checks_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int at_ = 0;
  int passed_ = 0;
};

class NoLines final : public logging::Sink {
 public:
  void Write(std::string_view) override {}
};

// The version a running launcher stages is on disk before the pointer
// records it pending; prune takes it neither while the download runs, nor
// inside the unpack, nor between the rename and the pending mark, whatever
// a check meanwhile made the available release; once pending, it is kept
// as the pointer's.
TEST_F(Ctl, PruneNeverRemovesWhatTheRunningLauncherStages) {
  Install("1.0.0");
  Point(Named("1.0.0", ""));
  auto worker = std::make_shared<HeldWorker>();
  update::Config u;
  u.ManifestURL = "http://127.0.0.1:1/m.json";
  u.Channel = "stable";
  u.Platform = "darwin-arm64";
  u.CurrentVersion = "1.0.0";
  u.AppRoot = paths_.AppRoot;
  u.StateDir = paths_.StateDir;
  u.Worker = worker;
  supervisor::Config config;
  config.AppRoot = paths_.AppRoot;
  config.OS = "linux";
  config.UpdateService = update::NewService(u, RealClock());
  logging::Logger logger(std::make_shared<NoLines>());
  std::shared_ptr<supervisor::Supervisor> launcher = supervisor::New(logger, config, RealClock());
  ipc::Server server;
  server.Endpoint = ipc::EndpointForOS("", paths_.LauncherDir);
  server.Token = "t0ken";
  server.Handler = launcher;
  ASSERT_FALSE(files::MakeDirs(paths_.LauncherDir, 0700));
  ASSERT_FALSE(server.Start(Context::Background()));
  ASSERT_FALSE(
      ipc::WriteSessionFile(platform::SessionFilePath(paths_.StateDir), server.Endpoint, server.Token, Time::Now()));
  const Context ctx = Context::Background();
  ASSERT_EQ(launcher->CheckNow(ctx, {}).LatestVersion, "1.1.0");
  std::thread apply([&] { launcher->ApplyOnRestart(ctx); });
  const std::string staged = paths_.VersionsDir + "/1.1.0";
  const std::string again = "; try again when it has finished\n";

  struct Row {
    const char* step;
    std::function<void()> before;
    // The worker is let go from inside its unpack while prune waits for the
    // layout lock: prune then decides with the worker between its rename and
    // the launcher's pending mark.
    bool pass_while_pruning;
    int status;
    std::string err;
    bool staged_kept;
  };
  const std::vector<Row> rows = {
      {"while it downloads", [&] { ASSERT_TRUE(worker->At(1)); }, false, 1,
       "kestrilo-ctl: prune refused: the running launcher is downloading an update" + again, false},
      {"inside its unpack, then between its rename and the pending mark, a check during the download having "
       "offered 1.2.0",
       [&] {
         launcher->CheckNow(ctx, {});
         ASSERT_TRUE(worker->Pass(1));
         ASSERT_TRUE(worker->At(2));
         const ipc::Status st = launcher->Status();
         EXPECT_EQ(st.LatestVersion, "1.2.0");
         EXPECT_EQ(st.StagingVersion, "1.1.0");
         EXPECT_EQ(st.State, "verifying");
       },
       true, 1, "kestrilo-ctl: prune refused: the running launcher is staging update 1.1.0" + again, true},
      {"once the launcher recorded it pending",
       [&] {
         ASSERT_TRUE(worker->Pass(3));
         apply.join();
         EXPECT_EQ(update::ReadCurrentPointer(paths_.CurrentPointerPath)->PendingVersion, "1.1.0");
         EXPECT_EQ(launcher->Status().StagingVersion, "");
       },
       false, 0, "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step);
    row.before();
    Outcome o;
    if (row.pass_while_pruning) {
      std::thread prune([&] { o = Invoke({"prune"}); });
      ASSERT_TRUE(worker->Pass(2));
      ASSERT_TRUE(worker->At(3));
      prune.join();
    } else {
      o = Invoke({"prune"});
    }
    EXPECT_EQ(o.status, row.status) << o.err;
    EXPECT_EQ(o.err, row.err);
    EXPECT_EQ(fs::exists(staged + "/Kestrilo"), row.staged_kept) << o.out;
    EXPECT_TRUE(fs::exists(paths_.VersionsDir + "/1.0.0"));
  }
  if (apply.joinable()) {
    (void)worker->Pass(3);
    apply.join();
  }
}

// The layout lock: prune waits while a bootstrap (or a staging) holds it, and
// so never takes a version that is about to be named.
#if KESTRILO_TEST_SEAMS
std::atomic<int> flock_calls{0};
int CountingFlock(int fd, int operation) {
  flock_calls.fetch_add(1);
  return ::flock(fd, operation);
}

TEST_F(Ctl, PruneWaitsForTheLayoutLock) {
  Install("1.0.0");
  Point(Named("1.0.0", ""));
  // The lock as another process (a bootstrap) holds it.
  Result<files::LockFile> held =
      files::LockFile::Acquire(files::LockFileName(paths_.CurrentPointerPath), files::LockFile::Wait::kBlock);
  ASSERT_TRUE(held) << held.error().text();
  // The bootstrap's new version, renamed into place but not named yet.
  Install("2.0.0");
  flock_calls = 0;
  test::ScopedFlock counting(CountingFlock);
  Outcome o;
  std::atomic<bool> done{false};
  std::thread prune([&] {
    o = Invoke({"prune"});
    done = true;
  });
  // Prune reached the lock, or (without it) finished.
  EXPECT_TRUE(test::Eventually([&] { return flock_calls.load() > 0 || done.load(); }));
  update::CurrentPointer named = Named("1.0.0", "");
  named.PendingVersion = "2.0.0";
  ASSERT_FALSE(update::WriteCurrentPointer(paths_.CurrentPointerPath, named));
  *held = files::LockFile();
  prune.join();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(fs::exists(paths_.VersionsDir + "/2.0.0"));
}
#endif  // KESTRILO_TEST_SEAMS

TEST_F(Ctl, DoctorResolvesEveryRecordedVersion) {
  const std::string v = paths_.VersionsDir;
  Install("1.0.0");
  Install("0.9.0");
  // A release that calls itself like a staging directory, recorded as pending.
  Install("2.0.0.staging");
  update::CurrentPointer p = Named("1.0.0", "");
  p.PreviousAppPath = v + "/0.9.0";  // recorded only by its path
  p.LastKnownGoodVersion = "0.8.0";  // not installed
  p.PendingVersion = "2.0.0.staging";
  Point(p);
  fs::create_directories(v + "/3.0.0.bootstrap-staging/Kestrilo.app");
  // A link in the versions directory is never followed.
  fs::create_directories(base_ + "/outside/deep");
  std::ofstream(base_ + "/outside/deep/big") << std::string(4096, 'x');
  fs::create_directory_symlink(base_ + "/outside", v + "/zz");
  fs::create_directories(paths_.StateDir);
  // The session file's temporary is swept by the next start; one of a file
  // nobody writes is not.
  std::ofstream(paths_.StateDir + "/launcher-session.json.tmp-a1B2c3") << "{";
  std::ofstream(paths_.StateDir + "/notes.json.tmp-a1B2c3") << "{";

  Outcome o = Invoke({"doctor"});
  EXPECT_EQ(o.status, 1);
  const std::string exe = std::to_string(fs::file_size(v + "/1.0.0/Kestrilo"));
  for (const std::string& line : std::vector<std::string>{
           "ok       previous: " + v + "/0.9.0/Kestrilo\n",
           "PROBLEM  last known good 0.8.0: app executable is missing\n",
           "ok       pending 2.0.0.staging waits for the next start: " + v + "/2.0.0.staging/Kestrilo\n",
           "leftover staging directory " + v + "/3.0.0.bootstrap-staging, removed at the next start\n",
           "leftover partial or temporary file " + paths_.StateDir +
               "/launcher-session.json.tmp-a1B2c3, removed at the next start\n",
           "PROBLEM  partial or temporary file " + paths_.StateDir + "/notes.json.tmp-a1B2c3\n",
           "version  zz: a link, not measured\n",
           "version  2.0.0.staging: " + exe + " B\n",
           "2 problems\n",
       }) {
    EXPECT_NE(o.out.find(line), std::string::npos) << line << o.out;
  }
  EXPECT_EQ(o.out.find("version  3.0.0.bootstrap-staging"), std::string::npos) << o.out;

  // A pending version that is not there is a problem, not "ok".
  fs::remove_all(v + "/2.0.0.staging");
  o = Invoke({"doctor"});
  EXPECT_NE(o.out.find("PROBLEM  pending 2.0.0.staging: app executable is missing\n"), std::string::npos) << o.out;
}

TEST_F(Ctl, DoctorTellsADownloadInProgressFromALeftover) {
  Install("1.0.0");
  Point(Named("1.0.0", ""));
  const std::string downloads = platform::DownloadsDir(paths_.AppRoot);
  fs::create_directories(downloads);
  std::ofstream(downloads + "/kestrilo-1.1.0.zip.partial") << "half";
  WritePair(downloads + "/kestrilo-1.2.0.zip", 600, 1000);
  Outcome o;
  {
    CannedLauncher launcher(paths_, StatusAnswer("downloading", "1.1.0"));
    o = Invoke({"doctor"});
  }
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("ok       download in progress " + downloads + "/kestrilo-1.1.0.zip.partial\n"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find(".resume"), std::string::npos) << o.out;
  // With no launcher at work it is what a killed one left, which the next
  // start removes, unless the next attempt can continue it; a record without
  // its partial is a leftover.
  fs::remove(platform::SessionFilePath(paths_));
  std::ofstream(downloads + "/kestrilo-1.3.0.zip.resume") << update::EncodeResumeRecord(
      {.URL = "https://example.com/kestrilo-1.3.0.zip", .Size = 10, .SHA256 = std::string(64, 'a'), .ETag = "\"v\""});
  o = Invoke({"doctor"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out.find("PROBLEM"), std::string::npos) << o.out;
  for (const std::string& line : std::vector<std::string>{
           "leftover partial or temporary file " + downloads +
               "/kestrilo-1.1.0.zip.partial, removed at the next start\n",
           "ok       resumable download " + downloads + "/kestrilo-1.2.0.zip.partial (600 of 1000 bytes)\n",
           "leftover partial or temporary file " + downloads +
               "/kestrilo-1.3.0.zip.resume, removed at the next start\n",
       }) {
    EXPECT_NE(o.out.find(line), std::string::npos) << line << o.out;
  }
  EXPECT_EQ(o.out.find("kestrilo-1.2.0.zip.resume"), std::string::npos) << o.out;
}

// After a cut or a kill the layout holds what the next start removes:
// temporaries of the pointer, its backup, the records and the stable
// launcher, staging directories, partial downloads. Each is told on a line of
// its own and is no problem; what the start leaves (a directory under a
// temporary's name, a temporary nobody sweeps) and anything the start cannot
// clear without a readable pointer still are.
TEST_F(Ctl, DoctorTellsLeftoversTheNextStartRemovesFromProblems) {
  Install("1.0.0");
  Point(Named("1.0.0", ""));
  const std::string v = paths_.VersionsDir;
  const std::string downloads = platform::DownloadsDir(paths_.AppRoot);
  fs::create_directories(paths_.StateDir);
  fs::create_directories(paths_.LauncherDir);
  fs::create_directories(downloads);
  fs::create_directories(platform::StagingDir(paths_.AppRoot, "1.1.0") + "/lib");
  fs::create_directories(platform::BootstrapStagingDir(paths_.AppRoot, "1.2.0"));
  const std::vector<std::string> files = {
      paths_.CurrentPointerPath + ".tmp-a1B2c3",
      paths_.CurrentPointerPath + ".bak.tmp-d4E5f6",
      update::ReleaseRecordPath(paths_.StateDir) + ".tmp-g7H8i9",
      update::RolloutBucketPath(paths_.StateDir) + ".tmp-j1K2l3",
      platform::StableLauncherPath(paths_) + ".tmp-m4N5o6",
      downloads + "/kestrilo-1.1.0.zip.partial",
      downloads + "/kestrilo-1.1.0.zip.resume.tmp-p7Q8r9",
  };
  for (const std::string& f : files) std::ofstream(f) << "half";

  Outcome o = Invoke({"doctor"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out.find("PROBLEM"), std::string::npos) << o.out;
  std::vector<std::string> lines = {
      "leftover staging directory " + platform::StagingDir(paths_.AppRoot, "1.1.0") + ", removed at the next start\n",
      "leftover staging directory " + platform::BootstrapStagingDir(paths_.AppRoot, "1.2.0") +
          ", removed at the next start\n",
  };
  for (const std::string& f : files)
    lines.push_back("leftover partial or temporary file " + f + ", removed at the next start\n");
  for (const std::string& line : lines) EXPECT_NE(o.out.find(line), std::string::npos) << line << o.out;

  // Real problems beside them still are: a directory under a temporary's
  // name, a temporary that no start sweeps.
  fs::create_directories(paths_.CurrentPointerPath + ".tmp-dir");
  std::ofstream(v + "/1.0.0.tmp-s1T2u3") << "half";
  o = Invoke({"doctor"});
  EXPECT_EQ(o.status, 1);
  for (const std::string& line : std::vector<std::string>{
           "PROBLEM  partial or temporary file " + paths_.CurrentPointerPath + ".tmp-dir\n",
           "PROBLEM  partial or temporary file " + v + "/1.0.0.tmp-s1T2u3\n",
           "2 problems\n",
       }) {
    EXPECT_NE(o.out.find(line), std::string::npos) << line << o.out;
  }
  fs::remove(paths_.CurrentPointerPath + ".tmp-dir");
  fs::remove(v + "/1.0.0.tmp-s1T2u3");

  // Without a readable pointer the start clears neither staging directories
  // nor downloads: those are problems then; the temporaries it sweeps before
  // reading the pointer are not.
  fs::remove(paths_.CurrentPointerPath);
  o = Invoke({"doctor"});
  EXPECT_EQ(o.status, 1);
  for (const std::string& line : std::vector<std::string>{
           "PROBLEM  leftover staging directory " + platform::StagingDir(paths_.AppRoot, "1.1.0") + "\n",
           "PROBLEM  partial or temporary file " + downloads + "/kestrilo-1.1.0.zip.partial\n",
           "leftover partial or temporary file " + paths_.CurrentPointerPath +
               ".tmp-a1B2c3, removed at the next start\n",
           "leftover partial or temporary file " + update::ReleaseRecordPath(paths_.StateDir) +
               ".tmp-g7H8i9, removed at the next start\n",
       }) {
    EXPECT_NE(o.out.find(line), std::string::npos) << line << o.out;
  }
}

// Nothing the launcher keeps can hold the doctor: a FIFO or a link at the
// pointer, its backup or the records is a problem it names, at once.
TEST_F(Ctl, DoctorIsNotHeldByAFifoOrALinkInTheLayout) {
  Install("1.0.0");
  Point(Named("1.0.0", ""));
  fs::create_directories(paths_.StateDir);
  const std::string record = update::ReleaseRecordPath(paths_.StateDir);
  ASSERT_EQ(mkfifo(record.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(update::RolloutBucketPath(paths_.StateDir).c_str(), 0600), 0);
  fs::remove(paths_.CurrentPointerPath);
  ASSERT_EQ(mkfifo(paths_.CurrentPointerPath.c_str(), 0600), 0);
  fs::create_symlink(paths_.AppRoot + "/elsewhere.json", paths_.CurrentPointerPath + ".bak");
  Outcome o = Invoke({"doctor"});
  EXPECT_EQ(o.status, 1);
  for (const std::string& line : std::vector<std::string>{
           "PROBLEM  pointer " + paths_.CurrentPointerPath + ": open " + paths_.CurrentPointerPath +
               ": not a regular file\n",
           "PROBLEM  release record: open " + record + ": not a regular file\n",
       }) {
    EXPECT_NE(o.out.find(line), std::string::npos) << line << o.out;
  }
  EXPECT_EQ(o.out.find("rollout  bucket"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace kestrilo::ctl
