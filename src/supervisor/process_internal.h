// The steps of starting and signalling an app process, for process.cpp and
// the tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "supervisor/process.h"

namespace kestrilo::supervisor {

// The extra environment as a list of "name=value" entries, one for each
// variable whose value is not empty, in no particular order.
std::vector<std::string> envMapToList(const Environment& env);

// The signal steps of Kill (group_signal SIGTERM) and ForceKill (SIGKILL) for a
// process that is known not to be reaped: signal `group`, unless it is not a
// group id (0 or less) or is the caller's own group; on any failure SIGKILL
// the process alone and return that result. Exposed so that tests can hand it
// a group that cannot be signalled.
Error signalAppProcess(pid_t pid, pid_t group, int group_signal);

}  // namespace kestrilo::supervisor
