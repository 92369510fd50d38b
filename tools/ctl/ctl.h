// kestrilo-ctl: looks at and steers the launcher of one install layout from
// the command line, through the session file and the launcher's socket, and
// inspects and tidies the layout on disk.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/app_paths.h"

namespace kestrilo::ctl {

// Exit statuses.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The layout the launcher would use: KESTRILO_LAUNCHER_BASE_DIR when set,
// else the system's default.
Result<platform::AppPaths> LayoutPaths();

// Runs one command line (`args` without the program name) against the
// layout at `paths`. Results go to `out`; a failure is one line on `err`
// starting with "kestrilo-ctl: ". Returns the exit status.
int Run(const std::vector<std::string>& args, const platform::AppPaths& paths, std::ostream& out, std::ostream& err);

}  // namespace kestrilo::ctl
