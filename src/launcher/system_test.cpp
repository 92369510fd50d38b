// The whole system with real processes: the launcher binary, the test app as
// every version's executable, and a release server on 127.0.0.1. The update
// road, hostile releases, stale session files, and crash consistency: the
// launcher killed at sampled durable steps of the update road, after which
// the layout must still start a working version and hold no leftovers.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "base/file_names.h"
#include "base/files.h"
#include "base/json.h"
#include "ipc/client.h"
#include "ipc/contract.h"
#include "ipc/session.h"
#include "launcher/entry.h"
#include "launcher/entry_internal.h"
#include "launcher/system_fixture.h"
#include "manifest/manifest.h"
#include "platform/app_paths.h"
#include "platform/executable.h"
#include "testing/ipc_peers.h"
#include "testing/loopback_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/zip.h"
#include "update/install_record.h"
#include "update/pointer.h"
#include "update/pointer_internal.h"
#include "update/worker_protocol.h"

extern char** environ;

namespace kestrilo::launcher {
namespace {

using namespace systest;

namespace fs = std::filesystem;
using std::chrono::seconds;

// ---- the update road and hostile releases

// A release the launcher must refuse, and the error it gives.
struct RefusedCase {
  const char* name;
  std::string zip;
  std::optional<std::string> sha256;
  std::optional<int64_t> size;
  std::string error;
};

class System : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::exists(test::BesideLauncher("kestrilo-test-app"))); }
  // Publishes the release of `c` under `prefix`, asks a running 1.0.0 to
  // apply it, and checks the refusal and that nothing changed.
  void checkRefused(const RefusedCase& c, const std::string& prefix);
  LoopbackServer server_;
};

TEST_F(System, AnUpdateIsFoundDownloadedStagedAppliedAndMarkedGoodEitherWay) {
  const std::string zip = ReleaseZip("ready");
  Published rel = Publish(server_, "", "1.1.0", zip);
  std::vector<std::function<void()>> roads;
  for (Road road : {Road::kRestartAndApply, Road::kApplyOnRestart}) {
    roads.push_back([&, road] {
      SCOPED_TRACE(RoadName(road));
      Site s(server_.URL(rel.manifest_path));
      EXPECT_TRUE(DriveRoad(s, road, {}, static_cast<int64_t>(zip.size()))) << s.Errors(1);
      // The launcher's log file tells the update's life, which its standard
      // error (warnings only) does not.
      const std::string log =
          files::ReadFile(platform::LauncherLogPathIn(s.paths().StateDir)).value_or("(no log file)");
      for (const std::string& want : std::vector<std::string>{
               R"("context":{"latest":"1.1.0","manifest":")" + server_.URL(rel.manifest_path) +
                   R"(","outcome":"available"},"level":"info","message":"update checked")",
               std::string(R"("level":"info","message":"update download started")"),
               R"("context":{"delta":false,"deltaFrom":"","fetchedBytes":)" + std::to_string(zip.size()) +
                   R"(,"version":"1.1.0"},"level":"info","message":"update downloaded")",
               std::string(R"("context":{"from":"1.0.0","to":"1.1.0"},"level":"info","message":"update applied")"),
           }) {
        EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log << "\n" << s.Errors(1);
      }
      EXPECT_EQ(s.Errors(1).find(R"("level":"info")"), std::string::npos) << s.Errors(1);
    });
  }
  RunParallel(std::move(roads), 2);
}

TEST_F(System, ABrokenUpdateIsRolledBackTriedOnceMoreWithTwiceTheTimeAndThenNotAgain) {
  const std::string zip = ReleaseZip("never");
  Published rel = Publish(server_, "", "1.1.0", zip);
  Site s(server_.URL(rel.manifest_path), {"KESTRILO_LAUNCHER_READY_TIMEOUT_MS=3000"});
  ASSERT_TRUE(StartAndFindUpdate(s)) << s.Errors(1);
  Result<ipc::response> r = s.Call(ipc::kCommandRestartAndApply);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->OK) << r->Error;
  // 1.1.0 never reports ready: after the ready timeout it is stopped and
  // 1.0.0, the version marked good, runs again as current.
  ASSERT_TRUE(WhileAlive(s, [&] { return s.Count("ready {\"ok\":true") == 2; }, seconds(40))) << s.Errors(1);
  update::CurrentPointer p = s.Pointer();
  EXPECT_EQ(p.CurrentVersion, "1.0.0");
  EXPECT_EQ(p.CurrentAppPath, platform::VersionDir(s.paths().AppRoot, "1.0.0"));
  EXPECT_EQ(p.PreviousVersion, "1.0.0");
  EXPECT_EQ(p.LastKnownGoodVersion, "1.0.0");
  EXPECT_EQ(p.PendingVersion, "");
  EXPECT_EQ(s.Count("start 1.1.0 "), 1u);
  EXPECT_EQ(s.Count("start 1.0.0 "), 2u);
  std::optional<ipc::Status> after = s.Status();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->RolledBackFrom, "1.1.0");
  EXPECT_EQ(after->RollbackReason, "app-ready timeout");
  EXPECT_EQ(after->UpdatedFrom, "");
  EXPECT_NE(s.Errors(1).find(R"({"context":{"from":"1.1.0","reason":"app-ready timeout","to":"1.0.0"},)"
                             R"("level":"warn","message":"rolled back")"),
            std::string::npos)
      << s.Errors(1);

  // It only missed its ready time, which a first start after an update may:
  // it is offered once more, and that start has twice the time.
  Result<update::ReleaseRecord> record = update::ReadReleaseRecord(s.paths().StateDir);
  ASSERT_TRUE(record.has_value()) << record.error().text();
  EXPECT_TRUE(record->Failed.empty());
  ASSERT_EQ(record->MissedReady.size(), 1u);
  EXPECT_EQ(record->MissedReady[0].Version, "1.1.0");
  r = s.Call(ipc::kCommandCheckNow);
  ASSERT_TRUE(r.has_value() && r->Status.has_value());
  EXPECT_EQ(r->Status->LatestVersion, "1.1.0");
  r = s.Call(ipc::kCommandRestartAndApply);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->OK) << r->Error;
  ASSERT_TRUE(WhileAlive(s, [&] { return s.Count("ready {\"ok\":true") == 3; }, seconds(60))) << s.Errors(1);
  EXPECT_EQ(s.Count("start 1.1.0 "), 2u);
  EXPECT_EQ(s.Pointer().CurrentVersion, "1.0.0");

  // Missed a second time, the release is remembered as failed with its
  // digest, and neither a check nor an apply fetches it again.
  record = update::ReadReleaseRecord(s.paths().StateDir);
  ASSERT_TRUE(record.has_value()) << record.error().text();
  ASSERT_EQ(record->Failed.size(), 1u);
  EXPECT_EQ(record->Failed[0].Version, "1.1.0");
  EXPECT_EQ(record->Failed[0].SHA256, Sha256Hex(zip));
  EXPECT_EQ(record->Failed[0].Reason, "app-ready timeout");
  const std::string refusal = update::FailedReleaseError(record->Failed[0]).text();
  r = s.Call(ipc::kCommandCheckNow);
  ASSERT_TRUE(r.has_value() && r->Status.has_value());
  EXPECT_EQ(r->Status->State, "idle");
  EXPECT_EQ(r->Status->LatestVersion, "");
  for (const char* apply : {ipc::kCommandApplyOnRestart, ipc::kCommandRestartAndApply}) {
    SCOPED_TRACE(apply);
    r = s.Call(apply);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_FALSE(r->OK);
    ASSERT_TRUE(r->Status.has_value());
    EXPECT_EQ(r->Status->LastError, refusal);
  }
  const int hits = server_.Hits(rel.artifact_path);
  EXPECT_LE(hits, 2);
  EXPECT_EQ(s.Count("start 1.1.0 "), 2u);
  EXPECT_NE(s.Errors(1).find("update check skips a release that failed here"), std::string::npos) << s.Errors(1);

  // Forgotten, it is offered again.
  ASSERT_FALSE(update::ChangeReleaseRecord(s.paths().StateDir, [](update::ReleaseRecord& rec) {
    rec.Failed.clear();
    return true;
  }));
  r = s.Call(ipc::kCommandCheckNow);
  ASSERT_TRUE(r.has_value() && r->Status.has_value());
  EXPECT_EQ(r->Status->LatestVersion, "1.1.0");
}

// This install's bucket is 90: a release rolled out to 10% waits for a
// person's check, unless the running version is below its minimum. A check
// the app makes on its own waits too: only a user-initiated one is offered it.
TEST_F(System, AStagedRolloutWaitsForItsBucketAndARequiredUpdateDoesNot) {
  const std::string zip = ReleaseZip("ready");
  struct Case {
    const char* prefix;
    std::string minimum;
  };
  for (const Case& c : {Case{"/rollout", ""}, Case{"/required", "1.1.0"}}) {
    SCOPED_TRACE(c.prefix);
    const bool required = !c.minimum.empty();
    Published rel = Publish(server_, c.prefix, "1.1.0", zip, {}, {}, [&](manifest::Manifest& m) {
      m.RolloutPercent = 10;
      m.MinimumVersion = c.minimum;
    });
    Site s(server_.URL(rel.manifest_path));
    ASSERT_FALSE(files::MakeDirs(s.paths().StateDir, 0700));
    ASSERT_FALSE(files::WriteFileAtomic(update::RolloutBucketPath(s.paths().StateDir), R"({"bucket":90})"));
    s.Install("1.0.0", "ready");
    s.Point("1.0.0");
    s.Start();
    std::optional<ipc::Status> st;
    ASSERT_TRUE(WhileAlive(s, [&] { return (st = s.Status()) && st->RolloutPercent == 10; })) << s.Errors(1);
    EXPECT_EQ(st->MinimumVersion, c.minimum);
    EXPECT_EQ(st->UpdateRequired, required);
    EXPECT_EQ(st->LatestVersion, required ? "1.1.0" : "");
    if (!required) {
      Result<ipc::response> r = s.Call(ipc::kCommandCheckNow);
      ASSERT_TRUE(r.has_value() && r->Status.has_value());
      EXPECT_EQ(r->Status->State, "idle");
      EXPECT_EQ(r->Status->LatestVersion, "");
      EXPECT_EQ(r->Status->RolloutPercent, 10);
      r = s.Call(ipc::kCommandCheckNow, json::Value::Object({{"userInitiated", json::Value(true)}}));
      ASSERT_TRUE(r.has_value() && r->Status.has_value());
      EXPECT_EQ(r->Status->State, "available");
      EXPECT_EQ(r->Status->LatestVersion, "1.1.0");
    }
    EXPECT_EQ(update::ReadRolloutBucket(s.paths().StateDir), 90);
  }
}

// What the app shows and chooses, through the real launcher: the release
// notes of the manifest reach the status; a channel the app sets decides the
// manifest of the next check and is kept in the pointer; a halted release is
// offered to nobody, not even an install it requires.
TEST_F(System, TheAppSeesReleaseNotesChoosesItsChannelAndAHaltOffersNothing) {
  const std::string zip = ReleaseZip("ready");
  Publish(server_, "/stable", "1.1.0", zip, {}, {}, [](manifest::Manifest& m) {
    m.ReleaseNotes = "Faster start.\nFewer crashes.\n";
    m.ReleaseNotesURL = "https://127.0.0.1/notes/1.1.0";
  });
  Publish(server_, "/beta", "1.2.0-beta.1", zip, {}, {}, [](manifest::Manifest& m) {
    m.Channel = "beta";
    m.ReleaseNotes = "Try the new sync.";
  });
  Publish(server_, "/halted", "1.3.0", zip, {}, {}, [](manifest::Manifest& m) {
    m.Channel = "halted";
    m.RolloutPercent = 0;
    m.MinimumVersion = "1.3.0";
    m.ReleaseNotes = "Never shown.";
  });
  Site s(server_.URL("/{channel}/manifest.json"));
  s.Install("1.0.0", "ready");
  s.Point("1.0.0");
  s.Start();
  std::optional<ipc::Status> st;
  ASSERT_TRUE(WhileAlive(s, [&] { return (st = s.Status()) && st->LatestVersion == "1.1.0"; })) << s.Errors(1);
  EXPECT_EQ(st->Channel, "stable");
  EXPECT_EQ(st->ManifestURL, server_.URL("/stable/manifest.json"));
  EXPECT_EQ(st->ReleaseNotes, "Faster start.\nFewer crashes.\n");
  EXPECT_EQ(st->ReleaseNotesURL, "https://127.0.0.1/notes/1.1.0");

  auto set_channel = [&](const std::string& channel) {
    return s.Call(ipc::kCommandSetChannel,
                  json::Parse("{\"channel\":" + json::Encode(channel) + "}").value_or(json::Value()), seconds(10));
  };
  Result<ipc::response> r = set_channel("beta");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->OK) << r->Error;
  ASSERT_TRUE(r->Status.has_value());
  EXPECT_EQ(r->Status->Channel, "beta");
  EXPECT_EQ(r->Status->ManifestURL, server_.URL("/beta/manifest.json"));
  EXPECT_EQ(s.Pointer().Channel, "beta");
  EXPECT_EQ(server_.Hits("/beta/manifest.json"), 0) << "followed from the next check";
  r = s.Call(ipc::kCommandCheckNow);
  ASSERT_TRUE(r.has_value() && r->Status.has_value());
  EXPECT_EQ(r->Status->State, "available");
  EXPECT_EQ(r->Status->LatestVersion, "1.2.0-beta.1");
  EXPECT_EQ(r->Status->ReleaseNotes, "Try the new sync.");
  EXPECT_EQ(r->Status->ReleaseNotesURL, "");
  EXPECT_EQ(server_.Hits("/beta/manifest.json"), 1);

  r = set_channel("be ta");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(r->OK);
  EXPECT_EQ(r->Error,
            "channel \"be ta\" is not a single safe name: use letters, digits, \".\", \"_\", \"-\" and \"+\"");
  EXPECT_EQ(s.Pointer().Channel, "beta");

  ASSERT_TRUE(set_channel("halted").has_value());
  r = s.Call(ipc::kCommandCheckNow);
  ASSERT_TRUE(r.has_value() && r->Status.has_value());
  EXPECT_EQ(r->Status->State, "idle");
  EXPECT_EQ(r->Status->LatestVersion, "");
  EXPECT_EQ(r->Status->ReleaseNotes, "");
  EXPECT_TRUE(r->Status->RolloutHalted);
  EXPECT_EQ(r->Status->RolloutPercent, 0);
  EXPECT_TRUE(r->Status->UpdateRequired);
  r = s.Call(ipc::kCommandApplyOnRestart);
  ASSERT_TRUE(r.has_value() && r->Status.has_value());
  EXPECT_FALSE(r->OK);
  EXPECT_EQ(s.Pointer().PendingVersion, "");
  EXPECT_EQ(server_.Hits("/kestrilo-1.3.0.zip"), 0);
  EXPECT_EQ(server_.Hits("/halted/kestrilo-1.3.0.zip"), 0);
}

TEST_F(System, AHostileReleaseIsRefusedWithNothingChanged) {
  const std::string good = ReleaseZip("ready");
  const std::string good_sha = Sha256Hex(good);
  const int64_t good_size = static_cast<int64_t>(good.size());
  using Case = RefusedCase;
  const std::string other = std::string(64, '0');
  const Case cases[] = {
      {"wrong sha256", good, other, {}, "sha256 mismatch: got " + good_sha},
      {"wrong size",
       good,
       {},
       good_size + 1,
       "artifact size mismatch: got " + std::to_string(good_size) + " want " + std::to_string(good_size + 1)},
      // A server that sends one byte more than the manifest's size.
      {"one byte too many",
       good,
       {},
       good_size - 1,
       "artifact size mismatch: got " + std::to_string(good_size) + " want " + std::to_string(good_size - 1)},
      {"parent path", ReleaseZip("ready", {zt::ZipFile("../escaped", "x")}), {}, {}, "unsafe zip path \"../escaped\""},
      {"absolute path",
       ReleaseZip("ready", {zt::ZipFile("/tmp/escaped", "x")}),
       {},
       {},
       "unsafe zip path \"/tmp/escaped\""},
      {"escaping link",
       ReleaseZip("ready", {zt::ZipLink("lib/out", "../../../../escaped")}),
       {},
       {},
       "zip symlink escapes staging dir"},
  };
  std::vector<std::function<void()>> runs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    runs.push_back([&, i] { checkRefused(cases[i], "/hostile/" + std::to_string(i)); });
  }
  RunParallel(std::move(runs), std::size(cases));
}

void System::checkRefused(const RefusedCase& c, const std::string& prefix) {
  SCOPED_TRACE(c.name);
  Published rel = Publish(server_, prefix, "1.1.0", c.zip, c.sha256, c.size);
  Site s(server_.URL(rel.manifest_path));
  // Once 1.0.0 is marked good the pointer changes only through the update.
  ASSERT_TRUE(StartAndFindUpdate(s)) << s.Errors(1);
  const std::map<std::string, std::string> before = s.Snapshot();
  Result<ipc::response> r = s.Call(ipc::kCommandApplyOnRestart);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(r->OK);
  EXPECT_EQ(r->Error, c.error);
  ASSERT_TRUE(r->Status.has_value());
  EXPECT_EQ(r->Status->State, "error");
  EXPECT_EQ(r->Status->LastError, c.error);
  EXPECT_EQ(r->Status->LastErrorCode, "UPDATE_VERIFICATION");
  EXPECT_EQ(r->Status->PendingVersion, "");
  EXPECT_EQ(s.Snapshot(), before);
  EXPECT_EQ(s.Leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(s.base() + "/escaped"));
  EXPECT_TRUE(s.Alive());
}

// A failed check tells what failed by its code, whatever its text says, from
// the worker that met the failure through the launcher's status: a manifest
// answered 404, a certificate the system does not trust, nobody listening.
TEST_F(System, AFailedCheckCarriesTheCodeOfWhatFailed) {
  const update::testing::TestCertificates& certs = update::testing::SharedTestCertificates();
  if (!certs.ok()) GTEST_SKIP() << "the openssl command could not make test certificates";
  test::TempDir docs;
  update::testing::WriteFile(docs.Sub("m.json"), "{}");
  // Its authority is the test's own, which the launcher's worker, trusting
  // only the system's, refuses.
  update::testing::OpenSSLServer untrusted(docs.path(), certs.trusted.server_cert(), certs.trusted.server_key());
  ASSERT_TRUE(untrusted.ok());
  struct Case {
    const char* name;
    std::string url;
    std::string error;  // the text's start
    const char* code;
  };
  const Case cases[] = {
      {"404", server_.URL("/codes/missing.json"), "manifest HTTP status 404", "UPDATE_SERVER"},
      {"an untrusted certificate", untrusted.URL("/m.json"), "SSL certificate problem: ", "UPDATE_TLS"},
      {"nobody listens", "http://127.0.0.1:1/m.json", "failed to connect to 127.0.0.1 port 1", "UPDATE_NETWORK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site s(c.url);
    s.Install("1.0.0", "ready");
    s.Point("1.0.0");
    s.Start();
    ASSERT_TRUE(WhileAlive(s, [&] { return s.Count("ready {\"ok\":true") == 1; })) << s.Errors(1);
    Result<ipc::response> r = s.Call(ipc::kCommandCheckNow);
    ASSERT_TRUE(r.has_value() && r->Status.has_value()) << (r ? r->Error : r.error().text());
    EXPECT_EQ(r->Status->State, "error");
    EXPECT_TRUE(r->Status->LastError.starts_with(c.error)) << r->Status->LastError;
    EXPECT_EQ(r->Status->LastErrorCode, c.code) << r->Status->LastError;
  }
}

// ---- defence in depth against a worker taken over by a server

// A worker that a server has taken over can write what it likes into the
// layout. A version that is a link, or whose executable leads out of it
// through a link, is not started: a pending one is not switched to (the
// current version starts, as for any staged version that is not whole), and
// a current one fails the start. Whatever the link leads to never runs.
TEST_F(System, AnInstalledVersionThatIsALinkOrLinksOutIsNeverStarted) {
  struct Case {
    const char* name;
    bool pending;          // 1.1.0 is pending beside a current 1.0.0; else current itself
    bool version_is_link;  // else its executable is
  };
  const Case cases[] = {
      {"a pending version that is a link out of the layout", true, true},
      {"a pending version whose executable links out", true, false},
      {"a current version that is a link out of the layout", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site s("http://127.0.0.1:1/m.json");
    s.Install("1.0.0", "ready");
    // The tree outside: a working app whose log is the site's, as an
    // installed one's is, so that a start of it would show.
    const std::string outside = s.base() + "/elsewhere/versions/1.1.0";
    fs::create_directories(outside);
    ASSERT_FALSE(files::WriteFileAtomic(outside + "/Kestrilo", VersionScript("ready"), {.mode = 0755}));
    const std::string dir = platform::VersionDir(s.paths().AppRoot, "1.1.0");
    std::string refusal;
    if (c.version_is_link) {
      fs::create_directory_symlink(outside, dir);
      refusal = "app version is not a directory of its own: " + dir + " is a symbolic link";
    } else {
      fs::create_directories(dir);
      fs::create_symlink("../../../elsewhere/versions/1.1.0/Kestrilo", dir + "/Kestrilo");
      refusal = "app executable escapes app root: " + dir +
                "/Kestrilo leads out of its version directory through a symbolic link";
    }
    update::CurrentPointer p;
    p.CurrentVersion = c.pending ? "1.0.0" : "1.1.0";
    p.CurrentAppPath = "versions/" + p.CurrentVersion;
    p.PendingVersion = c.pending ? "1.1.0" : "";
    p.Channel = "stable";
    ASSERT_FALSE(update::WriteCurrentPointer(s.paths().CurrentPointerPath, p));
    const std::map<std::string, std::string> before = s.Snapshot();
    test::Process& launcher = s.Start();
    if (c.pending) {
      ASSERT_TRUE(WhileAlive(s, [&] { return s.Pointer().LastKnownGoodVersion == "1.0.0"; })) << s.Errors(1);
      std::optional<ipc::Status> st = s.Status();
      ASSERT_TRUE(st.has_value());
      EXPECT_EQ(st->CurrentVersion, "1.0.0");
      EXPECT_EQ(st->PendingVersion, "1.1.0");
      EXPECT_NE(s.Errors(1).find(json::Encode(std::string("staged application is incomplete: " + refusal)) +
                                 R"(},"level":"warn","message":"staged update could not be applied")"),
                std::string::npos)
          << s.Errors(1);
    } else {
      // Nothing to start: the first launch fails, and with it the run.
      std::optional<int> status = launcher.Wait(seconds(30));
      ASSERT_TRUE(status.has_value()) << s.Errors(1);
      EXPECT_NE(*status, 0);
      const std::string log = s.Errors(1);
      EXPECT_NE(log.find(refusal), std::string::npos) << log;
      EXPECT_NE(log.find(R"("level":"error","message":"launcher failed")"), std::string::npos) << log;
    }
    EXPECT_EQ(s.Count("start 1.1.0 "), 0u);
    std::map<std::string, std::string> after = s.Snapshot();
    if (c.pending) {
      // Only the mark of 1.0.0 as good: the pending version stays recorded.
      update::CurrentPointer now = s.Pointer();
      EXPECT_EQ(now.PendingVersion, "1.1.0");
      EXPECT_EQ(now.CurrentVersion, "1.0.0");
      after.erase("pointer");
      std::map<std::string, std::string> was = before;
      was.erase("pointer");
      EXPECT_EQ(after, was);
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

// The worker's standard error reaches the launcher's log only as lines that
// say they are the worker's: a worker that writes the launcher's own
// "rolled back" line, alone on a line or after a carriage return, forges
// nothing.
TEST_F(System, AWorkersForgedLogLineIsMarkedAsTheWorkers) {
  Published rel = Publish(server_, "", "1.1.0", ReleaseZip("ready"));
  Site s(server_.URL(rel.manifest_path));
  const std::string forged = R"({"context":{"from":"1.1.0","reason":"app-ready timeout","to":"1.0.0"},)"
                             R"("level":"warn","message":"rolled back","ts":"2026-05-17T08:30:00Z"})";
  // The launcher under test, beside a worker that writes the forgery before
  // it becomes the real worker.
  const std::string bin = s.base() + "/bin";
  fs::create_directories(bin);
  fs::copy_file(test::LauncherBin(), bin + "/kestrilo-launcher");
  ASSERT_FALSE(files::WriteFileAtomic(bin + "/kestrilo-update-worker",
                                      "#!/bin/sh\nprintf 'progress\\r%s\\n%s\\n' '" + forged + "' '" + forged +
                                          "' >&2\nexec '" + test::BesideLauncher("kestrilo-update-worker") + "'\n",
                                      {.mode = 0755}));
  s.Install("1.0.0", "ready");
  s.Point("1.0.0");
  s.Start(0, bin + "/kestrilo-launcher");
  std::optional<ipc::Status> st;
  ASSERT_TRUE(WhileAlive(s, [&] { return (st = s.Status()) && st->LatestVersion == "1.1.0"; })) << s.Errors(1);
  std::vector<std::string> worker_lines;
  std::istringstream in(s.Errors(1));
  for (std::string line; std::getline(in, line);) {
    SCOPED_TRACE(line);
    // Every line is one of the launcher's own records, and none says that
    // anything was rolled back.
    Result<json::Value> v = json::Parse(line);
    ASSERT_TRUE(v.has_value() && v->is_object()) << (v ? "not an object" : v.error().text());
    const json::Value* message = v->Find("message");
    ASSERT_NE(message, nullptr);
    EXPECT_NE(message->text(), "rolled back");
    if (message->text() != "update worker output") continue;
    const json::Value* context = v->Find("context");
    ASSERT_NE(context, nullptr);
    const json::Value* text = context->Find("line");
    ASSERT_NE(text, nullptr);
    worker_lines.push_back(text->text());
  }
  EXPECT_EQ(worker_lines, (std::vector<std::string>{"progress\r" + forged, forged}));
}

// Texts from a release server and from the worker reach every answer: the
// app's ready report's, its heartbeats', the status's. A manifest with a
// 100,000-byte text, and a worker whose error is 3 MiB long, leave each
// answer within the 65,536 bytes a client reads, with a short error.
TEST_F(System, HugeTextsFromTheServerOrTheWorkerLeaveEveryAnswerReadable) {
  manifest::Manifest m;
  m.SchemaVersion = 1;
  m.Channel = "stable";
  m.Platform = "darwin-arm64";
  m.Version = "1.1.0";
  m.URL = server_.URL("/huge/kestrilo-1.1.0.zip");
  m.SHA256 = std::string(64, 'a');
  m.Size = 1000;
  m.PackageKind = "zip";
  m.ArtifactType = "zip";
  std::string valid = json::Encode(m);
  valid.pop_back();  // the closing brace: each case adds a member, which wins over an earlier one
  const std::string huge(100000, 'x');
  const std::string huge_version = "1." + std::string(100000 - 2, '1');
  // The worker's error: a 3 MiB line of its own, as a worker taken over by a
  // server could send.
  const std::string huge_error_worker =
      "read r; printf '{\"event\":\"failed\",\"error\":\"'; head -c 3145728 /dev/zero | tr '\\0' e; "
      "printf '\",\"code\":\"UPDATE_SERVER\"}\\n'";
  struct Case {
    const char* name;
    std::string member;  // the manifest's last member, or empty
    std::string worker;  // a fake worker's script, or empty for the real one
    std::string error;
  };
  const Case cases[] = {
      {"version", ",\"version\":\"" + huge_version + "\"", "", "version is longer than 128 bytes"},
      {"minimumVersion", ",\"minimumVersion\":\"" + huge_version + "\"", "", "minimumVersion is longer than 128 bytes"},
      {"publishedAt", ",\"publishedAt\":\"" + huge + "\"", "", "invalid time \"" + std::string(64, 'x') + "\"..."},
      {"url", ",\"url\":\"" + server_.URL("/" + huge) + "\"", "", "url is longer than 8192 bytes"},
      {"channel", ",\"channel\":\"" + huge + "\"", "", "channel is longer than 128 bytes"},
      {"a worker's error", "", huge_error_worker, std::string(update::kMaxWorkerErrorBytes, 'e') + "..."},
  };
  std::vector<std::function<void()>> runs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    runs.push_back([&, i] {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      const std::string path = "/huge/" + std::to_string(i) + "/manifest.json";
      server_.Handle(path, [body = valid + c.member + "}"](LoopbackServer::Conn& conn, const LoopbackServer::Request&) {
        conn.Respond(200, body);
      });
      Site s(server_.URL(path));
      std::string bin;
      if (!c.worker.empty()) {
        // A launcher finds its worker beside itself.
        const std::string dir = s.base() + "/bin";
        fs::create_directories(dir);
        bin = dir + "/kestrilo-launcher";
        // Written as Install writes a version's script: no other test's
        // child may inherit it open for writing, which makes it busy.
        Result<std::string> launcher = files::ReadFile(test::LauncherBin());
        ASSERT_TRUE(launcher.has_value()) << launcher.error().text();
        ASSERT_FALSE(files::WriteFileAtomic(bin, *launcher, {.mode = 0755}));
        ASSERT_FALSE(
            files::WriteFileAtomic(platform::UpdateWorkerBeside(bin), "#!/bin/sh\n" + c.worker + "\n", {.mode = 0755}));
      }
      // An app that never reports ready on its own: the test reports for it
      // once the check has failed, so that the ready answer carries the error.
      s.Install("1.0.0", "never");
      s.Point("1.0.0");
      s.Start(0, bin);
      std::string pid;
      ASSERT_TRUE(WhileAlive(s, [&] {
        for (const std::string& line : s.AppLog()) {
          if (line.starts_with("start 1.0.0 ")) pid = line.substr(12);
        }
        return !pid.empty();
      })) << s.Errors(1);
      ipc::SessionInfo session;
      ASSERT_TRUE(test::Eventually([&] {
        Result<std::string> text = files::ReadFile(sessionPathFor(s.paths()));
        Result<ipc::SessionInfo> read = text ? json::Decode<ipc::SessionInfo>(*text, 8) : Fail(text.error());
        if (read) session = *read;
        return read.has_value();
      }));
      // One answer line as it comes, checked for its size before it is read.
      auto answer = [&](const std::string& command, const std::string& payload = "") -> std::optional<ipc::response> {
        const std::string raw =
            ipc::testing::RoundTrip(session.Endpoint, ipc::testing::RequestLine(session.Token, command, payload));
        EXPECT_LE(raw.size(), static_cast<size_t>(ipc::kMaxResponseBytes)) << command;
        EXPECT_TRUE(raw.ends_with("}\n")) << command << ": " << raw.substr(0, 200);
        Result<ipc::response> r = json::Decode<ipc::response>(raw, ipc::kWireMaxDepth);
        EXPECT_TRUE(r.has_value()) << command << ": " << (r ? "" : r.error().text());
        if (!r || !r->Status) return std::nullopt;
        return *r;
      };
      std::optional<ipc::response> checked = answer(ipc::kCommandCheckNow);
      ASSERT_TRUE(checked.has_value());
      EXPECT_EQ(checked->Status->State, "error");
      EXPECT_EQ(checked->Status->LastError, c.error);
      const std::string app = R"({"version":"1.0.0","pid":)" + pid + R"(,"appPath":"",)";
      const std::string now = "\"" + Time::Now().Format() + "\"}";
      for (const auto& [command, payload] : {std::pair{ipc::kCommandAppReady, app + R"("startedAt":)" + now},
                                             std::pair{ipc::kCommandHeartbeat, app + R"("at":)" + now},
                                             std::pair{ipc::kCommandGetStatus, std::string()}}) {
        SCOPED_TRACE(command);
        std::optional<ipc::response> r = answer(command, payload);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->OK) << r->Error;
        EXPECT_EQ(r->Status->LastError, c.error);
      }
      // The ready report was taken: the version is marked good.
      EXPECT_TRUE(WhileAlive(s, [&] { return s.Pointer().LastKnownGoodVersion == "1.0.0"; })) << s.Errors(1);
    });
  }
  RunParallel(std::move(runs), 3);
}

TEST_F(System, AStaleSessionFileDoesNotStopTheNextStart) {
  struct Case {
    const char* name;
    bool truncate;  // cut short as by a kill mid-write, else left whole by a killed launcher
  };
  for (const Case& c : {Case{"left by a killed launcher", false}, Case{"cut short", true}}) {
    SCOPED_TRACE(c.name);
    Site s("http://127.0.0.1:1/manifest.json");
    s.Install("1.0.0", "ready");
    s.Point("1.0.0");
    s.Start();
    ASSERT_TRUE(WhileAlive(s, [&] { return s.Count("ready {\"ok\":true") == 1; })) << s.Errors(1);
    s.StopAll();
    const std::string session = sessionPathFor(s.paths());
    const std::string old = files::ReadFile(session).value_or("");
    ASSERT_FALSE(old.empty());
    if (c.truncate) {
      ASSERT_FALSE(files::WriteFileAtomic(session, old.substr(0, old.size() / 2)));
    }

    s.Start();
    ASSERT_TRUE(WhileAlive(s, [&] { return s.Count("ready {\"ok\":true") == 2; })) << s.Errors(2);
    std::optional<ipc::Status> st = s.Status();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->CurrentVersion, "1.0.0");
    // The refused update check stays in the state, whichever of it and the
    // app's ready report came first.
    EXPECT_TRUE(WhileAlive(s, [&] {
      st = s.Status();
      return st && st->State == "error" && st->LastError.find("127.0.0.1 port 1") != std::string::npos;
    })) << (st ? st->State + " " + st->LastError : "no status");
    EXPECT_EQ(st->LastErrorCode, "UPDATE_NETWORK");
    EXPECT_NE(files::ReadFile(session).value_or(""), old);
    // A whole file names a socket that nobody listens on: its launcher is
    // gone, and the start replaces it without a word. One cut short could
    // be anything and is reported.
    EXPECT_EQ(s.Errors(2).find(R"("message":"existing launcher activation unavailable")") != std::string::npos,
              c.truncate)
        << s.Errors(2);
  }
}

// The pids of the apps started on the site, from the test app's log.
std::vector<pid_t> AppPids(const Site& s) {
  std::vector<pid_t> pids;
  for (const std::string& line : s.AppLog()) {
    if (line.starts_with("start ")) pids.push_back(static_cast<pid_t>(std::atol(line.c_str() + line.rfind(' ') + 1)));
  }
  return pids;
}

bool Present(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST_F(System, ATerminationSignalEndsTheLauncherWithoutItsFilesAndTheNextStartSaysNothing) {
  struct Case {
    const char* name;
    int signo;
    bool withdraws;  // ends with status 0 and removes its session file and socket
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, true},
      {"SIGINT", SIGINT, true},
      {"SIGHUP", SIGHUP, true},
      // Nothing can be done about SIGKILL: the files stay, stale.
      {"SIGKILL", SIGKILL, false},
  };
  const std::string zip = ReleaseZip("ready");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The manifest names the installed version: every check finds nothing
    // and, like every normal step, writes nothing.
    const Published rel = Publish(server_, std::string("/") + c.name, "1.0.0", zip);
    Site s(server_.URL(rel.manifest_path));
    s.Install("1.0.0", "ready");
    s.Point("1.0.0");
    const std::string session = sessionPathFor(s.paths());
    const std::string socket = endpointFor(s.paths());
    test::Process& first = s.Start();
    ASSERT_TRUE(WhileAlive(s, [&] { return s.Count("ready {\"ok\":true") == 1; })) << s.Errors(1);
    ASSERT_TRUE(Present(session) && Present(socket));
    const std::vector<pid_t> apps = AppPids(s);
    ASSERT_EQ(apps.size(), 1u);

    first.Kill(c.signo);
    if (c.withdraws) {
      EXPECT_EQ(first.Wait(seconds(20)), 0);
      EXPECT_FALSE(Present(session));
      EXPECT_FALSE(Present(socket));
      EXPECT_EQ(s.Errors(1), "");
    } else {
      EXPECT_TRUE(Present(session) && Present(socket));
    }
    // The app runs on: nobody signalled it.
    EXPECT_EQ(kill(apps[0], 0), 0) << "app " << apps[0] << " has ended";

    const int checks = server_.Hits(rel.manifest_path);
    s.Start();
    // The new start is the running launcher, and its check has come and gone.
    std::optional<ipc::Status> st;
    EXPECT_TRUE(WhileAlive(s, [&] {
      return server_.Hits(rel.manifest_path) > checks && (st = s.Status()) && st->State == "idle";
    })) << (st ? st->State + " " + st->LastError : "no status");
    EXPECT_EQ(s.Errors(2), "");
    EXPECT_EQ(kill(apps[0], 0), 0) << "app " << apps[0] << " has ended";
    // It has adopted the app that runs on rather than start a second copy.
    EXPECT_EQ(AppPids(s), apps);
    EXPECT_EQ(s.Count("ready {\"ok\":true"), 1u);
  }
}

// ---- crash consistency

// Which part of the road a step belongs to, from its path and from the
// order of the pointer's writes (each a backup of three steps, unflushed, and a
// main file of four).
struct Phased {
  KillPoint point;
  std::string phase;
  std::string line;
};

constexpr size_t kPointerWriteSteps = 7;

std::vector<Phased> PhaseSteps(const Site& s, Road road) {
  std::vector<Phased> out;
  const size_t processes = road == Road::kApplyOnRestart ? 2 : 1;
  for (size_t proc = 1; proc <= processes; ++proc) {
    const std::vector<std::string> steps = s.Steps(proc);
    // The pointer writes of this process, in order.
    std::vector<std::string> writes;
    if (road == Road::kRestartAndApply) writes = {"mark-good", "mark-pending", "switch", "mark-good"};
    if (road == Road::kApplyOnRestart) {
      writes = proc == 1 ? std::vector<std::string>{"mark-good", "mark-pending"}
                         : std::vector<std::string>{"apply-at-start", "mark-good"};
    }
    size_t pointer_steps = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
      const std::string& line = steps[i];
      const int64_t n = static_cast<int64_t>(i + 1);
      std::string phase;
      if (line.find("/downloads/") != std::string::npos) {
        phase = "download";
      } else if (line.find("/versions") != std::string::npos) {
        phase = "staging";
      } else if (line.find("current.json") != std::string::npos) {
        const size_t write = pointer_steps++ / kPointerWriteSteps;
        phase = write < writes.size() ? writes[write] : "extra pointer write";
      } else {
        phase = "session";
      }
      out.push_back({{proc, n}, phase, line});
    }
    EXPECT_EQ(pointer_steps, writes.size() * kPointerWriteSteps) << RoadName(road) << " process " << proc;
  }
  return out;
}

// The step log and the kill switch belong to builds made for the test suite.
// A launcher built without them, as every shipped one is, reads neither
// variable: no log appears wherever it points, and the launcher lives through
// the step it names.
TEST_F(System, ALauncherBuiltWithoutTheTestSeamsIgnoresTheirSwitches) {
  if (!kCrashPointsBuilt) GTEST_SKIP() << "built without KESTRILO_TEST_SEAMS";
  struct Case {
    const char* name;
    std::string bin;
    bool armed;
  };
  const Case cases[] = {{"built for the tests", test::LauncherBin(), true},
                        {"built without the seams", test::BesideLauncher("kestrilo-launcher-plain"), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site s(server_.URL("/no-manifest.json"));
    s.Install("1.0.0", "ready");
    s.Point("1.0.0");
    s.Start(/*kill_at=*/1, c.bin);
    if (c.armed) {
      EXPECT_TRUE(test::Eventually([&] { return !s.Alive(); })) << "not killed at its first step";
      EXPECT_EQ(s.Steps(1).size(), 1u);
    } else {
      EXPECT_TRUE(WhileAlive(s, [&] { return s.Pointer().LastKnownGoodVersion == "1.0.0"; })) << s.Errors(1);
      EXPECT_FALSE(fs::exists(s.StepLog(1)));
    }
  }
}

TEST_F(System, KilledAtAnyDurableStepOfTheUpdateRoadTheLayoutStillStartsAndHoldsNoLeftovers) {
  if (!kCrashPointsBuilt) GTEST_SKIP() << "built without KESTRILO_TEST_SEAMS";
  const std::string zip = ReleaseZip("ready");
  Published rel = Publish(server_, "", "1.1.0", zip);
  const std::string url = server_.URL(rel.manifest_path);
  const int64_t size = static_cast<int64_t>(zip.size());
  const Road roads[] = {Road::kRestartAndApply, Road::kApplyOnRestart};

  // Count each road's steps once.
  std::map<Road, std::vector<Phased>> phased;
  std::mutex mu;
  std::vector<std::function<void()>> counting;
  for (Road road : roads) {
    counting.push_back([&, road] {
      SCOPED_TRACE(std::string("counting ") + RoadName(road));
      Site s(url);
      EXPECT_TRUE(DriveRoad(s, road, {}, size)) << s.Errors(1);
      std::vector<Phased> steps = PhaseSteps(s, road);
      std::lock_guard lock(mu);
      phased[road] = std::move(steps);
    });
  }
  RunParallel(std::move(counting), 2);
  ASSERT_FALSE(HasFailure());

  // A seeded sample of each phase of each road.
  uint64_t seed = std::random_device{}();
  if (const char* fixed = std::getenv("KESTRILO_CRASH_SEED")) seed = std::strtoull(fixed, nullptr, 10);
  std::cout << "crash points: seed " << seed << " (KESTRILO_CRASH_SEED=" << seed << " replays them)\n";
  std::mt19937_64 rng(seed);
  const std::map<std::string, size_t> per_phase = {{"download", 2}, {"staging", 3},        {"mark-pending", 2},
                                                   {"switch", 2},   {"apply-at-start", 2}, {"mark-good", 2},
                                                   {"session", 1}};
  struct Job {
    Road road;
    Phased at;
  };
  std::vector<Job> jobs;
  for (Road road : roads) {
    std::map<std::string, std::vector<Phased>> by_phase;
    for (const Phased& p : phased[road]) {
      // The first process of the apply-on-restart road takes the steps of
      // the other road up to staging; its kills there would repeat them.
      if (road == Road::kApplyOnRestart && p.point.process == 1) continue;
      // A kill just before a directory's flush leaves what a kill after the
      // step before it leaves (a kill loses nothing written), and after the
      // road's last rename the road is seen to end before the kill.
      if (p.line.find(" dirsync ") != std::string::npos) continue;
      by_phase[p.phase].push_back(p);
    }
    for (auto& [phase, candidates] : by_phase) {
      auto it = per_phase.find(phase);
      const size_t want = it == per_phase.end() ? 1 : it->second;
      const size_t take = std::min(candidates.size(), want);
      std::shuffle(candidates.begin(), candidates.end(), rng);
      for (size_t k = 0; k < take; ++k) jobs.push_back({road, candidates[k]});
    }
  }
  std::vector<std::function<void()>> runs;
  for (const Job& job : jobs) {
    runs.push_back([&, job] {
      SCOPED_TRACE(std::string(RoadName(job.road)) + ", seed " + std::to_string(seed) + ", killed in process " +
                   std::to_string(job.at.point.process) + " at step " + job.at.line + " (" + job.at.phase + ")");
      Site s(url);
      EXPECT_FALSE(DriveRoad(s, job.road, job.at.point, size)) << "the road ended without the kill";
      EXPECT_TRUE(test::Eventually([&] { return !s.Alive(); }, seconds(5))) << "the launcher was not killed";
      CheckRecovers(s);
    });
  }
  std::cout << "crash points: " << runs.size() << " runs\n";
  // The runs mostly wait on the launcher's timers; more at once than this
  // starve each other of the processor under ThreadSanitizer.
  RunParallel(std::move(runs), 6);
}

// The update worker killed at each phase of its work (the fetch of a check;
// the download and each durable step of an install's staging): the launcher
// reports it, keeps its app and answers, and the layout starts cleanly
// afterwards with nothing left over.
// The sites' clean-up kills the apps that their logs name, by process group.
// A logged app that ended long ago has its pid, and its group's, taken by
// whatever started since: in a busy suite the pids wrap within a test, and
// another test's app (one that was to report ready and be marked good) died
// silently of that kill. Only an app still running under its logged pid is
// killed.
TEST(KillLoggedApps, KillsTheAppsOfTheLogAndNothingThatTookALoggedPid) {
  if (access("/proc/self/cmdline", R_OK) != 0) GTEST_SKIP() << "no process table to tell a reused pid by";
  test::TempDir dir("kestrilo-kill");
  const std::string log = dir.Sub("app.log");
  // Both lead a process group of their own, as apps do.
  auto spawn = [](const std::string& app_log) {
    const std::string app = test::BesideLauncher("kestrilo-test-app");
    std::string mode = "never";
    std::string log_arg = app_log;
    char* argv[] = {const_cast<char*>(app.c_str()), mode.data(), log_arg.data(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, app.c_str(), nullptr, &attr, argv, environ), 0);
    posix_spawnattr_destroy(&attr);
    return pid;
  };
  const pid_t app = spawn(log);
  const pid_t bystander = spawn(dir.Sub("other.log"));
  ASSERT_GT(app, 0);
  ASSERT_GT(bystander, 0);
  auto logged = [](const std::string& path, pid_t pid) {
    return files::ReadFile(path).value_or("").find(" " + std::to_string(pid) + "\n") != std::string::npos;
  };
  ASSERT_TRUE(test::Eventually([&] { return logged(log, app) && logged(dir.Sub("other.log"), bystander); }));
  // The bystander's pid, as an app of this log that ended long ago left it.
  {
    std::ofstream(log, std::ios::app) << "start 0.9.0 " << bystander << "\n";
  }

  test::KillLoggedApps(log);
  int status = 0;
  EXPECT_EQ(waitpid(app, &status, 0), app);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(waitpid(bystander, &status, WNOHANG), 0) << "the bystander was killed";
  kill(bystander, SIGKILL);
  EXPECT_EQ(waitpid(bystander, &status, 0), bystander);
}

TEST_F(System, AWorkerKilledAtAnyPhaseLeavesTheLauncherItsAppAndAUsableLayout) {
  if (!kCrashPointsBuilt) GTEST_SKIP() << "built without KESTRILO_TEST_SEAMS";
  const std::string zip = ReleaseZip("ready");
  Published rel = Publish(server_, "", "1.1.0", zip);
  const std::string url = server_.URL(rel.manifest_path);

  // Count the workers' steps once. Every worker numbers its own from 1 in
  // the one log, in order: the start's check passes only its fetch, then
  // the install's worker passes its download and its durable steps.
  std::vector<std::string> steps;
  {
    Site s(url);
    const std::string log = s.base() + "/worker-steps.log";
    s.SetEnv({"KESTRILO_UPDATE_WORKER_TEST_STEP_LOG=" + log});
    ASSERT_TRUE(DriveRoad(s, Road::kRestartAndApply, {}, static_cast<int64_t>(zip.size()))) << s.Errors(1);
    std::istringstream in(files::ReadFile(log).value_or(""));
    for (std::string line; std::getline(in, line);) steps.push_back(line);
  }
  ASSERT_GE(steps.size(), 4u);
  ASSERT_EQ(steps[0].rfind("1 fetch ", 0), 0u) << steps[0];
  ASSERT_EQ(steps[1].rfind("1 download ", 0), 0u) << steps[1];

  // The check's fetch (its worker's step 1; the install's worker passes its
  // own step 1 unharmed), the install's first step into the downloads
  // directory (step 2), and a sample of the rest: download and staging.
  struct Kill {
    int64_t at;
    std::string step;
  };
  std::vector<Kill> kills = {{1, steps[0]}, {2, steps[2]}};
  for (size_t i = 3; i < steps.size(); i += std::max<size_t>(1, steps.size() / 5)) {
    kills.push_back({static_cast<int64_t>(i), steps[i]});
  }
  std::vector<std::function<void()>> runs;
  for (const Kill& kill : kills) {
    runs.push_back([&, kill] {
      const int64_t k = kill.at;
      SCOPED_TRACE("worker killed at " + kill.step);
      Site s(url, {"KESTRILO_UPDATE_WORKER_TEST_KILL_AT=" + std::to_string(k)});
      s.Install("1.0.0", "ready");
      s.Point("1.0.0");
      s.Start();
      ASSERT_TRUE(WhileAlive(s, [&] { return s.Pointer().LastKnownGoodVersion == "1.0.0"; }))
          << s.Errors(1) << "\napp log:\n"
          << files::ReadFile(s.base() + "/app.log").value_or("");
      std::optional<ipc::Status> st;
      if (k == 1) {
        // The start's check dies with its worker.
        ASSERT_TRUE(WhileAlive(s, [&] { return (st = s.Status()) && st->State == "error"; })) << s.Errors(1);
      } else {
        ASSERT_TRUE(WhileAlive(s, [&] { return (st = s.Status()) && st->State == "available"; })) << s.Errors(1);
        Result<ipc::response> applied = s.Call(ipc::kCommandRestartAndApply);
        ASSERT_TRUE(applied.has_value()) << applied.error().text();
        EXPECT_FALSE(applied->OK);
        EXPECT_EQ(applied->Error, "update worker killed by signal 9");
        st = s.Status();
        ASSERT_TRUE(st.has_value());
      }
      EXPECT_EQ(st->LastError, "update worker killed by signal 9");
      EXPECT_EQ(st->CurrentVersion, "1.0.0");
      // The app runs on, started once.
      EXPECT_TRUE(s.Alive());
      EXPECT_EQ(s.Count("start 1.0.0 "), 1u);
      EXPECT_EQ(s.Pointer().CurrentVersion, "1.0.0");
      s.SetEnv({});
      CheckRecovers(s);
    });
  }
  RunParallel(std::move(runs), 3);
}

TEST_F(System, KilledWhileTheReleaseArrivesTheLayoutStillStartsAndHoldsNoLeftovers) {
  const std::string zip = ReleaseZip("ready");
  Published rel = Publish(server_, "", "1.1.0", zip);
  // Half the body, then nothing until the test has killed the launcher.
  std::atomic<bool> cut{false};
  server_.Handle(rel.artifact_path, [&](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    c.SendHead(200, static_cast<int64_t>(zip.size()));
    c.Send(std::string_view(zip).substr(0, zip.size() / 2));
    cut = true;
    c.WaitForClose();
  });
  Site s(server_.URL(rel.manifest_path));
  ASSERT_TRUE(StartAndFindUpdate(s)) << s.Errors(1);
  std::thread apply([&] { (void)s.Call(ipc::kCommandApplyOnRestart); });
  const std::string partial = platform::DownloadsDir(s.paths().AppRoot) + "/kestrilo-1.1.0.zip.partial";
  const bool arrived = test::Eventually([&] {
    std::error_code ec;
    return cut && fs::file_size(partial, ec) == zip.size() / 2;
  });
  s.StopAll();
  apply.join();
  ASSERT_TRUE(arrived);
  CheckRecovers(s);
}

// The app asked for 1.1.0 (apply-on-restart); while it downloads, a newer
// bundle's bootstrap records 2.0.0 as pending. The finished download must not
// replace 2.0.0: it stays pending, the launcher says so, and restart-and-apply
// switches to it.
TEST_F(System, ADownloadThatEndsAfterANewerVersionWasRecordedLeavesItInPlace) {
  struct Case {
    const char* bootstrap;  // what the bootstrap of 2.0.0 made of it
    const char* state;
    const char* last_error;
    const char* pending;
    const char* warning;
  };
  const Case cases[] = {
      {"pending", "staged", "", "2.0.0", "staged release 1.1.0 is superseded by pending version 2.0.0"},
      {"current", "error", "staged release 1.1.0 is superseded by current version 2.0.0", "",
       "staged release 1.1.0 is superseded by current version 2.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bootstrap);
    // The server's handler outlives the row: what it reads is its own.
    struct Held {
      std::string zip = ReleaseZip("ready");
      std::atomic<bool> half_sent{false}, go_on{false};
    };
    auto held = std::make_shared<Held>();
    std::atomic<bool>& half_sent = held->half_sent;
    std::atomic<bool>& go_on = held->go_on;
    Published rel = Publish(server_, std::string("/") + c.bootstrap, "1.1.0", held->zip);
    server_.Handle(rel.artifact_path, [held](LoopbackServer::Conn& conn, const LoopbackServer::Request&) {
      const std::string_view zip = held->zip;
      conn.SendHead(200, static_cast<int64_t>(zip.size()));
      conn.Send(zip.substr(0, zip.size() / 2));
      held->half_sent = true;
      if (test::Eventually([&] { return held->go_on.load(); })) conn.Send(zip.substr(zip.size() / 2));
    });
    Site s(server_.URL(rel.manifest_path));
    ASSERT_TRUE(StartAndFindUpdate(s)) << s.Errors(1);
    Result<ipc::response> applied = Fail(Error::New("not answered"));
    std::thread apply([&] { applied = s.Call(ipc::kCommandApplyOnRestart); });
    ASSERT_TRUE(test::Eventually([&] { return half_sent.load(); }));
    // What the bootstrap of 2.0.0 does: its version in place, then named.
    s.Install("2.0.0", "ready");
    const bool as_current = std::string(c.bootstrap) == "current";
    const std::string dir = s.paths().VersionsDir + "/2.0.0";
    ASSERT_FALSE(update::UpdateCurrentPointer(
        s.paths().CurrentPointerPath,
        [&](const Result<update::CurrentPointer>& current) -> Result<std::optional<update::CurrentPointer>> {
          if (!current) return Fail(current.error());
          update::CurrentPointer next = *current;
          if (as_current) {
            next.PreviousVersion = next.CurrentVersion;
            next.PreviousAppPath = next.CurrentAppPath;
            next.CurrentVersion = "2.0.0";
            next.CurrentAppPath = dir;
          } else {
            next.PendingVersion = "2.0.0";
          }
          return next;
        }));
    go_on = true;
    apply.join();
    ASSERT_TRUE(applied) << applied.error().text();
    ASSERT_TRUE(applied->Status.has_value());
    EXPECT_EQ(applied->Status->State, c.state);
    EXPECT_EQ(applied->Status->LastError, c.last_error);
    EXPECT_EQ(applied->Status->PendingVersion, c.pending);
    EXPECT_EQ(s.Pointer().PendingVersion, c.pending);
    EXPECT_EQ(s.Pointer().CurrentVersion, as_current ? "2.0.0" : "1.0.0");
    EXPECT_NE(s.Errors(1).find(std::string(R"("context":{"error":")") + c.warning +
                               R"("},"level":"warn","message":"staged update superseded")"),
              std::string::npos)
        << s.Errors(1);
    if (as_current) continue;

    ASSERT_TRUE(s.Call(ipc::kCommandRestartAndApply));
    EXPECT_TRUE(WhileAlive(s, [&] {
      update::CurrentPointer p = s.Pointer();
      return p.CurrentVersion == "2.0.0" && p.LastKnownGoodVersion == "2.0.0";
    })) << s.Errors(1);
    EXPECT_EQ(s.Count("start 2.0.0 "), 1u);
    EXPECT_EQ(s.Count("start 1.1.0 "), 0u);
  }
}

}  // namespace
}  // namespace kestrilo::launcher
