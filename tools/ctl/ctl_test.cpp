// kestrilo-ctl against the real launcher binary, against canned answers on a
// real socket, and on a layout on disk.
#include "tools/ctl/ctl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/file_names.h"
#include "base/files.h"
#include "base/json.h"
#include "base/time.h"
#include "ipc/contract.h"
#include "ipc/session.h"
#include "ipc/socket.h"
#include "platform/app_paths.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "update/pointer.h"
#include "update/testing_server.h"

namespace kestrilo::ctl {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class Ctl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    base_ = tmp_.path();
    paths_ = platform::AppPathsFromBase(base_);
    log_ = base_ + "/app.log";
  }
  void TearDown() override { StopLauncher(); }
  void StopLauncher() {
    launcher_.Kill(SIGKILL);
    test::KillLoggedApps(log_);
  }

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
    std::ofstream(dir + "/Kestrilo") << "#!/bin/sh\nexec '" << app << "' " << mode << " '" << log_ << "'\n";
    fs::permissions(dir + "/Kestrilo", fs::perms(0755));
  }
  void Point(const update::CurrentPointer& p) {
    ASSERT_TRUE(
        update::UpdateCurrentPointer(
            paths_.CurrentPointerPath,
            [&](const Result<update::CurrentPointer>&) -> Result<std::optional<update::CurrentPointer>> { return p; })
            .ok());
  }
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
    std::vector<std::string> env = test::InheritedEnv();
    env.push_back("KESTRILO_LAUNCHER_BASE_DIR=" + base_);
    env.push_back("KESTRILO_LAUNCHER_MANIFEST_URL=" + manifest_url);
    env.push_back("KESTRILO_LAUNCHER_TEST_MODE=1");
    launcher_ = test::Process(test::LauncherBin(), {}, env, base_ + "/launcher.err");
    ASSERT_TRUE(launcher_.started());
  }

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
    return o.status == 0 && o.out.find("heartbeat:  never") == std::string::npos;
  })) << o.err
      << o.out;
  EXPECT_NE(o.out.find("state:      idle\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("current:    1.0.0\n"), std::string::npos) << o.out;

  o = Invoke({"status", "--json"});
  ASSERT_EQ(o.status, 0) << o.err;
  Result<ipc::Status> s = json::Decode<ipc::Status>(o.out, 8);
  ASSERT_TRUE(s) << o.out;
  EXPECT_EQ(s->CurrentVersion, "1.0.0");

  o = Invoke({"check"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("state:      idle\n"), std::string::npos) << o.out;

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

  // The launcher gone, its session file stays behind.
  StopLauncher();
  o = Invoke({"status"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("kestrilo-ctl: dial ")) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
}

// A listener at the layout's endpoint that answers every connection with
// `answer` after reading the request line.
class CannedLauncher {
 public:
  CannedLauncher(const platform::AppPaths& paths, std::string answer) : answer_(std::move(answer)) {
    std::string endpoint = ipc::EndpointForOS("", paths.LauncherDir);
    Result<ipc::LocalListener> l = ipc::listenLocal(endpoint);
    EXPECT_TRUE(l);
    if (!l) return;
    listener_ = std::move(*l);
    EXPECT_FALSE(ipc::WriteSessionFile(platform::SessionFilePath(paths.StateDir), endpoint, "t0ken", Time::Now()));
    thread_ = std::thread([this] {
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

TEST_F(Ctl, UsageAndNoLauncher) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_start;
  };
  const Case cases[] = {
      {{}, 2, "kestrilo-ctl: a command is required (see kestrilo-ctl --help)\n"},
      {{"frobnicate"}, 2, "kestrilo-ctl: unknown command \"frobnicate\" (see kestrilo-ctl --help)\n"},
      {{"status", "--yaml"}, 2, "kestrilo-ctl: unexpected argument \"--yaml\" for status (see kestrilo-ctl --help)\n"},
      {{"status"}, 1, "kestrilo-ctl: no running launcher: no session file at " + paths_.StateDir + "/"},
      {{"--help"}, 0, ""},
      {{"prune", "--help"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    Outcome o = Invoke(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_TRUE(o.err.starts_with(c.err_start)) << o.err;
    if (c.status == 0) {
      EXPECT_TRUE(o.out.starts_with("usage: kestrilo-ctl COMMAND")) << o.out;
    }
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
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 3) << o.out;
  EXPECT_TRUE(fs::exists(paths_.VersionsDir + "/0.7.0"));

  // A current version in a directory of another name is kept by its path,
  // and so is the directory around it.
  p.CurrentAppPath = "versions/custom/1.2.0";
  Point(p);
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
  EXPECT_NE(o.out.find("PROBLEM  leftover staging directory " + v + "/2.0.0.staging\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("PROBLEM  partial or temporary file " + paths_.AppRoot + "/downloads/app-2.0.0.zip.partial\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("version  1.0.0: " + std::to_string(fs::file_size(v + "/1.0.0/Kestrilo")) + " B\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("3 problems\n"), std::string::npos) << o.out;

  fs::remove_all(v + "/2.0.0.staging");
  fs::remove_all(paths_.AppRoot + "/downloads");
  Point(Named("1.0.0", ""));
  o = Invoke({"doctor"});
  EXPECT_EQ(o.status, 0) << o.out;
}

}  // namespace
}  // namespace kestrilo::ctl
