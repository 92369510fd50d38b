// The atomic file copy: the stable launcher and its update worker are
// replaced with it, both when a bundle is installed and when a staged update
// is applied.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace kestrilo::platform {

// "source update worker is missing". The errors that report it name the path
// that was looked at: "source update worker is missing: <path>".
extern const Error ErrSourceUpdateWorkerMissing;

// Copies `source` to `destination` so that the destination either keeps its
// old content or gets the whole new content with exactly `mode`: the bytes go
// to a fresh "<name>.tmp-XXXXXX" in the destination's directory (created with
// its parents, 0755), are flushed to stable storage and renamed into place.
// A running program that executes the old destination keeps its image. On any
// failure the temporary file is removed and the destination is untouched.
Error copyFileAtomic(const std::string& source, const std::string& destination, mode_t mode);

// Success when the update worker beside `launcher` (UpdateWorkerBeside) is
// there and no directory (links followed); else ErrSourceUpdateWorkerMissing
// naming it, or the lookup's own error when it failed for another reason
// than a missing name. Only looks.
Error CheckUpdateWorkerBeside(const std::string& launcher);

// Puts a version's launcher `source` and the update worker beside it in
// place as the stable launcher `destination` and the worker beside that:
// copyFileAtomic of each, mode 0755, the worker first. Both sources are
// opened before anything is copied: a worker that is missing or a directory
// is refused with ErrSourceUpdateWorkerMissing naming it, a launcher that
// cannot be opened with the open error ("open <source>: ..."), and a
// launcher that is a directory with "read <source>: is a directory", each
// with both destinations untouched. A failure of the launcher's own copy
// leaves the new worker beside the old launcher, which is a pair the running
// launcher meets after every apply anyway (copy_file.cpp says why).
Error SyncStableLauncher(const std::string& source, const std::string& destination);

}  // namespace kestrilo::platform
