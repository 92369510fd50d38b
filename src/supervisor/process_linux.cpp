#include <spawn.h>
#include <unistd.h>

#include "supervisor/process.h"
#include "supervisor/process_internal.h"

namespace kestrilo::supervisor {

Error closeOtherDescriptors(posix_spawn_file_actions_t* actions, short* /*spawn_flags*/) {
  // Runs in the child after the standard streams are in place; glibc uses
  // close_range, so the cost does not grow with the descriptor limit.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1)) {
    return Error::FromErrno("posix_spawn_file_actions_addclosefrom_np", "", rc);
  }
  return {};
}

}  // namespace kestrilo::supervisor
