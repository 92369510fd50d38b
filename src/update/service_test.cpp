#include "update/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/sync.h"
#include "testing/fake_clock.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"
#include "testing/zip.h"
#include "update/install_record.h"

namespace kestrilo::update {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;

// The default check interval less the default jitter: 4 h - 15 min = 3 h 45 min.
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
        // The answer is copied under the lock, but the wait for the gate happens outside it.
        // Otherwise a held answer would also block Publish and Fail.
        MutexLock lock(mu_);
        body = body_;
        status = status_;
        gate = gate_;
      }
      // The limit keeps a test that never raises its gate from hanging the server for good; the
      // request then ends without a response.
      if (gate != nullptr && !gate->WaitFor(20s)) return;
      c.Respond(status, body);
    });
  }
  // `more`: further members, each with its leading comma.
  void Publish(const std::string& version, const std::string& more = "", const std::string& sha256 = "ab") {
    MutexLock lock(mu_);
    status_ = 200;
    // The default digest "ab" and the size 10 match no real file, which is enough because these
    // tests read the manifest and never download. `sha256` is pasted into the JSON as it stands,
    // so escapes in it are decoded by the parser.
    body_ = R"({"schemaVersion":1,"channel":"stable","platform":"darwin-arm64","version":")" + version +
            R"(","url":")" + server_.URL("/app-" + version + ".zip") + R"(","sha256":")" + sha256 +
            R"(","size":10,"packageKind":"zip","artifactType":"zip")" + more + "}";
  }
  void Fail(int status) {
    MutexLock lock(mu_);
    status_ = status;
    body_ = "unavailable\n";
  }
  // Answers wait until `gate` is raised.
  void HoldAnswersUntil(const Signal* gate) {
    // The gate is not owned: it must outlive the requests that wait on it. With null, answers go
    // out at once.
    MutexLock lock(mu_);
    gate_ = gate;
  }
  std::string URL() const { return server_.URL("/m.json"); }
  int Hits() const { return server_.Hits("/m.json"); }
  bool WaitForHits(int n) const { return server_.WaitForHits("/m.json", n, 10s); }

 private:
  Mutex mu_;
  std::string body_ GUARDED_BY(mu_);
  // Until Publish or Fail is called, the manifest counts as not found.
  int status_ GUARDED_BY(mu_) = 404;
  const Signal* gate_ GUARDED_BY(mu_) = nullptr;
  // Last, so that its threads are gone before the fields they read.
  LoopbackServer server_;
};

class ServiceTest : public ::testing::Test {
 protected:
  // Only blank fields are filled in, so a test can set the others, or a URL and version of its
  // own, and keep them.
  std::shared_ptr<Service> New(Config c = {}) {
    if (c.ManifestURL.empty()) c.ManifestURL = releases_.URL();
    if (c.CurrentVersion.empty()) c.CurrentVersion = "1.4.0";
    return NewService(std::move(c), clock_);
  }

  static Config WithState(const std::string& state_dir) {
    Config c;
    c.StateDir = state_dir;
    return c;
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
  EXPECT_TRUE(s->ShouldCheck(clock_.ContinuousNow()));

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
  const TimePoint at = clock_.ContinuousNow();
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

TEST_F(ServiceTest, TheScheduleCountsSleepAndIgnoresTheWallClock) {
  // Set back, the wall clock would hold the next check back by as much; set
  // forward, it would bring it early. Neither moves it: it is due a whole gap
  // of the continuous clock after the fetch.
  releases_.Publish("1.5.0");
  struct Case {
    const char* name;
    Duration shift;
  };
  const Case cases[] = {
      {"wall clock set back 1 h", -1h},
      {"wall clock set forward 1 h", 1h},
      {"wall clock set back 30 days", -24h * 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Service> s = New();
    ASSERT_TRUE(s->Check(Context::Background()));
    const int hits = releases_.Hits();
    clock_.SetWall(clock_.WallNow() + c.shift);
    clock_.Advance(kScheduledGap - 1ns);
    EXPECT_FALSE(s->ShouldCheck(clock_.ContinuousNow()));
    EXPECT_FALSE(s->Check(Context::Background()));
    clock_.Advance(1ns);
    EXPECT_TRUE(s->ShouldCheck(clock_.ContinuousNow()));
    EXPECT_TRUE(s->Check(Context::Background()));
    EXPECT_EQ(releases_.Hits(), hits + 1);
  }

  // Time the machine slept counts with the time awake, though the steady
  // clock has not moved through it.
  std::shared_ptr<Service> s = New();
  ASSERT_TRUE(s->Check(Context::Background()));
  const int hits = releases_.Hits();
  const TimePoint awake = clock_.Now();
  clock_.Suspend(2h);
  clock_.Advance(kScheduledGap - 2h - 1ns);
  EXPECT_FALSE(s->ShouldCheck(clock_.ContinuousNow()));
  EXPECT_FALSE(s->Check(Context::Background()));
  clock_.Suspend(1ns);
  EXPECT_TRUE(s->ShouldCheck(clock_.ContinuousNow()));
  EXPECT_TRUE(s->Check(Context::Background()));
  EXPECT_EQ(clock_.Now() - awake, kScheduledGap - 2h - 1ns);

  // A night asleep, far past the interval, makes the check due on waking.
  clock_.Suspend(10h);
  EXPECT_TRUE(s->ShouldCheck(clock_.ContinuousNow()));
  EXPECT_TRUE(s->Check(Context::Background()));
  EXPECT_EQ(releases_.Hits(), hits + 2);
}

TEST_F(ServiceTest, OnlyOneCheckRunsAtATime) {
  releases_.Publish("1.5.0");
  Signal gate;
  releases_.HoldAnswersUntil(&gate);
  std::shared_ptr<Service> s = New();
  Result<std::shared_ptr<const manifest::Manifest>> first;
  // `first` is written on this thread and read only after join().
  std::thread runner([&] { first = s->ManualCheck(Context::Background()); });
  // Once the request has arrived, the first check is certainly under way, and the gate keeps it
  // there while the others are tried.
  ASSERT_TRUE(releases_.WaitForHits(1));
  EXPECT_EQ(s->State().state, kStateChecking);
  for (bool manual : {false, true}) {
    SCOPED_TRACE(manual);
    // Being manual gets a check past the schedule but not past one that is already running.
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
  const TimePoint at = clock_.ContinuousNow();
  auto failed = s->ManualCheck(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "manifest HTTP status 500");
  Service::Snapshot snap = s->State();
  EXPECT_EQ(snap.state, kStateError);
  EXPECT_EQ(snap.lastError, "manifest HTTP status 500");
  EXPECT_EQ(snap.pending, pending);
  EXPECT_FALSE(s->ShouldCheck(at + (kCheckRetryFirst - 1ns)));
  EXPECT_FALSE(s->Check(Context::Background()));
  EXPECT_EQ(releases_.Hits(), 2);

  // A cancelled check is a failed fetch like any other.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  failed = s->ManualCheck(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(s->State().lastError, "context canceled");
}

// A failed check is retried after 5 minutes, twice as long after each
// further failure up to the regular gap; a success restores the schedule.
TEST_F(ServiceTest, FailedChecksAreRetriedWithABackoff) {
  releases_.Fail(503);
  std::shared_ptr<Service> s = New();
  EXPECT_EQ(s->NextCheck(), std::nullopt);
  const std::vector<Duration> gaps = {5min, 10min, 20min, 40min, 80min, 160min, kScheduledGap, kScheduledGap};
  for (size_t i = 0; i < gaps.size(); ++i) {
    SCOPED_TRACE(i);
    const TimePoint at = clock_.ContinuousNow();
    ASSERT_FALSE(s->Check(Context::Background()));
    EXPECT_EQ(s->NextCheck(), at + gaps[i]);
    EXPECT_FALSE(s->ShouldCheck(at + gaps[i] - 1ns));
    clock_.Advance(gaps[i]);
    EXPECT_TRUE(s->ShouldCheck(clock_.ContinuousNow()));
  }
  releases_.Publish("1.4.0");
  TimePoint at = clock_.ContinuousNow();
  ASSERT_TRUE(s->Check(Context::Background()));
  EXPECT_EQ(s->NextCheck(), at + kScheduledGap);

  // The backoff starts again from its first step.
  clock_.Advance(kScheduledGap);
  releases_.Fail(500);
  at = clock_.ContinuousNow();
  ASSERT_FALSE(s->Check(Context::Background()));
  EXPECT_EQ(s->NextCheck(), at + 5min);
  EXPECT_EQ(releases_.Hits(), static_cast<int>(gaps.size()) + 2);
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
    EXPECT_TRUE(s->ShouldCheck(clock_.ContinuousNow()));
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
    EXPECT_TRUE(s->ShouldCheck(clock_.ContinuousNow()));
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

// What a check offers, by this install's bucket (42), the release's rollout
// share and minimum version, and who asked.
TEST_F(ServiceTest, RolloutAndMinimumVersionDecideWhatACheckOffers) {
  struct Case {
    const char* name;
    std::string members;
    bool manual;
    bool offered;
  };
  const Case cases[] = {
      {"no rollout", "", false, true},
      {"share above the bucket", R"(,"rolloutPercent":43)", false, true},
      {"share at the bucket", R"(,"rolloutPercent":42)", false, false},
      {"share at the bucket, a person asks", R"(,"rolloutPercent":42)", true, true},
      {"required update ignores the bucket", R"(,"rolloutPercent":1,"minimumVersion":"1.4.1")", false, true},
      {"minimum already met", R"(,"rolloutPercent":1,"minimumVersion":"1.4.0")", false, false},
      // 0 halts: nobody gets it, whoever asks, a required update included.
      {"halted", R"(,"rolloutPercent":0)", false, false},
      {"halted, a person asks", R"(,"rolloutPercent":0)", true, false},
      {"halted beats a required update", R"(,"rolloutPercent":0,"minimumVersion":"1.4.1")", false, false},
      {"halted beats a required update a person asks for", R"(,"rolloutPercent":0,"minimumVersion":"1.5.0")", true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("rollout");
    testing::WriteBytes(dir.Sub("rollout.json"), R"({"bucket":42})");
    releases_.Publish("1.5.0", c.members);
    std::shared_ptr<Service> s = New(WithState(dir.path()));
    auto found = c.manual ? s->ManualCheck(Context::Background()) : s->Check(Context::Background());
    ASSERT_TRUE(found.has_value()) << found.error().text();
    Service::Snapshot snap = s->State();
    EXPECT_EQ(*found != nullptr, c.offered);
    EXPECT_EQ(snap.pending != nullptr, c.offered);
    EXPECT_EQ(snap.state, c.offered ? kStateAvailable : kStateIdle);
    // What was seen is known either way, for the status.
    ASSERT_NE(snap.latest, nullptr);
    EXPECT_EQ(snap.latest->Version, "1.5.0");
    EXPECT_EQ(ReadRolloutBucket(dir.path()), 42);
  }
}

// A halt takes back a release that a check offered, and lifting it offers
// the release again; a halt draws no bucket.
TEST_F(ServiceTest, AHaltTakesTheOfferBackUntilItIsLifted) {
  test::TempDir dir("halt");
  std::shared_ptr<Service> s = New(WithState(dir.path()));
  releases_.Publish("1.5.0");
  ASSERT_NE(s->ManualCheck(Context::Background()).value_or(nullptr), nullptr);
  EXPECT_EQ(s->State().state, kStateAvailable);

  releases_.Publish("1.5.0", R"(,"rolloutPercent":0)");
  Result<std::shared_ptr<const manifest::Manifest>> found = s->ManualCheck(Context::Background());
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(*found, nullptr);
  Service::Snapshot snap = s->State();
  EXPECT_EQ(snap.state, kStateIdle);
  EXPECT_EQ(snap.lastError, "");
  EXPECT_EQ(snap.pending, nullptr);
  ASSERT_NE(snap.latest, nullptr);
  EXPECT_TRUE(snap.latest->RolloutHalted());
  EXPECT_FALSE(testing::Exists(RolloutBucketPath(dir.path())));

  releases_.Publish("1.5.0", R"(,"rolloutPercent":100)");
  clock_.Advance(kScheduledGap);
  ASSERT_NE(s->Check(Context::Background()).value_or(nullptr), nullptr);
  EXPECT_EQ(s->State().state, kStateAvailable);
}

// The channel is the one set last: its manifest is asked for at the URL made
// for it, and must name it. A version installed from another channel is
// never taken back: only a newer one is offered.
TEST_F(ServiceTest, SetChannelDecidesTheNextCheck) {
  LoopbackServer server;
  auto serve = [&](const std::string& path, const std::string& channel, const std::string& version) {
    const std::string body = R"({"schemaVersion":1,"channel":")" + channel +
                             R"(","platform":"darwin-arm64","version":")" + version + R"(","url":")" +
                             server.URL("/app.zip") + R"(","sha256":"ab","size":10,"packageKind":"zip",)" +
                             R"("artifactType":"zip"})";
    server.Handle(path, [body](LoopbackServer::Conn& c, const LoopbackServer::Request&) { c.Respond(200, body); });
  };
  serve("/stable/m.json", "stable", "1.2.0");
  serve("/beta/m.json", "beta", "1.3.0");
  serve("/one.json", "stable", "1.2.0");

  Config c;
  c.ManifestURL = server.URL("/{channel}/m.json");
  c.CurrentVersion = "1.1.0";
  std::shared_ptr<Service> s = New(std::move(c));
  Result<std::shared_ptr<const manifest::Manifest>> found = s->ManualCheck(Context::Background());
  ASSERT_TRUE(found.has_value()) << found.error().text();
  ASSERT_NE(*found, nullptr);
  EXPECT_EQ((*found)->Version, "1.2.0");

  s->SetChannel("beta");
  EXPECT_EQ(s->config().Channel, "beta");
  found = s->ManualCheck(Context::Background());
  ASSERT_TRUE(found.has_value()) << found.error().text();
  ASSERT_NE(*found, nullptr);
  EXPECT_EQ((*found)->Version, "1.3.0");
  EXPECT_EQ(server.Hits("/beta/m.json"), 1);

  // Beta's 1.3.0 installed, back on stable, whose latest is older: nothing
  // is offered (no downgrade) and nothing fails.
  s->SetCurrentVersion("1.3.0");
  s->SetChannel("");
  EXPECT_EQ(s->config().Channel, "stable");
  found = s->ManualCheck(Context::Background());
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(*found, nullptr);
  EXPECT_EQ(s->State().state, kStateIdle);
  // The next stable release newer than it is offered.
  serve("/stable/m.json", "stable", "1.3.1");
  found = s->ManualCheck(Context::Background());
  ASSERT_TRUE(found.has_value()) << found.error().text();
  ASSERT_NE(*found, nullptr);
  EXPECT_EQ((*found)->Version, "1.3.1");

  // One URL for every channel: its manifest names one, which the other
  // channel refuses.
  Config one;
  one.ManifestURL = server.URL("/one.json");
  std::shared_ptr<Service> single = New(std::move(one));
  single->SetChannel("beta");
  found = single->ManualCheck(Context::Background());
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().text(), "manifest channel \"stable\" does not match \"beta\"");
  EXPECT_EQ(server.Hits("/one.json"), 1);
}

TEST(ManifestURLFor, ReplacesEveryPlaceholder) {
  EXPECT_EQ(ManifestURLFor("https://r.example/desktop/mac/manifest.json", "beta"),
            "https://r.example/desktop/mac/manifest.json");
  EXPECT_EQ(ManifestURLFor("https://r.example/{channel}/m.json", "beta"), "https://r.example/beta/m.json");
  EXPECT_EQ(ManifestURLFor("https://r.example/{channel}/{channel}.json", "stable"),
            "https://r.example/stable/stable.json");
  EXPECT_EQ(ManifestURLFor("https://r.example/{channel", "beta"), "https://r.example/{channel");
  EXPECT_EQ(ManifestURLFor("", "beta"), "");
}

TEST_F(ServiceTest, BucketIsDrawnOnlyForARolloutAndThenKept) {
  test::TempDir dir("rollout");
  releases_.Publish("1.5.0");
  std::shared_ptr<Service> s = New(WithState(dir.path()));
  ASSERT_TRUE(s->Check(Context::Background()).has_value());
  EXPECT_FALSE(testing::Exists(RolloutBucketPath(dir.path())));

  releases_.Publish("1.5.0", R"(,"rolloutPercent":50)");
  ASSERT_TRUE(s->ManualCheck(Context::Background()).has_value());
  EXPECT_FALSE(testing::Exists(RolloutBucketPath(dir.path())));  // a person's check needs none
  // The manual check restarted the gap, so the clock has to move on before a scheduled one is
  // allowed to run.
  clock_.Advance(kScheduledGap);
  ASSERT_TRUE(s->Check(Context::Background()).has_value());
  std::optional<int64_t> drawn = ReadRolloutBucket(dir.path());
  ASSERT_TRUE(drawn.has_value());
  // The number drawn is not known in advance, so the expectation follows it: 49 is offered at a
  // share of 50, and 50 is not.
  EXPECT_EQ(s->State().pending != nullptr, *drawn < 50);
}

// A FIFO in the state directory never holds a check: the bucket is drawn
// again and kept in its place, and a record that cannot be read is reported.
TEST_F(ServiceTest, AFifoInTheStateDirectoryNeverHoldsACheck) {
  test::TempDir dir("fifo");
  ASSERT_EQ(mkfifo(RolloutBucketPath(dir.path()).c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(ReleaseRecordPath(dir.path()).c_str(), 0600), 0);
  std::vector<std::string> reported;
  Config c = WithState(dir.path());
  c.OnRecordError = [&](const Error& err) { reported.push_back(err.text()); };
  std::shared_ptr<Service> s = New(std::move(c));
  releases_.Publish("1.5.0", R"(,"rolloutPercent":50)");
  Result<std::shared_ptr<const manifest::Manifest>> offered = s->Check(Context::Background());
  ASSERT_TRUE(offered.has_value()) << offered.error().text();
  EXPECT_NE(s->State().state, kStateChecking);
  std::optional<int64_t> drawn = ReadRolloutBucket(dir.path());
  ASSERT_TRUE(drawn.has_value());
  EXPECT_EQ(*offered != nullptr, *drawn < 50);
  EXPECT_EQ(reported, std::vector<std::string>{"open " + ReleaseRecordPath(dir.path()) + ": not a regular file"});
}

TEST_F(ServiceTest, ReleaseThatFailedHereIsSkipped) {
  test::TempDir dir("failed");
  ASSERT_TRUE(ChangeReleaseRecord(dir.path(), [](ReleaseRecord& r) {
                r.Failed.push_back({"1.5.0", "AB", Time::FromUnix(1), "app-ready timeout"});
                return true;
              }).ok());
  const std::string refusal =
      "release \"1.5.0\" failed to start here (app-ready timeout) and is not tried again; "
      "kestrilo-ctl forget-failed lets it be tried";
  std::vector<std::string> warnings;
  Config config = WithState(dir.path());
  // The callback holds a reference to `warnings`, which is declared before the service and
  // therefore outlives it.
  config.OnFailedReleaseSkipped = [&](const Error& w) { warnings.push_back(w.text()); };
  std::shared_ptr<Service> s = New(config);
  manifest::Manifest offered;
  offered.Version = "1.5.0";
  s->Stage(offered);  // offered before the failure: the check drops it
  // The parsed digest is " ab" followed by a newline, while the record says "AB". They have to
  // match, so case and surrounding blanks do not count.
  releases_.Publish("1.5.0", "", " ab\\n");
  for (bool manual : {false, true}) {
    auto found = manual ? s->ManualCheck(Context::Background()) : s->Check(Context::Background());
    clock_.Advance(kScheduledGap);
    ASSERT_TRUE(found.has_value()) << found.error().text();
    EXPECT_EQ(*found, nullptr);
    EXPECT_EQ(s->State().pending, nullptr);
    EXPECT_EQ(s->State().state, kStateIdle);
    // The refusal is kept in the state as a notice and not as an error: the check itself succeeds
    // and leaves the service idle.
    EXPECT_EQ(s->State().skippedFailed.text(), refusal);
  }
  EXPECT_EQ(warnings, std::vector<std::string>(2, refusal));  // once per check

  // Another build of that version, or a newer version, is offered.
  releases_.Publish("1.5.0", "", "cd");
  auto rebuilt = s->ManualCheck(Context::Background());
  ASSERT_TRUE(rebuilt.has_value() && *rebuilt != nullptr);
  EXPECT_TRUE(s->State().skippedFailed.ok());
  releases_.Publish("1.6.0");
  auto newer = s->ManualCheck(Context::Background());
  ASSERT_TRUE(newer.has_value() && *newer != nullptr);
  EXPECT_EQ((*newer)->Version, "1.6.0");
  EXPECT_EQ(warnings.size(), 2u);
}

TEST(ParseTrustedKeys, SplitsOnCommasSemicolonsAndBlanks) {
  EXPECT_EQ(ParseTrustedKeys(""), std::vector<std::string>{});
  // Separators in a row or at either end give no empty entries: "c\n,," ends with "c".
  EXPECT_EQ(ParseTrustedKeys(" a,b; c\n,,"), (std::vector<std::string>{"a", "b", "c"}));
  // Tabs, carriage returns, vertical tabs and form feeds separate keys just as spaces and newlines
  // do.
  EXPECT_EQ(ParseTrustedKeys("\tkey1\r\n\vkey2\fkey3;;"), (std::vector<std::string>{"key1", "key2", "key3"}));
}

}  // namespace
}  // namespace kestrilo::update
