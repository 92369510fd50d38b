#include "platform/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace {

// The test binary doubles as a child that describes how it was started: with
// this variable set it writes its report to the file it names and exits
// before any test runs.
constexpr char kReportVar[] = "KESTRILO_SPAWN_TEST_REPORT";
constexpr char kMarkerVar[] = "KESTRILO_SPAWN_TEST_MARKER";

// "key=value" lines: the process group, whether each standard stream is the
// null device, how many descriptors above 2 refer to the marker file, the
// blocked and the ignored signals, and one variable of its environment.
int writeSpawnReport(const char* report) {
  const char* marker = getenv(kMarkerVar);
  struct stat null = {}, marker_stat = {}, st = {};
  if (marker == nullptr || stat("/dev/null", &null) != 0 || stat(marker, &marker_stat) != 0) return 101;
  std::ostringstream out;
  out << "group=" << (getpgrp() == getpid() ? "own" : "parent's") << "\n";
  const char* streams[] = {"stdin", "stdout", "stderr"};
  for (int fd = 0; fd <= 2; ++fd) {
    bool is_null = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev;
    out << streams[fd] << "=" << (is_null ? "null" : "other") << "\n";
  }
  int leaked = 0;
  for (int fd = 3; fd <= 4096; ++fd) {
    if (fstat(fd, &st) == 0 && st.st_dev == marker_stat.st_dev && st.st_ino == marker_stat.st_ino) ++leaked;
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
  const char* extra = getenv("KESTRILO_SPAWN_TEST_EXTRA");
  out << "extra=" << (extra ? extra : "") << "\n";
  std::ofstream(report) << out.str();
  return 0;
}

[[maybe_unused]] const bool kRanAsChild = [] {
  const char* report = getenv(kReportVar);
  if (report == nullptr) return false;
  _exit(writeSpawnReport(report));
}();

}  // namespace

namespace kestrilo::platform {
namespace {

class StartProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    marker_ = tmp_.Sub("marker");
    std::ofstream(marker_) << "marker";
    Result<std::string> self = ExecutablePath();
    ASSERT_TRUE(self.has_value()) << self.error().text();
    self_ = *self;
  }

  // Runs `start` with a descriptor open without close-on-exec (one low, one
  // high), SIGUSR1 blocked in this thread and SIGUSR2 ignored, waits for the
  // child and returns its report.
  template <typename F>
  std::map<std::string, std::string> StartChild(F start) {
    int low = open(marker_.c_str(), O_RDONLY);
    int high = low < 0 ? -1 : fcntl(low, F_DUPFD, 1000);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
    struct sigaction ignore = {}, old_action = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ignore, &old_action);

    Result<pid_t> pid = start();

    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGUSR2, &old_action, nullptr);
    if (low >= 0) close(low);
    if (high >= 0) close(high);
    EXPECT_GE(high, 1000);
    std::map<std::string, std::string> report;
    if (!pid) {
      ADD_FAILURE() << pid.error().text();
      return report;
    }
    int status = -1;
    EXPECT_EQ(waitpid(*pid, &status, 0), *pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    std::ifstream in(tmp_.Sub("report"));
    for (std::string line; std::getline(in, line);) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) report[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return report;
  }

  test::TempDir tmp_{"kestrilo-spawn"};
  std::string marker_, self_;
};

// Whatever the options, the child inherits no descriptor, signal mask or
// ignored signal of this process.
TEST_F(StartProcessTest, ChildInheritsOnlyWhatIsListed) {
  // This process's environment, its own group.
  std::map<std::string, std::string> r = StartChild([&] {
    setenv(kReportVar, tmp_.Sub("report").c_str(), 1);
    setenv(kMarkerVar, marker_.c_str(), 1);
    setenv("KESTRILO_SPAWN_TEST_EXTRA", "inherited", 1);
    Result<pid_t> pid = StartProcess(self_, {.args = {"one", "two"}});
    unsetenv(kReportVar);
    unsetenv(kMarkerVar);
    unsetenv("KESTRILO_SPAWN_TEST_EXTRA");
    return pid;
  });
  EXPECT_EQ(r, (std::map<std::string, std::string>{{"group", "parent's"},
                                                   {"stdin", "null"},
                                                   {"stdout", "null"},
                                                   {"stderr", "null"},
                                                   {"leaked", "0"},
                                                   {"blocked", ""},
                                                   {"ignored", ""},
                                                   {"extra", "inherited"}}));

  // An environment of its own, a new group.
  r = StartChild([&] {
    return StartProcess(self_,
                        {.environment = std::vector<std::string>{std::string(kReportVar) + "=" + tmp_.Sub("report"),
                                                                 std::string(kMarkerVar) + "=" + marker_,
                                                                 "KESTRILO_SPAWN_TEST_EXTRA=given"},
                         .new_process_group = true});
  });
  EXPECT_EQ(r, (std::map<std::string, std::string>{{"group", "own"},
                                                   {"stdin", "null"},
                                                   {"stdout", "null"},
                                                   {"stderr", "null"},
                                                   {"leaked", "0"},
                                                   {"blocked", ""},
                                                   {"ignored", ""},
                                                   {"extra", "given"}}));
}

TEST_F(StartProcessTest, FailureNamesThePath) {
  const std::string missing = tmp_.Sub("missing");
  Result<pid_t> pid = StartProcess(missing);
  ASSERT_FALSE(pid.has_value());
  EXPECT_EQ(pid.error().text(), "start " + missing + ": no such file or directory");
  EXPECT_EQ(pid.error().sys_errno(), ENOENT);
}

}  // namespace
}  // namespace kestrilo::platform
