#include "platform/signals.h"

#include <pthread.h>

#include <system_error>

namespace kestrilo::platform {

namespace {

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : kTerminationSignals) sigaddset(&set, signo);
  return set;
}

}  // namespace

Error BlockTerminationSignals() {
  const sigset_t set = terminationSet();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Error::FromErrno("block termination signals", "", rc);
  }
  return {};
}

Error UnblockTerminationSignals() {
  const sigset_t set = terminationSet();
  if (int rc = pthread_sigmask(SIG_UNBLOCK, &set, nullptr); rc != 0) {
    return Error::FromErrno("unblock termination signals", "", rc);
  }
  return {};
}

Result<std::unique_ptr<TerminationWatcher>> TerminationWatcher::Start(std::function<void(int signo)> on_signal) {
  // The thread inherits this thread's mask: with the signals blocked here
  // first, none of them can reach it before its wait, Stop's own included.
  if (Error err = BlockTerminationSignals()) return Fail(err);
  std::unique_ptr<TerminationWatcher> watcher(new TerminationWatcher);
  try {
    watcher->thread_ = std::thread([w = watcher.get(), on_signal = std::move(on_signal)] { w->waitLoop(on_signal); });
  } catch (const std::system_error&) {
    return Fail(Error::New("termination watcher cannot start a thread"));
  }
  return watcher;
}

void TerminationWatcher::waitLoop(const std::function<void(int)>& on_signal) {
  const sigset_t set = terminationSet();
  int signo = 0;
  // sigwait fails only for a set it cannot wait on, which this one is not.
  if (sigwait(&set, &signo) != 0) return;
  if (stopping_.load()) return;
  on_signal(signo);
}

TerminationWatcher::~TerminationWatcher() { Stop(); }

void TerminationWatcher::Stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  // Sent to the thread alone: its wait takes it and, seeing stopping_, ends.
  // A thread that has ended already and is not joined yet still has its id,
  // and the signal is dropped with it.
  pthread_kill(thread_.native_handle(), kTerminationSignals[0]);
  thread_.join();
}

}  // namespace kestrilo::platform
