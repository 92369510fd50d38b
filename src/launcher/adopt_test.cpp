// The whole system with real processes: an app that outlives its launcher
// (killed, or ended by a termination signal) is taken over by the next start,
// which starts no second copy and serves the app with the token it holds; a
// record left by an app that is gone does not stop or disturb the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/mutex.h"
#include "ipc/session.h"
#include "launcher/entry_internal.h"
#include "launcher/system_fixture.h"
#include "logging/logger.h"
#include "platform/process_watch.h"
#include "supervisor/app_record.h"
#include "testing/log_sink.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kestrilo::launcher {
namespace {

using namespace systest;

using std::chrono::seconds;

class Adoption : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::exists(test::BesideLauncher("kestrilo-test-app"))); }
  LoopbackServer server_;
};

// The pids of the apps started on the site, from the test app's log.
std::vector<pid_t> AppPids(const Site& s) {
  std::vector<pid_t> pids;
  for (const std::string& line : s.AppLog()) {
    if (line.starts_with("start ")) pids.push_back(static_cast<pid_t>(std::atol(line.c_str() + line.rfind(' ') + 1)));
  }
  return pids;
}

std::string SessionToken(const Site& s) {
  Result<ipc::SessionInfo> info =
      json::Decode<ipc::SessionInfo>(files::ReadFile(sessionPathFor(s.paths())).value_or(""), ipc::kSessionMaxDepth);
  return info ? info->Token : "";
}

bool NoRecord(const Site& s) {
  Result<supervisor::AppRecord> r = supervisor::ReadAppRecord(s.paths().StateDir);
  return !r && IsNotExist(r.error());
}

TEST_F(Adoption, TheNextStartAdoptsTheAppThatOutlivedItsLauncherAndServesItWithItsToken) {
  struct Case {
    const char* name;
    int signo;
  };
  const std::string zip = ReleaseZip("beat");
  for (const Case& c : {Case{"SIGKILL", SIGKILL}, Case{"SIGTERM", SIGTERM}}) {
    SCOPED_TRACE(c.name);
    // The manifest names the installed version: every check finds nothing.
    const Published rel = Publish(server_, std::string("/") + c.name, "1.0.0", zip);
    Site s(server_.URL(rel.manifest_path));
    s.Install("1.0.0", "beat");
    s.Point("1.0.0");
    test::Process& first = s.Start();
    ASSERT_TRUE(WhileAlive(s, [&] { return s.Count("heartbeat {\"ok\":true") == 1; })) << s.Errors(1);
    const std::vector<pid_t> apps = AppPids(s);
    ASSERT_EQ(apps.size(), 1u);
    const pid_t app = apps[0];
    const std::string token = SessionToken(s);
    ASSERT_EQ(token.size(), 64u);
    Result<supervisor::AppRecord> record = supervisor::ReadAppRecord(s.paths().StateDir);
    ASSERT_TRUE(record.has_value()) << record.error().text();
    EXPECT_EQ(record->PID, app);
    EXPECT_EQ(record->Version, "1.0.0");
    EXPECT_EQ(record->Token, token);
    EXPECT_EQ(record->Endpoint, endpointFor(s.paths()));
    struct stat st;
    ASSERT_EQ(stat(supervisor::AppRecordPath(s.paths().StateDir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    first.Kill(c.signo);
    if (c.signo == SIGTERM) {
      EXPECT_EQ(first.Wait(seconds(20)), 0);
      EXPECT_EQ(s.Errors(1), "");
    }
    // The app runs on, and its record stays for the next start.
    ASSERT_EQ(kill(app, 0), 0) << "app " << app << " has ended";
    ASSERT_TRUE(supervisor::ReadAppRecord(s.paths().StateDir).has_value());

    const int checks = server_.Hits(rel.manifest_path);
    test::Process& second = s.Start();
    // The app's own heartbeat, with the token it was started with, is
    // answered by the new launcher.
    ASSERT_TRUE(WhileAlive(s, [&] { return !SessionToken(s).empty() && s.Status().has_value(); })) << s.Errors(2);
    ASSERT_EQ(kill(app, SIGUSR1), 0);
    ASSERT_TRUE(WhileAlive(s, [&] { return s.Count("heartbeat ") >= 2; })) << s.Errors(2);
    EXPECT_EQ(s.Count("heartbeat {\"ok\":true"), 2u) << files::ReadFile(s.base() + "/app.log").value_or("");
    // Its first check has come and gone: the start is past its first launch,
    // and it made none.
    std::optional<ipc::Status> st2;
    EXPECT_TRUE(WhileAlive(s, [&] {
      return server_.Hits(rel.manifest_path) > checks && (st2 = s.Status()) && st2->State == "idle";
    })) << (st2 ? st2->State + " " + st2->LastError : "no status");
    EXPECT_EQ(AppPids(s), std::vector<pid_t>{app});
    EXPECT_EQ(st2->CurrentVersion, "1.0.0");
    // A second launcher and the tools find the app's token in the session file.
    EXPECT_EQ(SessionToken(s), token);
    std::vector<std::string> env = test::InheritedEnv();
    env.push_back("KESTRILO_LAUNCHER_BASE_DIR=" + s.base());
    test::Finished status = test::Run(test::BesideLauncher("kestrilo-ctl"), {"status"}, env);
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("current:    1.0.0\n"), std::string::npos) << status.out;
    EXPECT_EQ(s.Errors(2), "");

    // The launcher that adopted it ends the same way: the next start adopts
    // it again, by the record that its first launcher wrote.
    second.Kill(c.signo);
    if (c.signo == SIGTERM) {
      EXPECT_EQ(second.Wait(seconds(20)), 0);
    }
    s.Start();
    ASSERT_TRUE(WhileAlive(s, [&] { return s.Status().has_value(); })) << s.Errors(3);
    ASSERT_EQ(kill(app, SIGUSR1), 0);
    ASSERT_TRUE(WhileAlive(s, [&] { return s.Count("heartbeat ") >= 3; })) << s.Errors(3);
    EXPECT_EQ(s.Count("heartbeat {\"ok\":true"), 3u) << files::ReadFile(s.base() + "/app.log").value_or("");
    EXPECT_EQ(SessionToken(s), token);

    // The user quits the app: the launcher sees the exit as any, removes the
    // record and stays up.
    ASSERT_EQ(kill(app, SIGTERM), 0);
    EXPECT_TRUE(WhileAlive(s, [&] { return s.Count("exit " + std::to_string(app)) == 1 && NoRecord(s); }))
        << s.Errors(3);
    // Gone, or a zombie that nobody has reaped yet.
    EXPECT_TRUE(test::Eventually([&] { return !platform::ReadProcessStartTime(app).has_value(); }))
        << "app " << app << " still runs";
    EXPECT_TRUE(WhileAlive(s, [&] { return (st2 = s.Status()) && st2->State == "idle"; }))
        << (st2 ? st2->State : "no status");
    EXPECT_TRUE(s.Alive());
    EXPECT_EQ(AppPids(s), std::vector<pid_t>{app});
    EXPECT_EQ(s.Errors(3), "");
  }
}

// The id of a process that has ended and been reaped.
pid_t GonePid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  return pid;
}

TEST_F(Adoption, AStaleRecordIsReplacedByTheNextStartsLaunch) {
  const std::string zip = ReleaseZip("ready");
  test::TempDir other("kestrilo-other-app");
  // A live process that is not the recorded one: the app must leave it alone.
  test::Process bystander(test::BesideLauncher("kestrilo-test-app"), {"never", other.Sub("app.log")},
                          test::InheritedEnv(), other.Sub("app.err"));
  ASSERT_TRUE(test::Eventually([&] { return platform::ReadProcessStartTime(bystander.pid()).has_value(); }));
  const platform::ProcessStartTime bystander_start = platform::ReadProcessStartTime(bystander.pid()).value();
  struct Case {
    const char* name;
    int64_t pid;
    platform::ProcessStartTime start;
    std::string endpoint;  // empty: the site's
    mode_t mode;
    std::string warning;  // empty: the start says nothing
  };
  const platform::ProcessStartTime reused{bystander_start.Boot, bystander_start.Ticks + 1};
  const Case cases[] = {
      {"its process is gone", GonePid(), {"an-earlier-boot", 12345}, "", 0600, ""},
      {"its id belongs to another process", bystander.pid(), reused, "", 0600, ""},
      {"readable by others", GonePid(), {"an-earlier-boot", 12345}, "", 0644, "app.json: mode 0644, not 0600"},
      {"of another endpoint", bystander.pid(), bystander_start, "/elsewhere/launcher.sock", 0600,
       "app record names endpoint /elsewhere/launcher.sock, not "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("/stale-") + std::to_string(&c - cases);
    const Published rel = Publish(server_, name, "1.0.0", zip);
    Site s(server_.URL(rel.manifest_path));
    s.Install("1.0.0", "ready");
    s.Point("1.0.0");
    supervisor::AppRecord stale{c.pid,
                                c.start,
                                "1.0.0",
                                platform::VersionDir(s.paths().AppRoot, "1.0.0") + "/Kestrilo",
                                c.endpoint.empty() ? endpointFor(s.paths()) : c.endpoint,
                                std::string(64, 'a'),
                                Time::Now()};
    ASSERT_FALSE(supervisor::WriteAppRecord(s.paths().StateDir, stale));
    ASSERT_EQ(chmod(supervisor::AppRecordPath(s.paths().StateDir).c_str(), c.mode), 0);

    s.Start();
    ASSERT_TRUE(WhileAlive(s, [&] { return s.Count("ready {\"ok\":true") == 1; })) << s.Errors(1);
    std::optional<ipc::Status> st;
    EXPECT_TRUE(WhileAlive(s, [&] {
      return server_.Hits(rel.manifest_path) > 0 && (st = s.Status()) && st->State == "idle";
    })) << (st ? st->State + " " + st->LastError : "no status");
    // The launch's own record replaces the stale one, with the launcher's
    // new token.
    const std::vector<pid_t> apps = AppPids(s);
    ASSERT_EQ(apps.size(), 1u);
    Result<supervisor::AppRecord> record = supervisor::ReadAppRecord(s.paths().StateDir);
    ASSERT_TRUE(record.has_value()) << record.error().text();
    EXPECT_EQ(record->PID, apps[0]);
    EXPECT_EQ(record->Endpoint, endpointFor(s.paths()));
    EXPECT_EQ(record->Token, SessionToken(s));
    EXPECT_NE(record->Token, stale.Token);
    const std::string errors = s.Errors(1);
    if (c.warning.empty()) {
      EXPECT_EQ(errors, "");
    } else {
      EXPECT_NE(errors.find(R"("message":"app record not adopted")"), std::string::npos) << errors;
      EXPECT_NE(errors.find(c.warning), std::string::npos) << errors;
    }
    EXPECT_EQ(kill(bystander.pid(), 0), 0) << "the bystander was signalled";
  }
}

using test::CapturingSink;

// What a start finds in the record, and what it removes once it holds the
// endpoint: only the file it found stale, never one written after it looked.
TEST(AdoptionRecord, ALiveAppIsAdoptedAndAStaleRecordIsRemovedWhileItIsTheFileFound) {
  test::TempDir dir("kestrilo-adopt");
  test::Process live(test::BesideLauncher("kestrilo-test-app"), {"never", dir.Sub("app.log")}, test::InheritedEnv(),
                     dir.Sub("app.err"));
  ASSERT_TRUE(test::Eventually([&] { return platform::ReadProcessStartTime(live.pid()).has_value(); }));
  const platform::ProcessStartTime live_start = platform::ReadProcessStartTime(live.pid()).value();
  const std::string endpoint = dir.Sub("Launcher/launcher.sock");
  struct Case {
    const char* name;
    bool write;  // a record is there
    int64_t pid;
    platform::ProcessStartTime start;
    std::string endpoint;
    mode_t mode;
    bool replaced;        // a launch writes its own record after the start looked
    bool adopted;         // else stale when written
    std::string warning;  // the error of "app record not adopted"; empty: nothing is logged
  };
  const platform::ProcessStartTime earlier{"an-earlier-boot", 12345};
  const Case cases[] = {
      {"no record", false, 0, {}, "", 0600, false, false, ""},
      {"a live app", true, live.pid(), live_start, endpoint, 0600, false, true, ""},
      {"a gone app", true, GonePid(), earlier, endpoint, 0600, false, false, ""},
      {"a gone app, replaced meanwhile", true, GonePid(), earlier, endpoint, 0600, true, false, ""},
      {"a reused id", true, live.pid(), {live_start.Boot, live_start.Ticks + 1}, endpoint, 0600, false, false, ""},
      {"readable by others", true, live.pid(), live_start, endpoint, 0640, false, false,
       dir.Sub("State/app.json") + ": mode 0640, not 0600"},
      {"readable by others, replaced meanwhile", true, live.pid(), live_start, endpoint, 0640, true, false,
       dir.Sub("State/app.json") + ": mode 0640, not 0600"},
      {"another endpoint", true, live.pid(), live_start, "/elsewhere.sock", 0600, false, false,
       "app record names endpoint /elsewhere.sock, not " + endpoint},
  };
  const std::string state = dir.Sub("State");
  const std::string token(64, 'b');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)supervisor::RemoveAppRecord(state);
    if (c.write) {
      ASSERT_FALSE(supervisor::WriteAppRecord(state, {c.pid, c.start, "1.0.0", "/b/Kestrilo", c.endpoint, token, {}}));
      ASSERT_EQ(chmod(supervisor::AppRecordPath(state).c_str(), c.mode), 0);
    }
    auto sink = std::make_shared<CapturingSink>();
    logging::Logger logger(sink);
    FoundApp found = findRunningApp(logger, state, endpoint);
    EXPECT_EQ(found.adopted.has_value(), c.adopted);
    EXPECT_EQ(found.stale, c.write && !c.adopted);
    if (found.adopted) {
      EXPECT_EQ(found.adopted->record.Token, token);
      EXPECT_EQ(found.adopted->process->PID(), live.pid());
    }
    if (c.warning.empty()) {
      EXPECT_EQ(sink->Text(), "");
    } else {
      EXPECT_NE(sink->Text().find(R"("message":"app record not adopted")"), std::string::npos) << sink->Text();
      EXPECT_NE(sink->Text().find(c.warning), std::string::npos) << sink->Text();
    }
    const supervisor::AppRecord fresh{live.pid(), live_start,           "1.0.0", "/b/Kestrilo",
                                      endpoint,   std::string(64, 'c'), {}};
    if (c.replaced) {
      ASSERT_FALSE(supervisor::WriteAppRecord(state, fresh));
    }

    removeStaleAppRecord(state, found);
    Result<supervisor::AppRecord> left = supervisor::ReadAppRecord(state);
    if (c.replaced) {
      ASSERT_TRUE(left.has_value()) << left.error().text();
      EXPECT_EQ(left->Token, fresh.Token);
    } else if (c.adopted) {
      EXPECT_TRUE(left.has_value());
    } else {
      EXPECT_TRUE(!left && IsNotExist(left.error())) << (left ? "still there" : left.error().text());
    }
    // Nothing here signals the live process.
    EXPECT_EQ(kill(live.pid(), 0), 0);
  }
}

}  // namespace
}  // namespace kestrilo::launcher
