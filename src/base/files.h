// File helpers: directories with a mode, whole-file reads, and the one atomic
// replace that everything which must never be seen half-written goes through.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrilo::files {

// Every helper here refuses a path that holds a NUL byte with "<op> <path>:
// invalid argument" before it reaches the system.

// Creates `dir` and its missing parents with `mode` (less the umask). An
// existing directory is fine; an existing non-directory is an error.
Error MakeDirs(const std::string& dir, mode_t mode);

Result<std::string> ReadFile(const std::string& path);

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // Also flush the directory after the rename, so that the new name itself
  // survives a power loss. Off by default: the launcher's files are replaced
  // whole, and an older complete version after a power loss is acceptable.
  bool sync_dir = false;
};

// Writes `data` to a temporary file "<path>.tmp-XXXXXX" in the same
// directory, flushes it to stable storage, closes it and renames it over
// `path`. On any failure the temporary file is removed and `path` is left as
// it was.
Error WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& options = {});

// Flushes the file's data and metadata to stable storage: fsync on Linux,
// F_FULLFSYNC on macOS (where fsync stops at the drive's cache). Returns 0 or
// -1 with errno set, like fsync.
int SyncToDisk(int fd);

// Writes all of `data` to `fd`, retrying short writes.
Error WriteAll(int fd, std::string_view data, const std::string& path);

}  // namespace kestrilo::files
