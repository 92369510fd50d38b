// The steps of copying a bundle, for the per-system copiers and the tests.
#pragma once

#include <string>

#include "platform/bundle_copier.h"

namespace kestrilo::platform {

// Runs `tool` with exactly the two arguments `source` and `destination`, the
// launcher's environment and the null device as its standard streams, and
// waits for it. Fails with "start <tool>: ..." when it cannot be started, and
// "<tool> exited with status N" or "<tool> was killed by signal N" when it
// does not end with status 0. The macOS copier is this with `/usr/bin/ditto`,
// followed by flushing the copy (files::SyncTree).
Error runCopyTool(const std::string& tool, const std::string& source, const std::string& destination);

}  // namespace kestrilo::platform
