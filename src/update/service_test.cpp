#include "update/service.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/sync.h"
#include "testing/fake_clock.h"
#include "testing/loopback_server.h"

namespace kestrilo::update {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;

constexpr Duration kScheduledGap = 3h + 45min;

// A release server whose manifest (or failure status) the test changes.
class ReleaseServer {
 public:
  ReleaseServer() {
    server_.Handle("/m.json", [this](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
      std::string body;
      int status;
      const Signal* gate;
      {
        MutexLock lock(mu_);
        body = body_;
        status = status_;
        gate = gate_;
      }
      if (gate != nullptr && !gate->WaitFor(20s)) return;
      c.Respond(status, body);
    });
  }
  void Publish(const std::string& version) {
    MutexLock lock(mu_);
    status_ = 200;
    body_ = R"({"schemaVersion":1,"channel":"stable","platform":"darwin-arm64","version":")" + version +
            R"(","url":")" + server_.URL("/app-" + version + ".zip") +
            R"(","sha256":"ab","size":10,"packageKind":"zip","artifactType":"zip"})";
  }
  void Fail(int status) {
    MutexLock lock(mu_);
    status_ = status;
    body_ = "unavailable\n";
  }
  // Answers wait until `gate` is raised.
  void HoldAnswersUntil(const Signal* gate) {
    MutexLock lock(mu_);
    gate_ = gate;
  }
  std::string URL() const { return server_.URL("/m.json"); }
  int Hits() const { return server_.Hits("/m.json"); }
  bool WaitForHits(int n) const { return server_.WaitForHits("/m.json", n, 10s); }

 private:
  Mutex mu_;
  std::string body_ GUARDED_BY(mu_);
  int status_ GUARDED_BY(mu_) = 404;
  const Signal* gate_ GUARDED_BY(mu_) = nullptr;
  // Last, so that its threads are gone before the fields they read.
  LoopbackServer server_;
};

class ServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<Service> New(Config c = {}) {
    if (c.ManifestURL.empty()) c.ManifestURL = releases_.URL();
    if (c.CurrentVersion.empty()) c.CurrentVersion = "1.4.0";
    return NewService(std::move(c), clock_);
  }

  FakeClock clock_;
  ReleaseServer releases_;
};

TEST_F(ServiceTest, Defaults) {
  std::shared_ptr<Service> s = NewService(Config{}, clock_);
  Config c = s->config();
  EXPECT_EQ(c.Channel, "stable");
  EXPECT_EQ(c.Platform, "darwin-arm64");
  EXPECT_EQ(c.ManifestTimeout, 5s);
  EXPECT_EQ(c.DownloadTimeout, 30s);
  EXPECT_EQ(c.MaxManifestBytes, 262144);
  EXPECT_EQ(c.MaxArtifactBytes, 536870912);
  EXPECT_EQ(c.CheckInterval, 4h);
  EXPECT_EQ(c.Jitter, 15min);
  EXPECT_EQ(c.UpdateRoot, "");
  EXPECT_EQ(c.CurrentPointerPath, "");
  EXPECT_EQ(c.Worker, nullptr);
  EXPECT_EQ(c.WorkerPath, "");

  Service::Snapshot snap = s->State();
  EXPECT_EQ(snap.state, kStateIdle);
  EXPECT_EQ(snap.lastError, "");
  EXPECT_EQ(snap.pending, nullptr);
  EXPECT_EQ(s->DownloadProgress().downloaded, 0);
  EXPECT_EQ(s->DownloadProgress().total, 0);
  EXPECT_TRUE(s->ShouldCheck(clock_.WallNow()));

  Config given;
  given.AppRoot = "/opt/kestrilo/app";
  given.Channel = "beta";
  given.ManifestTimeout = -1s;
  given.MaxArtifactBytes = -5;
  given.Jitter = 1min;
  c = NewService(given)->config();
  EXPECT_EQ(c.UpdateRoot, "/opt/kestrilo/app");
  EXPECT_EQ(c.CurrentPointerPath, "/opt/kestrilo/app/current.json");
  EXPECT_EQ(c.Channel, "beta");
  EXPECT_EQ(c.ManifestTimeout, -1s);
  EXPECT_EQ(c.MaxArtifactBytes, -5);
  EXPECT_EQ(c.Jitter, 1min);
  given.UpdateRoot = "/var/updates";
  given.CurrentPointerPath = "/etc/pointer.json";
  c = NewService(given)->config();
  EXPECT_EQ(c.UpdateRoot, "/var/updates");
  EXPECT_EQ(c.CurrentPointerPath, "/etc/pointer.json");
}

TEST_F(ServiceTest, ScheduledAndManualChecks) {
  releases_.Publish("1.5.0");
  std::shared_ptr<Service> s = New();
  const Time at = clock_.WallNow();
  auto found = s->Check(Context::Background());
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_NE(*found, nullptr);
  EXPECT_EQ((*found)->Version, "1.5.0");
  Service::Snapshot snap = s->State();
  EXPECT_EQ(snap.state, kStateAvailable);
  EXPECT_EQ(snap.lastError, "");
  EXPECT_EQ(snap.pending, *found);

  // Due again 3 h 45 min after the fetch, not before.
  EXPECT_FALSE(s->ShouldCheck(at));
  EXPECT_FALSE(s->ShouldCheck(at + (kScheduledGap - 1ns)));
  EXPECT_TRUE(s->ShouldCheck(at + kScheduledGap));

  // A scheduled check that is not due is refused and changes nothing.
  auto again = s->CheckForUpdate(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrUpdateCheckInProgress));
  EXPECT_EQ(again.error().text(), "update check already in progress");
  EXPECT_EQ(s->State().state, kStateAvailable);
  EXPECT_EQ(releases_.Hits(), 1);

  // A forced one runs.
  releases_.Publish("1.6.0");
  auto manual = s->ManualCheck(Context::Background());
  ASSERT_TRUE(manual) << manual.error().text();
  ASSERT_NE(*manual, nullptr);
  EXPECT_EQ((*manual)->Version, "1.6.0");
  EXPECT_EQ(s->State().pending->Version, "1.6.0");
  // The release handed out earlier is untouched.
  EXPECT_EQ((*found)->Version, "1.5.0");
  EXPECT_EQ(releases_.Hits(), 2);

  // The schedule runs on the service's clock: due again a whole gap after
  // the forced fetch, and not a nanosecond earlier.
  clock_.Advance(kScheduledGap - 1ns);
  EXPECT_FALSE(s->Check(Context::Background()));
  clock_.Advance(1ns);
  EXPECT_TRUE(s->Check(Context::Background()));
  EXPECT_EQ(releases_.Hits(), 3);
}

TEST_F(ServiceTest, OnlyOneCheckRunsAtATime) {
  releases_.Publish("1.5.0");
  Signal gate;
  releases_.HoldAnswersUntil(&gate);
  std::shared_ptr<Service> s = New();
  Result<std::shared_ptr<const manifest::Manifest>> first;
  std::thread runner([&] { first = s->ManualCheck(Context::Background()); });
  ASSERT_TRUE(releases_.WaitForHits(1));
  EXPECT_EQ(s->State().state, kStateChecking);
  for (bool manual : {false, true}) {
    SCOPED_TRACE(manual);
    auto second = manual ? s->ManualCheck(Context::Background()) : s->Check(Context::Background());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "update check already in progress");
  }
  gate.Raise();
  runner.join();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(s->State().state, kStateAvailable);
  EXPECT_EQ(releases_.Hits(), 1);
}

TEST_F(ServiceTest, FailedFetchSetsErrorAndMovesTheSchedule) {
  releases_.Publish("1.5.0");
  std::shared_ptr<Service> s = New();
  ASSERT_TRUE(s->ManualCheck(Context::Background()));
  std::shared_ptr<const manifest::Manifest> pending = s->State().pending;
  ASSERT_NE(pending, nullptr);

  releases_.Fail(500);
  const Time at = clock_.WallNow();
  auto failed = s->ManualCheck(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "manifest HTTP status 500");
  Service::Snapshot snap = s->State();
  EXPECT_EQ(snap.state, kStateError);
  EXPECT_EQ(snap.lastError, "manifest HTTP status 500");
  EXPECT_EQ(snap.pending, pending);
  EXPECT_FALSE(s->ShouldCheck(at + (kScheduledGap - 1ns)));
  EXPECT_FALSE(s->Check(Context::Background()));
  EXPECT_EQ(releases_.Hits(), 2);

  // A cancelled check is a failed fetch like any other.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  failed = s->ManualCheck(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(s->State().lastError, "context canceled");
}

TEST_F(ServiceTest, EmptyManifestURLOnlySetsIdle) {
  Config c;
  c.CurrentVersion = "1.4.0";
  std::shared_ptr<Service> s = NewService(c, clock_);
  for (int i = 0; i < 2; ++i) {
    auto got = s->Check(Context::Background());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, nullptr);
    EXPECT_EQ(s->State().state, kStateIdle);
    EXPECT_TRUE(s->ShouldCheck(clock_.WallNow()));
  }
}

TEST_F(ServiceTest, JitterAtLeastTheIntervalMakesEveryCheckDue) {
  releases_.Publish("1.5.0");
  Config c;
  c.CheckInterval = 1h;
  c.Jitter = 1h;
  std::shared_ptr<Service> s = New(c);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s->Check(Context::Background()));
    EXPECT_TRUE(s->ShouldCheck(clock_.WallNow()));
  }
  EXPECT_EQ(releases_.Hits(), 3);
}

TEST_F(ServiceTest, PendingReleaseFollowsTheCurrentVersion) {
  releases_.Publish("1.5.0");
  std::shared_ptr<Service> s = New();
  ASSERT_TRUE(s->ManualCheck(Context::Background()));

  // The server falls back to the installed version: nothing is pending any more.
  releases_.Publish("1.4.0");
  auto got = s->ManualCheck(Context::Background());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, nullptr);
  EXPECT_EQ(s->State().state, kStateIdle);
  EXPECT_EQ(s->State().pending, nullptr);

  releases_.Publish("1.5.0");
  ASSERT_TRUE(s->ManualCheck(Context::Background()));
  releases_.Fail(503);
  ASSERT_FALSE(s->ManualCheck(Context::Background()));
  ASSERT_EQ(s->State().state, kStateError);

  // An older current version keeps the pending release and the state.
  s->SetCurrentVersion("1.3.0");
  Service::Snapshot snap = s->State();
  EXPECT_EQ(snap.state, kStateError);
  EXPECT_EQ(snap.lastError, "manifest HTTP status 503");
  ASSERT_NE(snap.pending, nullptr);
  EXPECT_EQ(s->config().CurrentVersion, "1.3.0");

  // Reaching the pending version drops it, even from "error".
  s->SetCurrentVersion("v1.5.0");
  snap = s->State();
  EXPECT_EQ(snap.state, kStateIdle);
  EXPECT_EQ(snap.lastError, "");
  EXPECT_EQ(snap.pending, nullptr);

  // Without a pending release the state stays.
  ASSERT_FALSE(s->ManualCheck(Context::Background()));
  s->SetCurrentVersion("2.0.0");
  EXPECT_EQ(s->State().state, kStateError);
}

TEST(ParseTrustedKeys, SplitsOnCommasSemicolonsAndBlanks) {
  EXPECT_EQ(ParseTrustedKeys(""), std::vector<std::string>{});
  EXPECT_EQ(ParseTrustedKeys(" a,b; c\n,,"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ParseTrustedKeys("\tkey1\r\n\vkey2\fkey3;;"), (std::vector<std::string>{"key1", "key2", "key3"}));
}

}  // namespace
}  // namespace kestrilo::update
