// A new version proves itself with the real launcher and the test app: a
// crash on probation brings the old version back, a slow first start has a
// second chance, and versions that nothing names any more are removed once
// a version has passed.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "launcher/system_fixture.h"
#include "update/install_record.h"

namespace kestrilo::launcher {
namespace {

using namespace systest;

namespace fs = std::filesystem;
using std::chrono::seconds;

class Probation : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::exists(test::BesideLauncher("kestrilo-test-app"))); }
  LoopbackServer server_;
};

// The pid of the last app start of `version` in the app's log.
pid_t LastStartOf(const Site& s, const std::string& version) {
  pid_t pid = 0;
  const std::string prefix = "start " + version + " ";
  for (const std::string& line : s.AppLog()) {
    if (line.starts_with(prefix)) pid = static_cast<pid_t>(std::atoll(line.c_str() + prefix.size()));
  }
  return pid;
}

TEST_F(Probation, ANewVersionThatDiesAfterReadyIsReplacedAndAnOldVersionsCrashChangesNothing) {
  Published rel = Publish(server_, "", "1.1.0", ReleaseZip("crash-3000"));
  Site s(server_.URL(rel.manifest_path));
  ASSERT_TRUE(StartAndFindUpdate(s)) << s.Errors(1);
  Result<ipc::response> r = s.Call(ipc::kCommandRestartAndApply);
  ASSERT_TRUE(r && r->OK) << (r ? r->Error : r.error().text());
  // 1.1.0 comes up, is marked good 2 s later, and dies by a signal 3 s after
  // its ready report: 1.0.0, the version it replaced, runs again.
  ASSERT_TRUE(WhileAlive(
      s, [&] { return s.Count("start 1.0.0 ") == 2 && s.Count("ready {\"ok\":true") == 3; }, seconds(40)))
      << s.Errors(1);
  update::CurrentPointer p = s.Pointer();
  EXPECT_EQ(p.CurrentVersion, "1.0.0");
  std::optional<ipc::Status> st = s.Status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->RolledBackFrom, "1.1.0");
  EXPECT_EQ(st->RollbackReason, "killed by signal 11 after ready");
  Result<update::ReleaseRecord> record = update::ReadReleaseRecord(s.paths().StateDir);
  ASSERT_TRUE(record) << record.error().text();
  ASSERT_EQ(record->Failed.size(), 1u);
  EXPECT_EQ(record->Failed[0].Version, "1.1.0");
  EXPECT_EQ(record->Failed[0].Reason, "killed by signal 11 after ready");
  EXPECT_NE(s.Errors(1).find(R"("reason":"killed by signal 11 after ready")"), std::string::npos) << s.Errors(1);

  // 1.0.0 was not switched in by an update: its crash is its own.
  const pid_t old_app = LastStartOf(s, "1.0.0");
  ASSERT_GT(old_app, 0);
  ASSERT_EQ(kill(old_app, SIGSEGV), 0);
  ASSERT_TRUE(WhileAlive(s, [&] { return kill(old_app, 0) != 0; })) << s.Errors(1);
  ASSERT_TRUE(WhileAlive(s, [&] { return (st = s.Status()) && st->CurrentVersion == "1.0.0"; }));
  EXPECT_EQ(s.Count("start "), 3u);
  EXPECT_EQ(s.Pointer().CurrentVersion, "1.0.0");
  s.StopAll();
}

TEST_F(Probation, ASlowFirstStartHasItsSecondChanceAndStays) {
  // 6 s to report ready the first time, with a ready timeout of 4 s.
  Published rel = Publish(server_, "", "1.1.0", ReleaseZip("slow-6000"));
  Site s(server_.URL(rel.manifest_path), {"KESTRILO_LAUNCHER_READY_TIMEOUT_MS=4000"});
  ASSERT_TRUE(StartAndFindUpdate(s)) << s.Errors(1);
  Result<ipc::response> r = s.Call(ipc::kCommandRestartAndApply);
  ASSERT_TRUE(r && r->OK) << (r ? r->Error : r.error().text());
  ASSERT_TRUE(WhileAlive(s, [&] { return s.Count("start 1.0.0 ") == 2; }, seconds(40))) << s.Errors(1);
  // Offered again, it starts at once this time and stays.
  std::optional<ipc::Status> st;
  ASSERT_TRUE(WhileAlive(s, [&] {
    Result<ipc::response> check = s.Call(ipc::kCommandCheckNow);
    return check && check->Status && check->Status->LatestVersion == "1.1.0";
  })) << s.Errors(1);
  r = s.Call(ipc::kCommandRestartAndApply);
  ASSERT_TRUE(r && r->OK) << (r ? r->Error : r.error().text());
  ASSERT_TRUE(WhileAlive(
      s, [&] { return s.Pointer().LastKnownGoodVersion == "1.1.0" && s.Pointer().CurrentVersion == "1.1.0"; },
      seconds(40)))
      << s.Errors(1);
  Result<update::ReleaseRecord> record = update::ReadReleaseRecord(s.paths().StateDir);
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_TRUE(record->Failed.empty());
  EXPECT_TRUE(record->MissedReady.empty());  // forgotten once it came up
  s.StopAll();
}

TEST_F(Probation, AfterFiveUpdatesTheDiskHoldsWhatIsNamedAndNothingElse) {
  Site s(server_.URL("/1.1.0/manifest.json"), {"KESTRILO_LAUNCHER_PROBATION_MS=500"});
  Published first = Publish(server_, "/1.1.0", "1.1.0", ReleaseZip("ready"));
  ASSERT_TRUE(StartAndFindUpdate(s)) << s.Errors(1);
  (void)first;
  for (int minor = 1; minor <= 5; ++minor) {
    const std::string version = "1." + std::to_string(minor) + ".0";
    SCOPED_TRACE(version);
    if (minor > 1) {
      // The same manifest path names the next release.
      Publish(server_, "/1.1.0", version, ReleaseZip("ready"));
      Result<ipc::response> check = s.Call(ipc::kCommandCheckNow);
      ASSERT_TRUE(check && check->Status && check->Status->LatestVersion == version)
          << (check ? check->Error : check.error().text());
    }
    Result<ipc::response> r = s.Call(ipc::kCommandRestartAndApply);
    ASSERT_TRUE(r && r->OK) << (r ? r->Error : r.error().text());
    ASSERT_TRUE(WhileAlive(
        s, [&] { return s.Pointer().CurrentVersion == version && s.Pointer().LastKnownGoodVersion == version; },
        seconds(40)))
        << s.Errors(1);
  }
  // The last version passed its probation: what nothing names is gone.
  auto entries = [](const std::string& dir) {
    size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  ASSERT_TRUE(WhileAlive(
      s,
      [&] { return entries(s.paths().VersionsDir) <= 4 && entries(platform::DownloadsDir(s.paths().AppRoot)) == 0; }))
      << s.Errors(1) << " versions: " << entries(s.paths().VersionsDir)
      << " downloads: " << entries(platform::DownloadsDir(s.paths().AppRoot));
  update::CurrentPointer p = s.Pointer();
  for (const std::string& v : {p.CurrentVersion, p.PreviousVersion, p.LastKnownGoodVersion}) {
    EXPECT_TRUE(fs::exists(platform::VersionDir(s.paths().AppRoot, v))) << v;
  }
  EXPECT_NE(s.Errors(1).find("removed versions and downloads no longer needed"), std::string::npos) << s.Errors(1);
  s.StopAll();
}

}  // namespace
}  // namespace kestrilo::launcher
