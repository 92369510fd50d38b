// The one way this code base starts another program: the app (through the
// supervisor's process launcher), the update worker, the copy tool of the
// bundle bootstrap and the stable launcher that the bootstrap hands over to.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrilo::platform {

struct SpawnOptions {
  // The arguments after the program's name (which is the path).
  std::vector<std::string> args = {};
  // The child's whole environment as "name=value" entries; none: this
  // process's environment as it is when the child starts.
  std::optional<std::vector<std::string>> environment = std::nullopt;
  // The child leads a new process group, so that one signal to the group
  // reaches it and everything it starts.
  bool new_process_group = false;
  // Descriptors of this process that become the child's standard input,
  // output and error; -1: the null device, but for standard error this
  // process's own when `inherit_stderr`.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool inherit_stderr = false;
};

// Starts the executable `path` (no search of PATH) in this process's working
// directory, and returns its process id without waiting for it: the caller
// reaps it or leaves it to outlive this process.
//
// What the child gets from this process is only what is listed here: the
// null device as its standard input, output and error (unless the options
// name others), and no other
// descriptor, also none that other threads open without close-on-exec while
// it starts; an empty signal mask and the default action for every signal
// (ignored signals, SIGPIPE among them, would stay ignored across the exec).
//
// Fails with "start <path>: <reason>" (the system's error code kept) when
// the child cannot be started. Safe to call from several threads at once,
// but not concurrently with changes to this process's environment when
// `environment` is empty.
Result<pid_t> StartProcess(const std::string& path, const SpawnOptions& options = {});

}  // namespace kestrilo::platform
