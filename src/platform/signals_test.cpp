#include "platform/signals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

namespace kestrilo::platform {
namespace {

// How a child that runs `body` ends: "exit N", or the signal that ended it.
// A child of its own, with one thread, since the signals are blocked for
// good in a process that watches them.
std::string endOfChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return "no child";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "?";
}

TEST(TerminationWatcher, TakesEachSignalSentToTheProcessOnItsOwnThread) {
  for (int signo : kTerminationSignals) {
    SCOPED_TRACE(signo);
    EXPECT_EQ(endOfChild([signo] {
                if (BlockTerminationSignals()) return 90;
                // Started after the mask was set: it never takes the signal.
                std::thread other([] { pause(); });
                other.detach();
                const std::thread::id main_thread = std::this_thread::get_id();
                Result<std::unique_ptr<TerminationWatcher>> w = TerminationWatcher::Start(
                    [main_thread](int got) { _exit(std::this_thread::get_id() == main_thread ? 91 : got); });
                if (!w) return 92;
                kill(getpid(), signo);
                for (;;) pause();
              }),
              "exit " + std::to_string(signo));
  }
}

TEST(TerminationWatcher, StopEndsTheWaitWithoutASignal) {
  EXPECT_EQ(endOfChild([] {
              bool called = false;
              {
                Result<std::unique_ptr<TerminationWatcher>> w = TerminationWatcher::Start([&](int) { called = true; });
                if (!w) return 92;
                (*w)->Stop();
                (*w)->Stop();
              }
              if (called) return 93;
              // Without a watcher and unblocked again, the signal has its
              // default action.
              if (UnblockTerminationSignals()) return 94;
              kill(getpid(), SIGTERM);
              return 95;
            }),
            "signal " + std::to_string(SIGTERM));
}

}  // namespace
}  // namespace kestrilo::platform
