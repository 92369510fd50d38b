// The per-system step of StartProcess (spawn_linux.cpp, spawn_darwin.cpp).
#pragma once

#include <spawn.h>

namespace kestrilo::platform {

// Adds to a spawn setup what makes the child inherit no descriptor other than
// those the file actions set up. Called after the standard streams' actions
// have been added. Returns 0 or the system's error code.
int closeOtherDescriptors(posix_spawn_file_actions_t* actions, short* spawn_flags);

}  // namespace kestrilo::platform
