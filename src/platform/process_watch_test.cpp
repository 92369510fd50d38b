/*
 * Checks start times and exit watching against real processes: the test itself and sleeping
 * children. A child is taken through its states in order, running, then killed but unreaped, then
 * reaped, because the code under test must treat a zombie as gone already. The causes are checked
 * along with the error texts.
 */
#include "platform/process_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/descriptor.h"
#include "platform/spawn.h"

namespace kestrilo::platform {
namespace {

// A child of the test that sleeps until it is killed; killed and reaped when
// the object goes, if the test has not done so.
class Sleeper {
 public:
  Sleeper() {
    Result<pid_t> pid = StartProcess("/bin/sleep", {.args = {"60"}, .new_process_group = true});
    // A failed start leaves pid_ at -1, so each test checks pid() before using the child.
    EXPECT_TRUE(pid) << pid.error().text();
    if (pid) pid_ = *pid;
  }
  ~Sleeper() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Reap();
    }
  }
  pid_t pid() const { return pid_; }
  // Ends it and leaves it unreaped: a zombie until Reap.
  void KillOnly() {
    siginfo_t info{};
    ASSERT_EQ(kill(pid_, SIGKILL), 0);
    // WEXITED blocks until the child is dead, and WNOWAIT leaves it waitable, so it is surely a
    // zombie on return and Reap can still collect it.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT), 0);
  }
  void Reap() {
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = pid_;
    // Once reaped, the id may go to another process; -1 keeps the destructor from killing that
    // one.
    pid_ = -1;
  }
  pid_t reaped() const { return reaped_; }

 private:
  pid_t pid_ = -1;
  pid_t reaped_ = -1;
};

TEST(ProcessStartTime, IsTheSameForOneProcess) {
  Result<ProcessStartTime> self = ReadProcessStartTime(getpid());
  ASSERT_TRUE(self) << self.error().text();
  EXPECT_FALSE(self->Boot.empty());
  EXPECT_GT(self->Ticks, 0u);
  Result<ProcessStartTime> again = ReadProcessStartTime(getpid());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *self);

  Sleeper child;
  ASSERT_GT(child.pid(), 0);
  Result<ProcessStartTime> started = ReadProcessStartTime(child.pid());
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->Boot, self->Boot);
  // Equality is allowed because Linux counts in clock ticks, and both processes may start within
  // one.
  EXPECT_GE(started->Ticks, self->Ticks) << "a child starts after its parent";
}

TEST(ProcessStartTime, GoneProcessesHaveNone) {
  Sleeper zombie, reaped;
  ASSERT_GT(zombie.pid(), 0);
  ASSERT_GT(reaped.pid(), 0);
  zombie.KillOnly();
  reaped.KillOnly();
  reaped.Reap();
  // The last id, 2^40, is above INT_MAX and must be refused before the narrowing cast, which would
  // turn it into 0.
  struct Case {
    const char* name;
    int64_t pid;
  } cases[] = {
      {"exited, not reaped", zombie.pid()}, {"reaped", reaped.reaped()}, {"id 0", 0}, {"negative id", -1},
      {"beyond any id", int64_t{1} << 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ProcessStartTime> start = ReadProcessStartTime(c.pid);
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().text(), "process " + std::to_string(c.pid) + " is gone");
    EXPECT_TRUE(Is(start.error(), ErrProcessGone));
  }
}

TEST(ProcessExitWatch, SeesTheExitBeforeTheReap) {
  Sleeper child;
  ASSERT_GT(child.pid(), 0);
  Result<ProcessExitWatch> watch = ProcessExitWatch::Open(child.pid());
  ASSERT_TRUE(watch) << watch.error().text();

  // While it runs only the wake-up ends the wait.
  Pipe wake = OpenPipe(Blocking::kNonBlocking);
  ASSERT_TRUE(wake.write.valid());
  // This byte is never read, so the pipe stays readable for the last wait below.
  ASSERT_EQ(write(wake.write.get(), "x", 1), 1);
  Result<bool> exited = watch->WaitForExit(wake.read.get());
  ASSERT_TRUE(exited) << exited.error().text();
  EXPECT_FALSE(*exited);

  child.KillOnly();
  // Without a wake descriptor only the exit can end this wait, and the child is still a zombie
  // here.
  exited = watch->WaitForExit(-1);
  ASSERT_TRUE(exited) << exited.error().text();
  EXPECT_TRUE(*exited);
  // Once seen, the exit is told at once, also after the reap and with a
  // wake-up waiting.
  child.Reap();
  exited = watch->WaitForExit(wake.read.get());
  ASSERT_TRUE(exited) << exited.error().text();
  EXPECT_TRUE(*exited);
}

TEST(ProcessExitWatch, RefusesAnIdOfNoProcess) {
  Sleeper reaped;
  ASSERT_GT(reaped.pid(), 0);
  reaped.KillOnly();
  reaped.Reap();
  for (int64_t pid : {static_cast<int64_t>(reaped.reaped()), int64_t{0}, int64_t{-1}}) {
    SCOPED_TRACE(pid);
    Result<ProcessExitWatch> watch = ProcessExitWatch::Open(pid);
    ASSERT_FALSE(watch);
    // Ids 0 and -1 are refused with ESRCH before the system is asked, so they read the same as the
    // reaped id.
    EXPECT_EQ(watch.error().text(), "watch process " + std::to_string(pid) + ": no such process");
    EXPECT_TRUE(Is(watch.error(), ErrProcessGone));
  }
}

}  // namespace
}  // namespace kestrilo::platform
