#include "supervisor/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "platform/executable.h"
#include "platform/os.h"
#include "supervisor/process_internal.h"
#include "testing/bundle.h"
#include "testing/fifo.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace {

// The test binary doubles as a child that describes how it was started. When
// started with this variable set it writes its report and exits before any
// test runs.
constexpr char kChildVar[] = "KESTRILO_PROCESS_TEST_CHILD";
constexpr char kReportVar[] = "KESTRILO_PROCESS_TEST_REPORT";
constexpr char kMarkerVar[] = "KESTRILO_PROCESS_TEST_MARKER";
constexpr int kHighestCheckedFd = 4096;

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Writes "key=value" lines: pid, pgid, whether each standard stream is the
// null device, how many descriptors above 2 refer to the marker file, the
// blocked and the ignored signals, and every environment entry as "env=...".
int writeChildReport() {
  const char* report = getenv(kReportVar);
  const char* marker = getenv(kMarkerVar);
  if (report == nullptr || marker == nullptr) return 101;

  std::ostringstream out;
  out << "pid=" << getpid() << "\n";
  out << "pgid=" << getpgrp() << "\n";
  struct stat null = {}, markerStat = {}, st = {};
  if (stat("/dev/null", &null) != 0 || stat(marker, &markerStat) != 0) return 102;
  const char* streams[] = {"stdin", "stdout", "stderr"};
  for (int fd = 0; fd <= 2; ++fd) {
    bool isNull = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev;
    out << streams[fd] << "=" << (isNull ? "null" : "other") << "\n";
  }
  int leaked = 0;
  for (int fd = 3; fd <= kHighestCheckedFd; ++fd) {
    if (fstat(fd, &st) == 0 && sameFile(st, markerStat)) ++leaked;
  }
  out << "leaked=" << leaked << "\n";
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  std::string blocked, ignored;
  for (int sig = 1; sig < 32; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    if (sigismember(&mask, sig) == 1) blocked += std::to_string(sig) + " ";
    struct sigaction sa = {};
    if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) ignored += std::to_string(sig) + " ";
  }
  out << "blocked=" << blocked << "\n";
  out << "ignored=" << ignored << "\n";
  for (char** e = environ; *e != nullptr; ++e) out << "env=" << *e << "\n";

  int fd = open(report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 103;
  std::string text = out.str();
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok ? 0 : 104;
}

[[maybe_unused]] const bool kRanAsChild = [] {
  const char* mode = getenv(kChildVar);
  if (mode == nullptr) return false;
  if (std::string_view(mode) == "join-parent-group") {
    // An app that moves itself into its parent's process group, then waits.
    if (setpgid(0, getpgid(getppid())) != 0) _exit(105);
    for (;;) pause();
  }
  _exit(writeChildReport());
}();

}  // namespace

namespace kestrilo::supervisor {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;

constexpr auto kDeadline = std::chrono::seconds(20);
using test::Fifo;


struct ChildReport {
  std::map<std::string, std::string> values;
  std::vector<std::string> env;
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    marker_ = dir_ + "/marker";
    ASSERT_TRUE(platform::testing::PutFile(marker_, "marker", 0600));
    auto self = platform::ExecutablePath();
    ASSERT_TRUE(self.has_value()) << self.error().text();
    self_ = *self;
  }

  std::string script(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    EXPECT_TRUE(platform::testing::PutFile(path, "#!/bin/sh\n" + body + "\n", 0755));
    return path;
  }

  // Starts this test binary as a reporting child; `report` names its file.
  Result<std::shared_ptr<ManagedProcess>> startReporter(const std::string& report, Environment env = {}) {
    env[kChildVar] = "report";
    env[kReportVar] = dir_ + "/" + report;
    env[kMarkerVar] = marker_;
    return launcher_.Start(Context::Background(), self_, env);
  }

  ChildReport readReport(const std::string& report) {
    ChildReport out;
    std::ifstream in(dir_ + "/" + report);
    std::string line;
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "env") {
        out.env.push_back(value);
      } else {
        out.values[key] = value;
      }
    }
    return out;
  }

  osProcessLauncher launcher_;
  test::TempDir tmp_{"kestrilo-process"};
  std::string dir_, marker_, self_;
};

TEST(EnvMapToList, SkipsEmptyValues) {
  EXPECT_THAT(envMapToList({}), IsEmpty());
  EXPECT_EQ(envMapToList({{"A", "1"}, {"B", ""}, {"C", "x=y"}}), (std::vector<std::string>{"A=1", "C=x=y"}));
}

TEST_F(ProcessTest, StartRejectsEmptyPath) {
  auto p = launcher_.Start(Context::Background(), "", {});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "app executable is required");
  EXPECT_TRUE(Is(p.error(), ErrAppExecutableRequired));
}

TEST_F(ProcessTest, StartReportsSystemErrors) {
  std::string missing = dir_ + "/missing";
  std::string plain = dir_ + "/plain";
  ASSERT_TRUE(platform::testing::PutFile(plain, "#!/bin/sh\n", 0644));
  struct Case {
    std::string path, want;
  } cases[] = {
      {missing, "fork/exec " + missing + ": no such file or directory"},
      {plain, "fork/exec " + plain + ": permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto p = launcher_.Start(Context::Background(), c.path, {});
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().text(), c.want);
  }
}

TEST_F(ProcessTest, TextsHoldingNulStartNothing) {
  using namespace std::string_literals;
  // A pointer whose app path holds a NUL: cleaned as a whole it lies inside
  // the app root, but the system would see only evil.sh beside the root.
  const std::string root = dir_ + "/App";
  ASSERT_TRUE(std::filesystem::create_directories(root + "/versions/1.0.0"));
  ASSERT_TRUE(platform::testing::PutFile(root + "/versions/1.0.0/Kestrilo", "#!/bin/sh\n", 0755));
  const std::string ran = dir_ + "/evil-ran";
  script("evil.sh", "touch '" + ran + "'");
  const std::string attack = root + "/../evil.sh\0/../App/versions/1.0.0"s;
  Result<std::string> resolved = platform::ResolveExecutable(root, "linux", attack, "");
  ASSERT_FALSE(resolved.has_value()) << *resolved;
  EXPECT_EQ(resolved.error().text(), "stat " + attack + ": invalid argument");

  const std::string evil = dir_ + "/evil.sh";
  struct Case {
    const char* name;
    std::string executable;
    Environment env;
  } cases[] = {
      {"the attack's path", attack, {}},
      {"NUL ending the path", evil + "\0"s, {}},
      {"NUL inside the path", evil + "\0/../App/versions/1.0.0/Kestrilo"s, {}},
      {"NUL starting the path", "\0"s + evil, {}},
      {"NUL in a variable's value", evil, {{"KESTRILO_TEST_VALUE", "a\0b"s}}},
      {"NUL in a variable's name", evil, {{"KESTRILO_TEST\0NAME"s, "v"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = launcher_.Start(Context::Background(), c.executable, c.env);
    if (p.has_value()) {
      ADD_FAILURE() << "started";
      (void)(*p)->Wait();  // reaped only
    } else {
      EXPECT_EQ(p.error().text(), "fork/exec " + c.executable + ": invalid argument");
      EXPECT_EQ(p.error().sys_errno(), EINVAL);
    }
    EXPECT_FALSE(std::filesystem::exists(ran)) << "evil.sh ran";
  }
}

TEST_F(ProcessTest, ChildStartsClean) {
  // What the child must not inherit: descriptors without close-on-exec (one
  // low, one high), a blocked signal in the starting thread, an ignored signal.
  int low = open(marker_.c_str(), O_RDONLY);
  ASSERT_GE(low, 0);
  int high = fcntl(low, F_DUPFD, 1000);
  ASSERT_GE(high, 1000);
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &oldMask), 0);
  struct sigaction ignore = {}, oldAction = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &oldAction), 0);

  auto p = startReporter("report");

  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGUSR2, &oldAction, nullptr);
  close(low);
  close(high);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  ASSERT_TRUE((*p)->Wait().ok());

  ChildReport r = readReport("report");
  EXPECT_EQ(r.values["pid"], std::to_string((*p)->PID()));
  EXPECT_EQ(r.values["pgid"], std::to_string((*p)->PID())) << "the child leads a group of its own";
  EXPECT_EQ(r.values["stdin"], "null");
  EXPECT_EQ(r.values["stdout"], "null");
  EXPECT_EQ(r.values["stderr"], "null");
  EXPECT_EQ(r.values["leaked"], "0");
  EXPECT_EQ(r.values["blocked"], "");
  EXPECT_EQ(r.values["ignored"], "");
}

TEST_F(ProcessTest, NoDescriptorLeaksFromOtherThreads) {
  // Another thread keeps opening the marker without close-on-exec while two
  // threads start children; no child may see one of those descriptors.
  std::atomic<bool> stop{false};
  std::thread opener([&] {
    while (!stop.load()) {
      int fd = open(marker_.c_str(), O_RDONLY);
      if (fd >= 0) close(fd);
    }
  });
  constexpr int kThreads = 2, kPerThread = 3;
  std::vector<std::string> errors[kThreads];
  std::vector<std::thread> starters;
  for (int t = 0; t < kThreads; ++t) {
    starters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto p = startReporter("report-" + std::to_string(t) + "-" + std::to_string(i));
        if (!p) {
          errors[t].push_back(p.error().text());
          continue;
        }
        if (Error err = (*p)->Wait()) errors[t].push_back(err.text());
      }
    });
  }
  for (auto& s : starters) s.join();
  stop = true;
  opener.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_THAT(errors[t], IsEmpty());
    for (int i = 0; i < kPerThread; ++i) {
      std::string name = "report-" + std::to_string(t) + "-" + std::to_string(i);
      SCOPED_TRACE(name);
      EXPECT_EQ(readReport(name).values["leaked"], "0");
    }
  }
}

TEST_F(ProcessTest, ExtraEnvironmentMergesOverInherited) {
  ASSERT_EQ(setenv("KESTRILO_TEST_REPLACED", "inherited", 1), 0);
  ASSERT_EQ(setenv("KESTRILO_TEST_KEPT", "inherited", 1), 0);
  auto p = startReporter("report", {{"KESTRILO_TEST_REPLACED", "extra"},
                                    {"KESTRILO_TEST_KEPT", ""},
                                    {"KESTRILO_TEST_ADDED", "added"},
                                    {"KESTRILO_TEST_EMPTY", ""}});
  unsetenv("KESTRILO_TEST_REPLACED");
  unsetenv("KESTRILO_TEST_KEPT");
  ASSERT_TRUE(p.has_value()) << p.error().text();
  ASSERT_TRUE((*p)->Wait().ok());

  ChildReport r = readReport("report");
  std::map<std::string, std::vector<std::string>> byName;
  for (const std::string& entry : r.env) byName[entry.substr(0, entry.find('='))].push_back(entry);
  EXPECT_EQ(byName["KESTRILO_TEST_REPLACED"], std::vector<std::string>{"KESTRILO_TEST_REPLACED=extra"});
  EXPECT_EQ(byName["KESTRILO_TEST_KEPT"], std::vector<std::string>{"KESTRILO_TEST_KEPT=inherited"});
  EXPECT_EQ(byName["KESTRILO_TEST_ADDED"], std::vector<std::string>{"KESTRILO_TEST_ADDED=added"});
  EXPECT_FALSE(byName.contains("KESTRILO_TEST_EMPTY"));
  // The rest of the launcher's environment comes along.
  if (const char* path = getenv("PATH")) {
    EXPECT_THAT(r.env, Contains(std::string("PATH=") + path));
  }
}

TEST_F(ProcessTest, KillAndForceKillReachTheWholeGroup) {
  struct Case {
    const char* name;
    bool ignoreTerm;
    bool force;
    const char* wantWait;
  } cases[] = {
      {"kill", false, false, "signal: terminated"},
      {"force-kill", true, true, "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fifo fifo(dir_ + "/" + c.name + ".fifo");
    ASSERT_TRUE(fifo.ok());
    std::string path = script(std::string(c.name) + ".sh", test::GroupScriptBody(c.ignoreTerm));
    auto p = launcher_.Start(Context::Background(), path, {{"KESTRILO_TEST_FIFO", fifo.path()}});
    ASSERT_TRUE(p.has_value()) << p.error().text();
    ASSERT_TRUE(fifo.WaitForText("started\n"));

    if (c.force) {
      // SIGTERM is ignored by the whole group; Kill still succeeds.
      EXPECT_TRUE((*p)->Kill().ok());
      EXPECT_TRUE(fifo.HasWriter());
      EXPECT_TRUE((*p)->ForceKill().ok());
    } else {
      EXPECT_TRUE((*p)->Kill().ok());
    }
    Error err = (*p)->Wait();
    EXPECT_EQ(err.text(), c.wantWait);
    EXPECT_TRUE(fifo.WaitForEof()) << "the grandchild outlived the group signal";
  }
}

// Plays the launcher in a process of its own: starts an app that joins this
// process's group, then Kill or ForceKill must stop the app and leave this
// process running. Returns 0 when all went as it should.
int launcherWhoseAppJoinsItsGroup(const std::string& self, bool force) {
  if (setpgid(0, 0) != 0) return 10;  // a group apart from the test runner's
  osProcessLauncher launcher;
  auto p = launcher.Start(Context::Background(), self, {{kChildVar, "join-parent-group"}});
  if (!p) return 11;
  pid_t pid = static_cast<pid_t>((*p)->PID());
  TimePoint deadline = SteadyClock::now() + kDeadline;
  while (getpgid(pid) != getpgrp()) {
    if (SteadyClock::now() > deadline) return 12;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Error err = force ? (*p)->ForceKill() : (*p)->Kill();
  if (err) return 13;
  // The group made at spawn is empty now, so the app alone gets SIGKILL.
  if ((*p)->Wait().text() != "signal: killed") return 14;
  return 0;
}

TEST_F(ProcessTest, AppJoiningTheLaunchersGroupNeverGetsTheLauncherSignalled) {
  // A sub-process plays the launcher, so that a group signal that reached it
  // ends the sub-process (a failed expectation), not the test runner.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "ForceKill" : "Kill");
    EXPECT_EXIT(
        {
          int code = launcherWhoseAppJoinsItsGroup(self_, force);
          std::error_code ec;
          std::filesystem::remove_all(dir_, ec);
          _exit(code);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(ProcessTest, UnsignallableGroupKillsTheProcessAlone) {
  Fifo fifo(dir_ + "/alone.fifo");
  ASSERT_TRUE(fifo.ok());
  std::string path = script("alone.sh", test::GroupScriptBody(false));
  auto p = launcher_.Start(Context::Background(), path, {{"KESTRILO_TEST_FIFO", fifo.path()}});
  ASSERT_TRUE(p.has_value()) << p.error().text();
  ASSERT_TRUE(fifo.WaitForText("started\n"));
  pid_t pid = static_cast<pid_t>((*p)->PID());

  // No group to signal: the process alone is killed.
  EXPECT_TRUE(signalAppProcess(pid, 0, SIGTERM).ok());
  EXPECT_EQ((*p)->Wait().text(), "signal: killed");
  // The child is reaped, its descriptors closed; the grandchild was spared.
  EXPECT_TRUE(fifo.HasWriter());

  // The group lives on in the grandchild, so its id is still this group's.
  ASSERT_EQ(kill(-pid, SIGKILL), 0);
  EXPECT_TRUE(fifo.WaitForEof());
}

TEST_F(ProcessTest, CancellingTheStartContextKills) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto p = launcher_.Start(ctx, script("sleep.sh", "exec sleep 60"), {});
  ASSERT_TRUE(p.has_value()) << p.error().text();
  cancel();
  EXPECT_EQ((*p)->Wait().text(), "signal: killed");

  // An ended context starts nothing.
  auto late = launcher_.Start(ctx, script("never.sh", "exit 0"), {});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "context canceled");
}

TEST_F(ProcessTest, WaitReportsTheExitOnceAndSignalsStop) {
  struct Case {
    const char* name;
    const char* body;
    const char* want;
  } cases[] = {
      {"zero", "exit 0", ""},
      {"three", "exit 3", "exit status 3"},
      {"signal", "kill -KILL $$", "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = launcher_.Start(Context::Background(), script(std::string(c.name) + ".sh", c.body), {});
    ASSERT_TRUE(p.has_value()) << p.error().text();
    int64_t pid = (*p)->PID();
    EXPECT_GT(pid, 0);
    EXPECT_EQ((*p)->Wait().text(), c.want);
    EXPECT_EQ((*p)->Wait().text(), "wait was already called");
    // Reaped: the id may belong to someone else by now.
    EXPECT_EQ((*p)->Kill().text(), "os: process already finished");
    EXPECT_EQ((*p)->ForceKill().text(), "os: process already finished");
    EXPECT_EQ((*p)->PID(), pid);
  }
}

TEST_F(ProcessTest, OnlyOneOfTwoConcurrentWaitsReaps) {
  auto p = launcher_.Start(Context::Background(), script("sleep.sh", "exec sleep 60"), {});
  ASSERT_TRUE(p.has_value()) << p.error().text();
  std::string results[2];
  std::thread first([&] { results[0] = (*p)->Wait().text(); });
  std::thread second([&] { results[1] = (*p)->Wait().text(); });
  // ForceKill while a Wait may be blocked; whichever Wait came second fails.
  EXPECT_TRUE((*p)->ForceKill().ok());
  first.join();
  second.join();
  std::sort(std::begin(results), std::end(results));
  EXPECT_EQ(results[0], "signal: killed");
  EXPECT_EQ(results[1], "wait was already called");
}

TEST_F(ProcessTest, SignalsRacingTheReapNeverFail) {
  // Kill, ForceKill and PID hammer processes that exit on their own (or from
  // the signal) while another thread reaps them; two threads start at once.
  constexpr int kThreads = 2, kRounds = 20;
  std::vector<std::string> problems[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto p = launcher_.Start(Context::Background(), "/bin/true", {});
        if (!p) {
          problems[t].push_back(p.error().text());
          continue;
        }
        std::shared_ptr<ManagedProcess> proc = *p;
        int64_t pid = proc->PID();
        std::atomic<bool> reaped{false};
        std::thread waiter([&] {
          (void)proc->Wait();  // its status is not what this checks
          reaped = true;
        });
        while (!reaped.load()) {
          Error err = (i % 2 == 0) ? proc->Kill() : proc->ForceKill();
          if (err && err != ErrProcessDone) problems[t].push_back(err.text());
          if (proc->PID() != pid) problems[t].push_back("pid changed");
        }
        waiter.join();
        if (proc->Kill() != ErrProcessDone) problems[t].push_back("kill after reap did not fail");
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_THAT(problems[t], IsEmpty());
}

}  // namespace
}  // namespace kestrilo::supervisor
