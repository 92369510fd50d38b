#include "testing/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace kestrilo::test {
namespace {

// The result borrows each string's buffer, so the vector passed in must outlive the spawn call and
// stay unmodified. The closing null is how exec finds the end of argv and envp.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A pipe whose ends are not inherited by programs started later, so that a
// child never holds another child's pipe open.
bool Pipe(int fds[2]) {
  if (pipe(fds) != 0) return false;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

// A child that exits with 3 gives 3; one ended by a signal has no exit code and gives -1.
int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

// The failure is non-fatal, so the test goes on with an empty path and callers have to cope with
// it.
std::string LauncherBin() {
  const char* bin = std::getenv("KESTRILO_LAUNCHER_BIN");
  if (bin == nullptr || *bin == '\0') {
    ADD_FAILURE() << "KESTRILO_LAUNCHER_BIN is not set";
    return "";
  }
  return bin;
}

std::string BesideLauncher(std::string_view name) {
  std::string bin = LauncherBin();
  if (bin.empty()) return "";
  return (std::filesystem::path(bin).parent_path() / name).string();
}

// Keeps the sanitizer options and PATH and drops the rest, so the developer's own settings do not
// reach a program given this list.
std::vector<std::string> InheritedEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v = *e;
    if (v.starts_with("ASAN_") || v.starts_with("UBSAN_") || v.starts_with("TSAN_") || v.starts_with("LSAN_") ||
        v.starts_with("PATH=")) {
      env.emplace_back(v);
    }
  }
  return env;
}

Finished Run(const std::string& bin, const std::vector<std::string>& args, const std::vector<std::string>& env,
             std::string_view input) {
  Finished result;
  int in[2], out[2], err[2];
  // A program that exits before reading all its input must fail the write,
  // not end the test binary.
  signal(SIGPIPE, SIG_IGN);
  if (!Pipe(in) || !Pipe(out) || !Pipe(err)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lack the close-on-exec flag, so the child keeps 0, 1 and 2 while the
  // original pipe ends vanish at exec.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argv_s = {bin};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = env;
  std::vector<char*> argv = Pointers(argv_s), envp = Pointers(env_s);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up the child's ends: while it held a write end of an output pipe, the
  // reads below would never see end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << bin << ": " << std::strerror(rc);
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return result;
  }
  // Input is written while the outputs are read, so that a program that
  // answers before it has read everything cannot stall the test.
  size_t fed = 0;
  // Closing at once gives the child end of file on its input; poll skips an entry whose descriptor
  // is -1.
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_outputs = 2;
  // Ends once both outputs reach end of file and the input is finished, so a descendant still
  // holding an output keeps Run waiting.
  while (open_outputs > 0 || fds[2].fd >= 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, since a hang-up may come without POLLIN and the read then
      // returns the 0 that closes this side.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_outputs;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      // Without POLLOUT the event is an error, such as the reader having closed, and -1 takes the
      // same path as a failed write: the rest of the input is dropped.
      ssize_t n = (fds[2].revents & POLLOUT) != 0 ? write(fds[2].fd, input.data() + fed, input.size() - fed) : -1;
      if (n > 0) fed += static_cast<size_t>(n);
      if (n < 0 || fed == input.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = ExitStatus(status);
  // A child killed by SIGKILL thus yields status -1 and signal 9.
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

Process::Process(const std::string& bin, const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::string& err_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Appending lets several processes in turn share one error file without erasing earlier output.
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<std::string> argv_s = {bin};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = env;
  std::vector<char*> argv = Pointers(argv_s), envp = Pointers(env_s);
  int rc = posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << bin << ": " << std::strerror(rc);
    pid_ = -1;
  }
}

Process::~Process() { reset(); }

Process::Process(Process&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped before its pid is overwritten, or nothing would
    // own it any more.
    reset();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

void Process::reset() {
  if (pid_ > 0) Kill(SIGKILL);
}

// Checks the child before the deadline, so even a zero duration looks once. After a time-out the
// pid is kept and Wait or Kill can be called again; an empty result differs from -1, which means
// death by signal.
std::optional<int> Process::Wait(Duration within) {
  if (pid_ <= 0) return std::nullopt;
  const TimePoint until = DeadlineFromNow(within);
  for (;;) {
    int status = 0;
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      pid_ = -1;
      return ExitStatus(status);
    }
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (SteadyClock::now() > until) return std::nullopt;
    SleepBriefly();
  }
}

void Process::Kill(int sig) {
  if (pid_ <= 0) return;
  kill(pid_, sig);
  // SIGKILL cannot be caught, so a blocking wait is acceptable here. Other signals leave the child
  // unreaped for a later Wait to collect its status.
  if (sig == SIGKILL) {
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

namespace {

// Whether `pid` is, as far as the system tells, still an app that logs to
// `log_path`: the test app takes that path as its last argument. Where the
// system does not tell (no /proc), every logged pid counts as one.
bool StillLogsTo(pid_t pid, const std::string& log_path) {
  std::FILE* f = std::fopen("/proc/self/cmdline", "re");
  if (f == nullptr) return true;
  std::fclose(f);
  const std::string proc = "/proc/" + std::to_string(pid);
  f = std::fopen((proc + "/cmdline").c_str(), "re");
  if (f == nullptr) return false;  // it has ended
  std::string cmdline;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) cmdline.append(buf, n);
  std::fclose(f);
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  std::string last = cmdline.substr(cmdline.rfind('\0') == std::string::npos ? 0 : cmdline.rfind('\0') + 1);
  if (last.empty()) return false;
  // Named through a version directory that may be gone by now, or from the
  // app's working directory.
  namespace fs = std::filesystem;
  if (fs::path(last).lexically_normal() == fs::path(log_path).lexically_normal()) return true;
  if (last.front() != '/') last = proc + "/cwd/" + last;
  struct stat want;
  struct stat got;
  return stat(log_path.c_str(), &want) == 0 && stat(last.c_str(), &got) == 0 && got.st_dev == want.st_dev &&
         got.st_ino == want.st_ino;
}

// Whether `pid` has ended: gone, or a zombie that nobody has reaped yet (as
// the launcher's adoption counts it). Without /proc, while the pid answers.
bool Ended(pid_t pid) {
  if (access("/proc/self/stat", R_OK) != 0) return kill(pid, 0) != 0;
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
  if (f == nullptr) return true;
  char buf[512];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string_view stat(buf, n);
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X' || state == 'x';
}

}  // namespace

void KillLoggedApps(const std::string& log_path) {
  FILE* log = std::fopen(log_path.c_str(), "re");
  if (log == nullptr) return;
  std::vector<pid_t> killed;
  char line[512];
  while (std::fgets(line, sizeof line, log) != nullptr) {
    std::string_view text(line);
    if (!text.starts_with("start ")) continue;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    // The pid is the last word: the version before it may be empty.
    const size_t blank = text.rfind(' ');
    const long pid = std::strtol(std::string(text.substr(blank + 1)).c_str(), nullptr, 10);
    if (pid <= 0) continue;
    // Pids are reused: with a few tens of thousands of them, an app that
    // ended a while ago (killed by an earlier call, or exited) has its pid,
    // and its group's, taken by another test's app or worker in a busy suite,
    // which the kill would take down silently. Only the app's own group, and
    // only while the pid is still the app.
    if (!StillLogsTo(static_cast<pid_t>(pid), log_path)) continue;
    if (kill(static_cast<pid_t>(-pid), SIGKILL) == 0) killed.push_back(static_cast<pid_t>(pid));
  }
  std::fclose(log);
  const TimePoint until = DeadlineFromNow(std::chrono::seconds(20));
  for (pid_t pid : killed) {
    while (!Ended(pid) && SteadyClock::now() < until) SleepBriefly();
  }
}

void SleepBriefly() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

}  // namespace kestrilo::test
