// A stand-in for the app in tests: started by the launcher as a version's
// executable, it speaks the app's side of the protocol in one of a few ways.
//
//   kestrilo-test-app MODE LOG
//
// It appends "start VERSION PID" to LOG, then per MODE:
//   ready         reports ready, sends a heartbeat, and runs until signalled
//   beat          reports ready and sends a heartbeat, as ready does, then one
//                 more heartbeat at each SIGUSR1; SIGTERM (or SIGINT) ends it
//                 with status 0 after it logs "exit PID"
//   never         never reports ready and runs until signalled
//   ignore-term   never reports ready and ignores SIGTERM
//   exit-N        exits with status N at once
//   crash-N       reports ready, then dies by SIGSEGV N ms later
//   slow-N        the first start of its version (per LOG) reports ready only
//                 after N ms; later starts at once, as "ready"
//   single        keeps itself to one copy, as an Electron app does with its
//                 single-instance lock (below), and reports ready once it
//                 holds the lock
//   single-never  the same, but never reports ready: a broken build
//
// A single-instance copy waits 200-500 ms (at random; exactly
// KESTRILO_TEST_APP_LOCK_DELAY_MS when that is set), then tries an exclusive
// flock on "app.lock" beside LOG. Without it, another copy is the app: this
// one logs "handover PID KIND" and exits 0 at once, before any ready report.
// With it, it logs "holds PID KIND" and announces itself in "holders/PID"
// beside LOG: one line, KIND, and " ready" after it once the launcher has
// accepted its ready report. KIND is "supervised" for a copy started with
// the launcher's IPC variables, "unsupervised" for one without them (a copy
// that runs on its own, out of the launcher's sight). SIGTERM (or SIGINT)
// ends it with status 0, as a user's quit does: the holder file goes first,
// then it logs "exit PID" and lets go of the lock by ending.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "ipc/client.h"
#include "ipc/contract.h"
#include "ipc/line_reader.h"
#include "ipc/socket.h"

namespace {

using namespace kestrilo;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void Log(const std::string& path, const std::string& line) {
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Sends one request and returns the answer line, or the error's text.
std::string Send(const std::string& command, const json::Value& payload) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  Result<ipc::Conn> conn = ipc::dialLocal(ctx, Env(ipc::kEnvEndpoint));
  if (!conn) return conn.error().text();
  conn->SetReadDeadline(ctx.Deadline());
  conn->SetWriteDeadline(ctx.Deadline());
  ipc::request req{Env(ipc::kEnvToken), command, payload};
  if (Error err = conn->WriteAll(json::Encode(req) + "\n")) return err.text();
  return ipc::ReadLine(*conn, ipc::kMaxResponseBytes).line;
}

std::string SendReady(const std::string& version) {
  ipc::AppReadyEvent ready{version, getpid(), "", Time::Now()};
  return Send(ipc::kCommandAppReady, json::Parse(json::Encode(ready)).value());
}

// The pipe through which SIGTERM and SIGINT (and SIGUSR1 for a beating copy)
// wake the main loop of a single-instance or beating copy: the handlers write,
// the loop reads.
int quit_write = -1;
int quit_read = -1;

void OnQuit(int) {
  const char byte = 'q';
  (void)!write(quit_write, &byte, 1);
}

void OnBeat(int) {
  const char byte = 'b';
  (void)!write(quit_write, &byte, 1);
}

// Opens the pipe that the handlers of SIGTERM and SIGINT (and, with
// `beat`, SIGUSR1) write to.
bool CatchSignals(bool beat) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  quit_read = fds[0];
  quit_write = fds[1];
  struct sigaction sa = {};
  sa.sa_handler = OnQuit;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  if (beat) {
    sa.sa_handler = OnBeat;
    sigaction(SIGUSR1, &sa, nullptr);
  }
  return true;
}

// Whether a quit came within `ms` milliseconds (forever when negative).
bool QuitWithin(int ms) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int left = -1;
    if (ms >= 0) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      const long passed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      left = passed >= ms ? 0 : static_cast<int>(ms - passed);
    }
    struct pollfd fd = {quit_read, POLLIN, 0};
    const int n = poll(&fd, 1, left);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Replaces `path` whole, so that a reader never sees half a line.
void WriteWhole(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
  }
}

int RunSingleInstance(const std::string& log, const std::string& version, bool reports_ready) {
  const std::string pid = std::to_string(getpid());
  const bool supervised = !Env(ipc::kEnvEndpoint).empty();
  const std::string kind = supervised ? "supervised" : "unsupervised";
  const std::string dir = log.substr(0, log.rfind('/') + 1);

  if (!CatchSignals(/*beat=*/false)) return 2;
  auto quit = [&] {
    Log(log, "exit " + pid);
    return 0;
  };

  int delay_ms = std::atoi(Env("KESTRILO_TEST_APP_LOCK_DELAY_MS").c_str());
  if (delay_ms <= 0) {
    std::mt19937 random(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
    delay_ms = std::uniform_int_distribution<int>(200, 500)(random);
  }
  if (QuitWithin(delay_ms)) return quit();

  // Kept open, so held, until the process ends.
  const int lock = open((dir + "app.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return 2;
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    Log(log, "handover " + pid + " " + kind);
    return 0;
  }
  mkdir((dir + "holders").c_str(), 0700);
  const std::string holder = dir + "holders/" + pid;
  WriteWhole(holder, kind + "\n");
  Log(log, "holds " + pid + " " + kind);
  if (supervised && reports_ready) {
    const std::string answer = SendReady(version);
    Log(log, "ready " + answer);
    if (answer.find("\"ok\":true") != std::string::npos) WriteWhole(holder, kind + " ready\n");
  }
  QuitWithin(-1);
  unlink(holder.c_str());
  return quit();
}

std::string SendHeartbeat(const std::string& version) {
  ipc::HeartbeatEvent beat{version, getpid(), "", Time::Now()};
  return Send(ipc::kCommandHeartbeat, json::Parse(json::Encode(beat)).value());
}

int RunBeating(const std::string& log, const std::string& version) {
  if (!CatchSignals(/*beat=*/true)) return 2;
  Log(log, "ready " + SendReady(version));
  Log(log, "heartbeat " + SendHeartbeat(version));
  for (;;) {
    char byte = 0;
    const ssize_t n = read(quit_read, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == 'q') break;
    Log(log, "heartbeat " + SendHeartbeat(version));
  }
  Log(log, "exit " + std::to_string(getpid()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::string log = argv[2];
  const std::string version = Env(ipc::kEnvExpectedVersion);
  Log(log, "start " + version + " " + std::to_string(getpid()));
  if (mode.rfind("exit-", 0) == 0) return std::atoi(mode.c_str() + 5);
  if (mode == "single" || mode == "single-never") return RunSingleInstance(log, version, mode == "single");
  if (mode == "beat") return RunBeating(log, version);
  if (mode == "ignore-term") signal(SIGTERM, SIG_IGN);
  if (mode.rfind("crash-", 0) == 0) {
    Log(log, "ready " + SendReady(version));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(mode.c_str() + 6)));
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
    return 3;
  }
  std::string run_mode = mode;
  if (mode.rfind("slow-", 0) == 0) {
    // The first start only: a mark beside the log remembers it.
    const std::string mark = log + ".slow-" + version;
    if (access(mark.c_str(), F_OK) != 0) {
      WriteWhole(mark, "started\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(mode.c_str() + 5)));
    }
    run_mode = "ready";
  }
  if (run_mode == "ready") {
    Log(log, "ready " + SendReady(version));
    Log(log, "heartbeat " + SendHeartbeat(version));
  }
  for (;;) pause();
}
