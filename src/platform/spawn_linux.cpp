#include <spawn.h>
#include <unistd.h>

#include "platform/spawn_internal.h"

namespace kestrilo::platform {

int closeOtherDescriptors(posix_spawn_file_actions_t* actions, short* /*spawn_flags*/) {
  // Runs in the child after the standard streams are in place; glibc uses
  // close_range, so the cost does not grow with the descriptor limit.
  return posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
}

}  // namespace kestrilo::platform
