// Internals of the file helpers that tests reach into. Not for other code.
#pragma once

#include <string>

namespace kestrilo::files::internal {

// How WriteFileAtomic flushes its temporary file before the rename:
// SyncToDisk. A test may put an observer in its place (and must restore it) to
// see what the flush covers; nothing else changes it.
using SyncFn = int (*)(int fd);
extern SyncFn syncBeforeRename;

}  // namespace kestrilo::files::internal

namespace kestrilo::files::internal {

// Called by RemoveTree after it emptied the directory `emptied` and before it
// climbs back to its parent: a test moves the tree there to see the walk stop.
// nullptr (the default) does nothing; tests restore it.
using TreeStepFn = void (*)(const std::string& emptied);
extern TreeStepFn beforeRemoveTreeClimb;

}  // namespace kestrilo::files::internal
