#include <unistd.h>

#include <cerrno>

#include "base/crash_point.h"
#include "base/files.h"

namespace kestrilo::files {

int SyncToDisk(int fd) { return fsync(fd); }

Error SyncWrittenFile(int, const std::string&) { return {}; }

// One syncfs writes back the whole tree and commits its names in one journal
// transaction, where a flush per file would cost a commit each. Since Linux
// 5.8 it reports write-back errors seen since `dir_fd` was opened.
Error SyncTree(int dir_fd, const std::string& dir, const SyncTreeOptions&) {
  if (syncfs(dir_fd) != 0) return Error::FromErrno("sync", dir, errno);
  RecordStep("treesync", dir);
  return {};
}

}  // namespace kestrilo::files
