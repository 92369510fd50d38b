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

TEST(TerminationWait, TakesEachSignalSentToTheProcessOnTheThreadThatWaits) {
  for (int signo : kTerminationSignals) {
    SCOPED_TRACE(signo);
    EXPECT_EQ(endOfChild([signo] {
                if (BlockTerminationSignals()) return 90;
                // Started after the mask was set: it never takes the signal.
                std::thread other([] { pause(); });
                other.detach();
                TerminationWait wait;
                kill(getpid(), signo);
                return wait.Wait();
              }),
              "exit " + std::to_string(signo));
  }
}

TEST(TerminationWait, InterruptEndsTheWaitWithoutASignalAlsoBeforeIt) {
  for (bool before : {true, false}) {
    SCOPED_TRACE(before);
    EXPECT_EQ(endOfChild([before] {
                if (BlockTerminationSignals()) return 90;
                TerminationWait wait;
                if (before) wait.Interrupt();
                std::thread other([&] {
                  if (!before) wait.Interrupt();
                });
                const int got = wait.Wait();
                other.join();
                if (got != 0) return 93;
                // Unblocked again, a signal has its default action.
                if (UnblockTerminationSignals()) return 94;
                kill(getpid(), SIGTERM);
                return 95;
              }),
              "signal " + std::to_string(SIGTERM));
  }
}

}  // namespace
}  // namespace kestrilo::platform
