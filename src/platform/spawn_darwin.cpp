#include <spawn.h>

#include "platform/spawn_internal.h"

namespace kestrilo::platform {

int closeOtherDescriptors(posix_spawn_file_actions_t* /*actions*/, short* spawn_flags) {
  // The child keeps only the descriptors that the file actions set up.
  *spawn_flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
}

}  // namespace kestrilo::platform
