// The atomic file copy: the stable launcher is replaced with it, both when a
// bundle is installed and when a staged update is applied.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace kestrilo::platform {

// Copies `source` to `destination` so that the destination either keeps its
// old content or gets the whole new content with exactly `mode`: the bytes go
// to a fresh "<name>.tmp-XXXXXX" in the destination's directory (created with
// its parents, 0755), are flushed to stable storage and renamed into place.
// A running program that executes the old destination keeps its image. On any
// failure the temporary file is removed and the destination is untouched.
Error copyFileAtomic(const std::string& source, const std::string& destination, mode_t mode);

// copyFileAtomic of a version's launcher onto the stable launcher path, mode 0755.
Error SyncStableLauncher(const std::string& source, const std::string& destination);

}  // namespace kestrilo::platform
