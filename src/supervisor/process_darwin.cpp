#include <spawn.h>

#include "supervisor/process.h"
#include "supervisor/process_internal.h"

namespace kestrilo::supervisor {

Error closeOtherDescriptors(posix_spawn_file_actions_t* /*actions*/, short* spawn_flags) {
  // The child keeps only the descriptors that the file actions set up.
  *spawn_flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return {};
}

}  // namespace kestrilo::supervisor
