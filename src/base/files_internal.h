// Internals of the file helpers that tests reach into. Not for other code.
#pragma once

namespace kestrilo::files::internal {

// How WriteFileAtomic flushes its temporary file before the rename:
// SyncToDisk. A test may put an observer in its place (and must restore it) to
// see what the flush covers; nothing else changes it.
using SyncFn = int (*)(int fd);
extern SyncFn syncBeforeRename;

}  // namespace kestrilo::files::internal
