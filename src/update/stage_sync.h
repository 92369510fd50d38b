// Flushing an unpacked version to stable storage, one file per system
// (stage_sync_linux.cpp, stage_sync_darwin.cpp). Internal to staging: a
// durable unpacking calls syncStagedFile for every file it wrote, before
// closing it, then syncStagedTree once for the whole tree.
#pragma once

#include <string>

#include "base/error.h"

namespace kestrilo::update {

// The part of a file's flush that must happen while it is open for writing
// (`path` names it in errors). Nothing where syncStagedTree covers files too.
Error syncStagedFile(int fd, const std::string& path);

// Makes everything written under the directory `dir`, open as `dir_fd`, durable:
// file contents (with syncStagedFile), names and directories. `dir_fd` should
// have been opened before the writing began, so that write-back errors of that
// writing are reported here. Errors read "sync <path>: ...".
Error syncStagedTree(int dir_fd, const std::string& dir);

}  // namespace kestrilo::update
