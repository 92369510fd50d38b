/*
 * Runs scripts as children of the test and adopts them by process id and start time, so one
 * process is held through two handles. The handle from the launcher belongs to the real parent: it
 * reaps the app and learns which signal ended it. The adopted handle can signal the app and see it
 * end, but reports the exit status as unknown. The tests compare both views, and loop over
 * kWatches so that descriptor and polling must behave alike. The start time is read right after
 * the start, because adoption is refused unless it matches.
 */
#include "supervisor/adopted_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "platform/process_watch.h"
#include "supervisor/adopted_process_internal.h"
#include "supervisor/process.h"
#include "testing/bundle.h"
#include "testing/fifo.h"
#include "testing/temp_dir.h"

namespace kestrilo::supervisor {
namespace {

// An upper bound for a stuck wait, not a delay: a wait_for on a future returns as soon as the
// result is there.
constexpr auto kDeadline = std::chrono::seconds(20);

using test::Fifo;

// The two ways an adopted process is watched: the system's process
// descriptor, and the polling kept for systems without one.
struct Watch {
  const char* name;
  AdoptOptions options;
};
// The empty braces keep the defaults of AdoptOptions, so that row watches through a descriptor
// where the system has one. The polling row looks every 20 ms instead of every 250 ms, which keeps
// the loops below short.
const Watch kWatches[] = {
    {"descriptor", {}},
    {"polling", {.exit_watch = false, .poll_interval = std::chrono::milliseconds(20)}},
};

// How many descriptors this process holds.
size_t openDescriptors() {
  size_t n = 0;
  std::error_code ec;
  // The iterator's own directory handle can be among the entries, in one call as in the next, so
  // only the difference between two counts means something. An error ends the loop with the count
  // reached so far.
  for (auto it = std::filesystem::directory_iterator("/dev/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

class AdoptedProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }

  std::string script(const std::string& name, const std::string& body) {
    const std::string path = tmp_.Sub(name);
    // EXPECT and not ASSERT, since a fatal assertion can only return from a function without a
    // result. Mode 0755 lets the script be started directly through its first line.
    EXPECT_TRUE(platform::testing::PutFile(path, "#!/bin/sh\n" + body + "\n", 0755));
    return path;
  }

  // The app as the earlier launcher started it: a child of the test in a
  // group of its own, which the test reaps through `started`.
  struct App {
    std::shared_ptr<ManagedProcess> started;
    platform::ProcessStartTime start;
  };
  // Numbers the scripts, app-1.sh, then app-2.sh, so that a later start within a test never
  // rewrites a script that is still running. When the start fails, `started` is null, which is why
  // callers assert it before use.
  App startApp(const std::string& body, const Environment& env = {}) {
    Result<std::shared_ptr<ManagedProcess>> p =
        launcher_.Start(Context::Background(), script("app-" + std::to_string(++apps_) + ".sh", body), env);
    EXPECT_TRUE(p) << p.error().text();
    if (!p) return {};
    Result<platform::ProcessStartTime> start = platform::ReadProcessStartTime((*p)->PID());
    EXPECT_TRUE(start) << start.error().text();
    return {*p, start ? *start : platform::ProcessStartTime{}};
  }

  osProcessLauncher launcher_;
  test::TempDir tmp_{"kestrilo-adopt"};
  int apps_ = 0;
};

TEST_F(AdoptedProcessTest, WaitReturnsWhenTheAppExits) {
  for (const Watch& w : kWatches) {
    SCOPED_TRACE(w.name);
    // Counted before the app starts. The app's own handle is still in scope at the second count,
    // so it too must hold no descriptor once its Wait has returned.
    const size_t before = openDescriptors();
    App app = startApp("exec sleep 60");
    ASSERT_TRUE(app.started);
    const int64_t pid = app.started->PID();
    {
      // The inner scope destroys both adopted handles and the future, whose lambda shares one of
      // them, before the descriptors are counted again.
      Result<std::shared_ptr<ManagedProcess>> adopted =
          AdoptProcessWith(Context::Background(), pid, app.start, w.options);
      ASSERT_TRUE(adopted) << adopted.error().text();
      // One that is never waited for, to see the start time checked again.
      Result<std::shared_ptr<ManagedProcess>> other =
          AdoptProcessWith(Context::Background(), pid, app.start, w.options);
      ASSERT_TRUE(other) << other.error().text();
      EXPECT_EQ((*adopted)->PID(), pid);

      auto waited = std::async(std::launch::async, [p = *adopted] { return p->Wait(); });
      // A Wait that came back at once could show here as ready. The explicit launch::async
      // matters: a deferred future would answer "deferred" and never run by itself.
      EXPECT_EQ(waited.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
      // The parent calls its Wait only further down, so the adopted Wait has to notice the end
      // without relying on that call.
      ASSERT_TRUE(app.started->ForceKill().ok());
      ASSERT_EQ(waited.wait_for(kDeadline), std::future_status::ready) << "the exit was not seen";
      const Error err = waited.get();
      EXPECT_EQ(err.text(), "exit status unknown");
      EXPECT_TRUE(Is(err, ErrExitStatusUnknown));
      // A second Wait gets an error at once instead of the first result again.
      EXPECT_EQ((*adopted)->Wait().text(), "wait was already called");
      EXPECT_EQ((*adopted)->Kill().text(), "os: process already finished");

      // Reaped by its parent, the app is gone for the one never waited for too.
      EXPECT_EQ(app.started->Wait().text(), "signal: killed");
      EXPECT_EQ((*other)->Kill().text(), "os: process already finished");
      EXPECT_EQ((*other)->ForceKill().text(), "os: process already finished");
    }
    EXPECT_EQ(openDescriptors(), before) << "a descriptor outlived the adopted process";
  }
}

TEST_F(AdoptedProcessTest, RefusesAnythingButTheRecordedProcess) {
  // With exec the shell becomes the sleep, so a signal meets the sleep's default action and no
  // shell is left in between.
  App app = startApp("exec sleep 60");
  ASSERT_TRUE(app.started);
  App zombie = startApp("exec sleep 60");
  ASSERT_TRUE(zombie.started);
  App reaped = startApp("exec sleep 60");
  ASSERT_TRUE(reaped.started);
  ASSERT_TRUE(reaped.started->ForceKill().ok());
  ASSERT_EQ(reaped.started->Wait().text(), "signal: killed");
  // Exited and not reaped: the test waits without reaping.
  ASSERT_TRUE(zombie.started->ForceKill().ok());
  // Blocks until the killed child has really exited; otherwise the zombie case could meet a
  // process still running. WNOWAIT leaves it waitable, so its handle can still collect "signal:
  // killed" at the end.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie.started->PID()), &info, WEXITED | WNOWAIT), 0);

  const int64_t pid = app.started->PID();
  platform::ProcessStartTime later = app.start;
  // A single tick of difference, with the same id and boot, must be enough for a refusal.
  ++later.Ticks;
  platform::ProcessStartTime otherBoot = app.start;
  otherBoot.Boot += "0";
  const std::string reused = "app process " + std::to_string(pid) + " is gone: its id belongs to another process now";
  // Two messages are told apart: a live process with another start time means the id was reused,
  // while a zombie, a reaped id and id 0 are just gone. For kill(2), 0 would address the caller's
  // own process group.
  struct Case {
    const char* name;
    int64_t pid;
    platform::ProcessStartTime start;
    std::string want;
  } cases[] = {
      {"started later", pid, later, reused},
      {"of another boot", pid, otherBoot, reused},
      {"exited, not reaped", zombie.started->PID(), zombie.start,
       "app process " + std::to_string(zombie.started->PID()) + " is gone"},
      {"reaped", reaped.started->PID(), reaped.start,
       "app process " + std::to_string(reaped.started->PID()) + " is gone"},
      {"id 0", 0, app.start, "app process 0 is gone"},
  };
  for (const Watch& w : kWatches) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(w.name) + ": " + c.name);
      Result<std::shared_ptr<ManagedProcess>> adopted =
          AdoptProcessWith(Context::Background(), c.pid, c.start, w.options);
      ASSERT_FALSE(adopted);
      EXPECT_EQ(adopted.error().text(), c.want);
      EXPECT_TRUE(Is(adopted.error(), ErrAppProcessGone));
    }
  }
  // An ended context adopts nothing and signals nothing.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The id and start time are the right ones here, so the ended context is the only ground for
  // refusal.
  Result<std::shared_ptr<ManagedProcess>> late = AdoptProcess(ctx, pid, app.start);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "context canceled");

  // None of this touched the app.
  ASSERT_TRUE(app.started->Kill().ok());
  // Shows that the SIGTERM just sent ended it; a SIGKILL from an earlier step would read "signal:
  // killed".
  EXPECT_EQ(app.started->Wait().text(), "signal: terminated");
  EXPECT_EQ(zombie.started->Wait().text(), "signal: killed");
}

TEST_F(AdoptedProcessTest, KillAndForceKillReachTheGroup) {
  struct Case {
    const char* name;
    bool ignoreTerm;
    bool force;
    const char* wantWait;
  } cases[] = {
      {"kill", false, false, "signal: terminated"},
      {"force-kill", true, true, "signal: killed"},
  };
  for (const Watch& w : kWatches) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(w.name) + ": " + c.name);
      Fifo fifo(tmp_.Sub(std::string(w.name) + "-" + c.name + ".fifo"));
      ASSERT_TRUE(fifo.ok());
      App app = startApp(test::GroupScriptBody(c.ignoreTerm), {{"KESTRILO_TEST_FIFO", fifo.path()}});
      ASSERT_TRUE(app.started);
      // Signals are sent only after the script has reported itself, not while it is still
      // starting.
      ASSERT_TRUE(fifo.WaitForText("started\n"));
      Result<std::shared_ptr<ManagedProcess>> adopted =
          AdoptProcessWith(Context::Background(), app.started->PID(), app.start, w.options);
      ASSERT_TRUE(adopted) << adopted.error().text();
      auto waited = std::async(std::launch::async, [p = *adopted] { return p->Wait(); });

      // Signalled while another thread waits.
      if (c.force) {
        EXPECT_TRUE((*adopted)->Kill().ok());
        // Kill succeeds even though the group ignores it, as it reports the sending and not the
        // effect. The open write end proves that something survived before ForceKill follows.
        EXPECT_TRUE(fifo.HasWriter()) << "SIGTERM is ignored by the whole group";
        EXPECT_TRUE((*adopted)->ForceKill().ok());
      } else {
        EXPECT_TRUE((*adopted)->Kill().ok());
      }
      // A FIFO reaches end of file only when the last write end is closed, so this covers the
      // whole group and not just its leader.
      EXPECT_TRUE(fifo.WaitForEof()) << "the grandchild outlived the group signal";
      ASSERT_EQ(waited.wait_for(kDeadline), std::future_status::ready);
      EXPECT_EQ(waited.get().text(), "exit status unknown");
      EXPECT_EQ(app.started->Wait().text(), c.wantWait);
    }
  }
}

TEST_F(AdoptedProcessTest, CancellingTheContextKillsAndEndsWait) {
  for (const Watch& w : kWatches) {
    SCOPED_TRACE(w.name);
    // An app that ignores SIGTERM, so that only the SIGKILL of the
    // cancellation ends it.
    App app = startApp("trap '' TERM\nsleep 60 &\nwait");
    ASSERT_TRUE(app.started);
    auto [ctx, cancel] = WithCancel(Context::Background());
    Result<std::shared_ptr<ManagedProcess>> adopted = AdoptProcessWith(ctx, app.started->PID(), app.start, w.options);
    ASSERT_TRUE(adopted) << adopted.error().text();
    auto waited = std::async(std::launch::async, [p = *adopted] { return p->Wait(); });
    // May run before or after the other thread has entered Wait; the result must be the same
    // either way.
    cancel();
    ASSERT_EQ(waited.wait_for(kDeadline), std::future_status::ready) << "Wait was not woken";
    EXPECT_EQ(waited.get().text(), "context canceled");
    EXPECT_EQ(app.started->Wait().text(), "signal: killed");
    // The sleeper is in the app's group and outlived it.
    kill(-static_cast<pid_t>(app.started->PID()), SIGKILL);
  }
}

}  // namespace
}  // namespace kestrilo::supervisor
