#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "update/stage_sync.h"

namespace kestrilo::update {

Error syncStagedFile(int, const std::string&) { return {}; }

// One syncfs writes back the whole tree and commits its names in one journal
// transaction, where a flush per file would cost a commit each. It also
// flushes what other programs wrote to the same file system, which only adds
// to the time. Since Linux 5.8 it reports write-back errors seen since `dir_fd`
// was opened.
Error syncStagedTree(int dir_fd, const std::string& dir) {
  if (syncfs(dir_fd) != 0) return Error::FromErrno("sync", dir, errno);
  return {};
}

}  // namespace kestrilo::update
