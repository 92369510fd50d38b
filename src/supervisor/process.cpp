#include "supervisor/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unordered_set>

#include "platform/spawn.h"
#include "supervisor/process_internal.h"

extern char** environ;

namespace kestrilo::supervisor {

const Error ErrAppExecutableRequired = Error::New("app executable is required");
const Error ErrProcessDone = Error::New("os: process already finished");
const Error ErrWaitCalled = Error::New("wait was already called");

namespace {

std::string_view envName(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// The launcher's environment followed by `extra`, keeping for each name only
// its last entry, because getenv in the child would find the first of two.
// Surviving entries keep their relative order.
std::vector<std::string> mergeEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string_view> all;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) all.emplace_back(*e);
  for (const std::string& entry : extra) all.emplace_back(entry);

  std::vector<std::string> merged;
  merged.reserve(all.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(all.size());
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (seen.insert(envName(*it)).second) merged.emplace_back(*it);
  }
  std::reverse(merged.begin(), merged.end());
  return merged;
}

std::string_view signalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    default:
      return {};
  }
}

Error exitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    std::string text = "signal: ";
    std::string_view name = signalName(sig);
    text += name.empty() ? "signal " + std::to_string(sig) : std::string(name);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error::New(std::move(text));
  }
  return Error::New("wait status " + std::to_string(status));
}

}  // namespace

ExitCause ExitCauseOf(const Error& wait_err) {
  ExitCause cause;
  if (!wait_err) {
    cause.status = 0;
    return cause;
  }
  std::string_view text = wait_err.text();
  auto number = [](std::string_view digits) {
    int n = 0;
    if (digits.empty() || digits.size() > 9) return -1;
    for (char c : digits) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  if (text.starts_with("exit status ")) {
    cause.status = number(text.substr(12));
    return cause;
  }
  if (text.starts_with("signal: ")) {
    std::string_view name = text.substr(8);
    if (size_t core = name.find(" (core dumped)"); core != std::string_view::npos) name = name.substr(0, core);
    if (name.starts_with("signal ")) {
      cause.signal = std::max(0, number(name.substr(7)));
      return cause;
    }
    for (int sig = 1; sig < 32; ++sig) {
      if (signalName(sig) == name) cause.signal = sig;
    }
  }
  return cause;
}

std::vector<std::string> envMapToList(const Environment& env) {
  std::vector<std::string> list;
  list.reserve(env.size());
  for (const auto& [name, value] : env) {
    if (value.empty()) continue;
    list.push_back(name + "=" + value);
  }
  return list;
}

Error signalAppProcess(pid_t pid, pid_t group, int group_signal) {
  // Our own group is never signalled: that would stop the launcher itself.
  if (group > 0 && group != ::getpgrp() && ::kill(-group, group_signal) == 0) return {};
  if (::kill(pid, SIGKILL) == 0) return {};
  return Error::FromErrno("kill", "", errno);
}

Result<std::shared_ptr<ManagedProcess>> osProcessLauncher::Start(const Context& ctx, const std::string& executable,
                                                                 const Environment& extra_env) {
  if (executable.empty()) return Fail(ErrAppExecutableRequired);
  // The system stops every text it is handed at the first NUL, so a path or
  // variable holding one would start something other than what was checked
  // (a path that was confined to the app root as a whole, say).
  auto holdsNul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  bool nul = holdsNul(executable);
  for (const auto& [name, value] : extra_env) nul = nul || holdsNul(name) || holdsNul(value);
  if (nul) return Fail(Error::FromErrno("fork/exec", executable, EINVAL));
  // Starting a process only to kill it at once would hand the caller an exit
  // it has to make sense of; an ended context starts nothing.
  if (Error err = ctx.Err()) return Fail(err);

  // The child's own group, so that Kill reaches it and everything it spawns.
  Result<pid_t> pid = platform::StartProcess(
      executable, {.environment = mergeEnvironment(envMapToList(extra_env)), .new_process_group = true});
  if (!pid) return Fail(Error::FromErrno("fork/exec", executable, pid.error().sys_errno()));

  auto process = std::make_shared<osProcess>(osProcess::Key(), *pid);
  // Registered after the spawn: a context that ended in between runs the
  // callback right here, which kills the new process at once.
  osProcess* raw = process.get();
  process->onCancel_ = ctx.OnCancel([raw] { raw->killOnCancel(); });
  return process;
}

osProcess::osProcess(Key, pid_t pid) : pid_(pid) {}

osProcess::~osProcess() {
  // The callback uses this object; after Reset it is neither running nor due.
  onCancel_.Reset();
}

Error osProcess::ForceKill() { return signalGroup(SIGKILL); }

Error osProcess::Kill() { return signalGroup(SIGTERM); }

int64_t osProcess::PID() const { return pid_; }

Error osProcess::signalGroup(int group_signal) {
  MutexLock lock(mu_);
  if (reaped_) return ErrProcessDone;
  // The group made at spawn, not whatever group the app has moved into since:
  // an app that joined the launcher's group must not get the launcher killed.
  return signalAppProcess(pid_, pid_, group_signal);
}

void osProcess::killOnCancel() {
  MutexLock lock(mu_);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

Error osProcess::Wait() {
  {
    MutexLock lock(mu_);
    if (waitCalled_) return ErrWaitCalled;
    waitCalled_ = true;
  }
  // Wait without reaping: until the reap below the id stays ours (a zombie),
  // so signallers that hold mu_ before it cannot hit another process.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  int waitErrno = rc < 0 ? errno : 0;

  int status = 0;
  {
    MutexLock lock(mu_);
    if (waitErrno == 0) {
      pid_t reaped;
      do {
        reaped = ::waitpid(pid_, &status, 0);
      } while (reaped < 0 && errno == EINTR);
      if (reaped < 0) waitErrno = errno;
    }
    // Also on failure: a child we cannot wait for was reaped elsewhere, and
    // its id is no longer ours to signal.
    reaped_ = true;
  }
  onCancel_.Reset();
  if (waitErrno != 0) return Error::FromErrno("wait", "", waitErrno);
  return exitError(status);
}

}  // namespace kestrilo::supervisor
