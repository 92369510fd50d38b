// Activations against an app that keeps itself to one copy, as an Electron app
// does with its single-instance lock: the test app in its "single" modes. A
// second copy that takes the lock before the launched one makes the launched
// copy hand over and exit 0 before its ready report; the launcher must never
// let that happen, whatever state an activation finds it in.
//
// A storm is 8 starts of the launcher binary at once: with no launcher running
// one of them becomes the running launcher and the others hand it "activate";
// with one running, all 8 hand it "activate". Each state is its own test, run
// for KESTRILO_STORM_ROUNDS rounds (20 when unset), each round on a fresh
// layout. A round holds when no launched copy handed over on the way and,
// once everything has settled, exactly one copy of the app runs, it is the
// launched one (started with the IPC variables, its ready report accepted,
// holding the lock), every other start of the launcher has ended with status
// 0, the pointer names the version the state ends on with nothing pending, and
// the release record names no failure but the one the state itself causes. A
// launched copy that hands over ends its round at once: the second copy then
// runs on unsupervised, and what follows (retries that hand over too, a
// rollback that records a good release as failed) only adds to the fault,
// which the reopen test below follows to its end.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "ipc/client.h"
#include "ipc/contract.h"
#include "launcher/system_fixture.h"
#include "testing/process.h"
#include "update/install_record.h"
#include "update/pointer.h"

namespace kestrilo::launcher {
namespace {

using namespace systest;

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr size_t kStormStarts = 8;
// Long enough for every state to settle, the relaunch 2 s after a quick exit
// and the switch 2 s after the app's exit included.
constexpr Duration kSettleWithin = seconds(30);

size_t Rounds() {
  const char* v = std::getenv("KESTRILO_STORM_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? static_cast<size_t>(n) : 20;
}

// Places an input (a quit, a storm) at a chosen moment of the scenario; no
// outcome is waited for this way.
void At(TimePoint when) { std::this_thread::sleep_until(when); }

// One copy of the app, as the test app's log and its holder file tell it.
struct Copy {
  std::string version;  // empty for a copy started without the IPC variables
  bool supervised = false;
  bool running = false;
  bool holds = false;       // holds the single-instance lock
  bool ready = false;       // its ready report was accepted
  bool handedOver = false;  // found the lock taken and exited 0
};

std::map<pid_t, Copy> ReadCopies(const Site& s) {
  std::map<pid_t, Copy> copies;
  std::map<pid_t, bool> ended;
  for (const std::string& line : s.AppLog()) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "start") {
      // "start VERSION PID", the version empty for a copy started without the
      // IPC variables.
      const size_t blank = line.rfind(' ');
      const pid_t pid = static_cast<pid_t>(std::atol(line.c_str() + blank + 1));
      Copy& c = copies[pid];
      c.version = line.substr(6, blank > 6 ? blank - 6 : 0);
      c.supervised = !c.version.empty();
    } else if (word == "handover" || word == "exit") {
      long pid = 0;
      in >> pid;
      ended[static_cast<pid_t>(pid)] = true;
      if (word == "handover") copies[static_cast<pid_t>(pid)].handedOver = true;
    }
  }
  for (auto& [pid, c] : copies) {
    // A copy that logged its end is gone even while nobody has reaped it yet.
    c.running = !ended[pid] && kill(pid, 0) == 0;
    if (!c.running) continue;
    const Result<std::string> holder = files::ReadFile(s.base() + "/holders/" + std::to_string(pid));
    c.holds = holder.has_value();
    c.ready = holder && holder->find(" ready") != std::string::npos;
  }
  return copies;
}

std::string Describe(const std::map<pid_t, Copy>& copies) {
  std::string out;
  for (const auto& [pid, c] : copies) {
    out += "\n  " + std::to_string(pid) + " " + (c.supervised ? "launched " + c.version : "second copy") + ": " +
           (c.handedOver ? "handed over"
            : !c.running ? "ended"
            : c.ready    ? "runs, holds the lock, ready"
            : c.holds    ? "runs, holds the lock, not ready"
                         : "runs, has not tried the lock");
  }
  return out;
}

std::vector<std::string> FailedVersions(const Site& s) {
  std::vector<std::string> versions;
  Result<update::ReleaseRecord> record = update::ReadReleaseRecord(s.paths().StateDir);
  if (!record) return {"(unreadable record: " + record.error().text() + ")"};
  for (const update::FailedRelease& f : record->Failed) versions.push_back(f.Version + " (" + f.Reason + ")");
  std::sort(versions.begin(), versions.end());
  return versions;
}

// The launchers of one round: the running one and those of the storm.
class Launchers {
 public:
  void Add(test::Process& p) { all_.push_back({&p, std::nullopt}); }
  // Reaps those that have ended; how many still run.
  size_t Running() {
    size_t n = 0;
    for (Entry& e : all_) {
      if (!e.status && e.process->started()) e.status = e.process->Wait(Duration(0));
      n += !e.status && e.process->started();
    }
    return n;
  }
  // The standard error of each one that ended with a failure, its log lines
  // and the sanitizers' headlines (not their stacks).
  std::string FailedErrors(const Site& s) const {
    std::string out;
    for (size_t i = 0; i < all_.size(); ++i) {
      if (!all_[i].status || *all_[i].status == 0) continue;
      out += "\n  launcher " + std::to_string(i + 1) + " ended with " + std::to_string(*all_[i].status) + ":";
      std::istringstream in(s.Errors(i + 1));
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with("{") || line.find("ERROR:") != std::string::npos || line.starts_with("SUMMARY:")) {
          out += "\n    " + line;
        }
      }
    }
    return out;
  }
  // The exit statuses of those that ended, in start order.
  std::string Statuses() const {
    std::string out;
    for (const Entry& e : all_) out += e.status ? std::to_string(*e.status) + " " : "running ";
    return out;
  }
  bool AllEndedWith(int status) const {
    return std::all_of(all_.begin(), all_.end(), [&](const Entry& e) { return !e.status || *e.status == status; });
  }
  // SIGTERM ends a launcher at once and leaves its app running.
  void Stop() {
    for (Entry& e : all_) {
      if (e.status || !e.process->started()) continue;
      e.process->Kill(SIGTERM);
      e.status = e.process->Wait(seconds(10));
      if (!e.status) {
        ADD_FAILURE() << "a launcher did not end on SIGTERM";
        e.process->Kill(SIGKILL);
        e.status = -1;
      }
    }
  }

 private:
  struct Entry {
    test::Process* process;
    std::optional<int> status;
  };
  std::vector<Entry> all_;
};

void Storm(Site& s, Launchers& launchers) {
  for (size_t i = 0; i < kStormStarts; ++i) launchers.Add(s.Start());
}

// Ends a round: the launchers first (so that nothing relaunches the app),
// then every copy of the app, each waited for.
void EndRound(Site& s, Launchers& launchers) {
  launchers.Stop();
  for (const auto& [pid, c] : ReadCopies(s)) {
    if (!c.running) continue;
    kill(-pid, SIGTERM);
    kill(pid, SIGTERM);
  }
  const bool ended = test::Eventually(
      [&] {
        std::map<pid_t, Copy> copies = ReadCopies(s);
        return std::none_of(copies.begin(), copies.end(), [](const auto& c) { return c.second.running; });
      },
      seconds(10));
  EXPECT_TRUE(ended) << "app copies still run after SIGTERM:" << Describe(ReadCopies(s));
  s.StopAll();
}

// What a round must end with.
struct Outcome {
  std::string current;              // the version the pointer and the running copy name
  std::vector<std::string> failed;  // the release record's failures, "VERSION (REASON)", sorted
};

// Waits for the round to settle and checks how it ended. Returns the fault,
// empty when the round held. `give_up_on_handover`: a launched copy that hands
// over ends the wait at once, since nothing the launcher does later makes that
// round good again; without it the wait goes on to show what follows.
std::string Judge(Site& s, Launchers& launchers, const Outcome& want, bool give_up_on_handover = true,
                  Duration within = kSettleWithin) {
  std::map<pid_t, Copy> copies;
  std::optional<ipc::Status> st;
  std::string why;
  const TimePoint until = DeadlineFromNow(within);
  for (;;) {
    copies = ReadCopies(s);
    const std::vector<std::string> failed = FailedVersions(s);
    const bool handed_over = std::any_of(copies.begin(), copies.end(),
                                         [](const auto& c) { return c.second.supervised && c.second.handedOver; });
    if (handed_over && give_up_on_handover) {
      why = "a launched copy handed over to a second copy";
      break;
    }
    if (!std::includes(want.failed.begin(), want.failed.end(), failed.begin(), failed.end())) {
      why = "a release was recorded as failed";
      break;
    }
    std::vector<const Copy*> running;
    for (const auto& [pid, c] : copies) {
      if (c.running) running.push_back(&c);
    }
    const bool settled = launchers.Running() == 1 && running.size() == 1 && running[0]->supervised &&
                         running[0]->holds && running[0]->ready && running[0]->version == want.current &&
                         failed == want.failed;
    if (settled && (st = s.Status()) && st->CurrentVersion == want.current && st->State != "launching") {
      if (!handed_over) return "";
      why = "a launched copy handed over on the way";
      break;
    }
    if (SteadyClock::now() > until) {
      why = "not settled within " + std::to_string(std::chrono::duration_cast<seconds>(within).count()) + " s";
      break;
    }
    test::SleepBriefly();
  }
  update::CurrentPointer p = s.Pointer();
  std::string failed;
  for (const std::string& f : FailedVersions(s)) failed += " " + f;
  st = s.Status();
  return why + "; copies:" + Describe(copies) + "\n  launchers: " + launchers.Statuses() + "\n  pointer: current " +
         p.CurrentVersion + ", last known good " + p.LastKnownGoodVersion + ", pending " +
         (p.PendingVersion.empty() ? "none" : p.PendingVersion) + "\n  failed:" + (failed.empty() ? " none" : failed) +
         "\n  status: " + (st ? st->State + " " + st->CurrentVersion + " " + st->LastError : "none");
}

// The states a storm meets.
enum class Before {
  kNoLauncher,      // no launcher, no app: the storm's first start becomes the launcher
  kAppQuitEarlier,  // the launcher runs, its app was quit by the user before
  kLaunching,       // the app has started and not yet reported ready
  kReady,           // the app has reported ready
  kQuitting,        // the app quits around the activations
  kRollback,        // the current version never reports ready; the launcher rolls back
  kSwitch,          // a restart-and-apply stops the app and switches to the staged version
  kPendingAtStart,  // no launcher; the storm's first start applies a pending version
};

struct StormCase {
  const char* name;
  Before before;
};

void PrintTo(const StormCase& c, std::ostream* os) { *os << c.name; }

const StormCase kStormCases[] = {
    {"NoLauncher", Before::kNoLauncher}, {"AppQuitEarlier", Before::kAppQuitEarlier},
    {"Launching", Before::kLaunching},   {"Ready", Before::kReady},
    {"Quitting", Before::kQuitting},     {"Rollback", Before::kRollback},
    {"Switch", Before::kSwitch},         {"PendingAtStart", Before::kPendingAtStart},
};

// The ready timeout of the rollback state: the storm is placed around it.
constexpr int kRollbackReadyTimeoutMs = 2000;

class StormTest : public ::testing::TestWithParam<StormCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(test::BesideLauncher("kestrilo-test-app")));
    // The check at the first start finds nothing newer than any version here.
    rel_ = Publish(server_, "", "1.0.0", ReleaseZip("single"));
  }
  // One round; the fault, empty when it held.
  std::string round(size_t n);

  LoopbackServer server_;
  Published rel_;
};

// The app copy that was launched and runs, once there is one.
std::optional<pid_t> WaitForLaunched(Site& s, const std::string& version, bool ready) {
  std::optional<pid_t> found;
  test::Eventually(
      [&] {
        for (const auto& [pid, c] : ReadCopies(s)) {
          if (c.supervised && c.running && c.version == version && (!ready || c.ready)) found = pid;
        }
        return found.has_value();
      },
      seconds(20));
  return found;
}

std::string StormTest::round(size_t n) {
  const Before before = GetParam().before;
  const int ready_timeout = before == Before::kRollback ? kRollbackReadyTimeoutMs : 10000;
  Site s(server_.URL(rel_.manifest_path), {"KESTRILO_LAUNCHER_READY_TIMEOUT_MS=" + std::to_string(ready_timeout)});
  Launchers launchers;
  Outcome want{"1.1.0", {}};

  // 1.1.0 has replaced 1.0.0, which proved itself; 1.1.0 has not yet. A
  // rollback from it records it as failed.
  update::CurrentPointer p;
  p.CurrentVersion = "1.1.0";
  p.CurrentAppPath = "versions/1.1.0";
  p.PreviousVersion = "1.0.0";
  p.PreviousAppPath = "versions/1.0.0";
  p.LastKnownGoodVersion = "1.0.0";
  p.Channel = "stable";
  s.Install("1.0.0", "single");
  s.Install("1.1.0", before == Before::kRollback ? "single-never" : "single");
  if (before == Before::kSwitch || before == Before::kPendingAtStart) {
    p.CurrentVersion = "1.0.0";
    p.CurrentAppPath = "versions/1.0.0";
    p.PreviousVersion = p.PreviousAppPath = "";
    if (before == Before::kPendingAtStart) p.PendingVersion = "1.1.0";
  }
  // A release that only missed its ready time is not recorded as failed.
  if (before == Before::kRollback) want = {"1.0.0", {}};
  EXPECT_FALSE(update::WriteCurrentPointer(s.paths().CurrentPointerPath, p));

  std::future<Result<ipc::response>> switched;
  switch (before) {
    case Before::kNoLauncher:
    case Before::kPendingAtStart:
      Storm(s, launchers);
      break;
    case Before::kAppQuitEarlier: {
      launchers.Add(s.Start());
      std::optional<pid_t> app = WaitForLaunched(s, "1.1.0", true);
      if (!app) return "no ready app before the storm:" + Describe(ReadCopies(s));
      kill(*app, SIGTERM);
      // Gone and reaped by the launcher.
      if (!test::Eventually([&] { return kill(*app, 0) != 0; })) return "the app did not quit";
      Storm(s, launchers);
      break;
    }
    case Before::kLaunching:
      launchers.Add(s.Start());
      if (!WaitForLaunched(s, "1.1.0", false)) return "no app started before the storm:" + Describe(ReadCopies(s));
      Storm(s, launchers);
      break;
    case Before::kReady:
      launchers.Add(s.Start());
      if (!WaitForLaunched(s, "1.1.0", true)) return "no ready app before the storm:" + Describe(ReadCopies(s));
      Storm(s, launchers);
      break;
    case Before::kQuitting: {
      launchers.Add(s.Start());
      std::optional<pid_t> app = WaitForLaunched(s, "1.1.0", true);
      if (!app) return "no ready app before the storm:" + Describe(ReadCopies(s));
      // The starts take some tens of milliseconds to hand over: the quit
      // falls before, among and after the activations.
      static constexpr int kQuitAfterMs[] = {0, 20, 40, 60, 80, 120, 200, 300};
      const TimePoint storm = SteadyClock::now();
      Storm(s, launchers);
      At(storm + milliseconds(kQuitAfterMs[n % std::size(kQuitAfterMs)]));
      kill(*app, SIGTERM);
      break;
    }
    case Before::kRollback: {
      launchers.Add(s.Start());
      if (!WaitForLaunched(s, "1.1.0", false)) return "no app started before the storm:" + Describe(ReadCopies(s));
      // Around the ready timeout: while 1.1.0 still waits, while it is
      // stopped, and while the fallback starts.
      static constexpr int kStormAfterMs[] = {-200, -100, -50, 0, 50, 100, 200, 300};
      const TimePoint launched = SteadyClock::now();
      At(launched + milliseconds(kRollbackReadyTimeoutMs + kStormAfterMs[n % std::size(kStormAfterMs)]));
      Storm(s, launchers);
      break;
    }
    case Before::kSwitch: {
      launchers.Add(s.Start());
      if (!WaitForLaunched(s, "1.0.0", true)) return "no ready app before the storm:" + Describe(ReadCopies(s));
      // 1.1.0 arrives staged (the start before has cleared every version
      // that the pointer did not name), and the app asks for the switch.
      s.Install("1.1.0", "single");
      EXPECT_FALSE(update::UpdateCurrentPointer(
          s.paths().CurrentPointerPath,
          [](const Result<update::CurrentPointer>& cur) -> Result<std::optional<update::CurrentPointer>> {
            if (!cur) return Fail(cur.error());
            update::CurrentPointer next = *cur;
            next.PendingVersion = "1.1.0";
            return std::optional<update::CurrentPointer>(next);
          }));
      // The app stops at once, the pointer switches 2 s after its exit, and
      // 1.1.0 starts: the storm falls into each part.
      static constexpr int kStormAfterMs[] = {0, 300, 1000, 1800, 2000, 2100, 2200, 2400};
      const TimePoint asked = SteadyClock::now();
      switched = std::async(std::launch::async, [&s] { return s.Call(ipc::kCommandRestartAndApply); });
      At(asked + milliseconds(kStormAfterMs[n % std::size(kStormAfterMs)]));
      Storm(s, launchers);
      break;
    }
  }

  std::string fault = Judge(s, launchers, want);
  if (switched.valid()) {
    Result<ipc::response> r = switched.get();
    if (!r || !r->OK) fault += "\n  restart-and-apply: " + (r ? r->Error : r.error().text());
  }
  if (fault.empty()) {
    update::CurrentPointer after = s.Pointer();
    if (after.CurrentVersion != want.current || !after.PendingVersion.empty()) {
      fault = "the pointer names " + after.CurrentVersion + ", pending " + after.PendingVersion;
    }
    // Every start but the running launcher handed over and ended well.
    if (!launchers.AllEndedWith(0)) {
      fault = "launcher exit statuses: " + launchers.Statuses();
    }
  }
  if (!fault.empty()) fault += launchers.FailedErrors(s);
  EndRound(s, launchers);
  return fault;
}

// Two rounds at a time, each on its own layout: most of a round is the
// launcher's own pauses.
TEST_P(StormTest, LeavesOneSupervisedAppAndNothingRecordedFailed) {
  const size_t rounds = Rounds();
  std::vector<std::string> faults(rounds);
  std::vector<std::function<void()>> jobs;
  for (size_t n = 0; n < rounds; ++n) {
    jobs.push_back([&, n] {
      SCOPED_TRACE("round " + std::to_string(n + 1));
      faults[n] = round(n);
    });
  }
  RunParallel(std::move(jobs), 2);
  size_t bad = 0;
  for (size_t n = 0; n < rounds; ++n) {
    if (faults[n].empty()) continue;
    ++bad;
    ADD_FAILURE() << "round " << n + 1 << ": " << faults[n];
  }
  std::cout << "storm " << GetParam().name << ": " << bad << " of " << rounds << " rounds bad\n";
}

INSTANTIATE_TEST_SUITE_P(States, StormTest, ::testing::ValuesIn(kStormCases),
                         [](const ::testing::TestParamInfo<StormCase>& param) { return param.param.name; });

// A reopen right at the app's quit, with the lock taken 300 ms after each
// copy's start: the activation 10 ms before the quit finds the app ready and
// running, so a second copy starts and is still waiting for the lock when the
// app has gone. The launcher must bring back its own copy, not leave the
// second one as the app; the quit 10 ms before the reopen is the same race
// the other way round.
TEST(SingleInstanceApp, AReopenAtTheAppsQuitBringsBackTheLaunchedCopyAndRecordsNothing) {
  ASSERT_TRUE(fs::exists(test::BesideLauncher("kestrilo-test-app")));
  LoopbackServer server;
  Published rel = Publish(server, "", "1.0.0", ReleaseZip("single"));
  struct Case {
    const char* name;
    bool reopen_first;
  };
  for (const Case& c : {Case{"reopen 10 ms before the quit", true}, Case{"quit 10 ms before the reopen", false}}) {
    for (int n = 1; n <= 3; ++n) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(n));
      Site s(server.URL(rel.manifest_path), {"KESTRILO_TEST_APP_LOCK_DELAY_MS=300"});
      s.Install("1.0.0", "single");
      s.Install("1.1.0", "single");
      update::CurrentPointer p;
      p.CurrentVersion = "1.1.0";
      p.CurrentAppPath = "versions/1.1.0";
      p.PreviousVersion = "1.0.0";
      p.PreviousAppPath = "versions/1.0.0";
      p.LastKnownGoodVersion = "1.0.0";
      p.Channel = "stable";
      ASSERT_FALSE(update::WriteCurrentPointer(s.paths().CurrentPointerPath, p));
      Launchers launchers;
      launchers.Add(s.Start());
      std::optional<pid_t> app = WaitForLaunched(s, "1.1.0", true);
      ASSERT_TRUE(app) << Describe(ReadCopies(s));
      auto reopen = [&] {
        Result<ipc::response> r = s.Call(ipc::kCommandActivate, seconds(5));
        EXPECT_TRUE(r && r->OK) << (r ? r->Error : r.error().text());
      };
      if (c.reopen_first) reopen();
      const TimePoint first = SteadyClock::now();
      if (!c.reopen_first) kill(*app, SIGTERM);
      At(first + milliseconds(10));
      if (c.reopen_first) {
        kill(*app, SIGTERM);
      } else {
        reopen();
      }
      // Followed to the end: a copy that hands over is retried and rolled
      // back, and the record then says so.
      const std::string fault = Judge(s, launchers, {"1.1.0", {}}, /*give_up_on_handover=*/false, seconds(30));
      EXPECT_EQ(fault, "") << s.Errors(1);
      EndRound(s, launchers);
    }
  }
}

}  // namespace
}  // namespace kestrilo::launcher
