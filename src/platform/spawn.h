// Starting a helper program: the copy tool of the bundle bootstrap and the
// stable launcher that the bootstrap hands over to.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace kestrilo::platform {

// Starts the executable `path` with `args` after its name, this process's
// environment and working directory, the null device as its standard input,
// output and error, and the default action for SIGPIPE (which the launcher
// ignores). Returns its process id without waiting for it; the caller reaps
// it or leaves it to outlive this process. Fails with "start <path>: ..."
// when it cannot be started.
Result<pid_t> StartProcess(const std::string& path, const std::vector<std::string>& args);

}  // namespace kestrilo::platform
