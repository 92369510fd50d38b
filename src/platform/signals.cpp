#include "platform/signals.h"

#include <pthread.h>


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

int TerminationWait::Wait() {
  const sigset_t set = terminationSet();
  int signo = 0;
  // sigwait fails only for a set it cannot wait on, which this one is not.
  if (sigwait(&set, &signo) != 0) return 0;
  return interrupted_.load() ? 0 : signo;
}

void TerminationWait::Interrupt() {
  interrupted_.store(true);
  // Sent to the waiting thread alone, where it stays pending until its wait
  // takes it: an Interrupt before the wait ends it at once.
  pthread_kill(thread_, kTerminationSignals[0]);
}

}  // namespace kestrilo::platform
