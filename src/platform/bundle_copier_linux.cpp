#include <unistd.h>

#include <cerrno>

#include "platform/bundle_copier.h"
#include "platform/bundle_copier_internal.h"

namespace kestrilo::platform {

BundleCopier SystemBundleCopier() { return copyBundleTree; }

// One syncfs writes back the whole tree and commits its names in one journal
// transaction, where a flush per file would cost a commit each. Since Linux
// 5.8 it reports write-back errors seen since `dir_fd` was opened.
Error flushCopiedTree(int dir_fd, const std::string& dir) {
  if (syncfs(dir_fd) != 0) return Error::FromErrno("sync", dir, errno);
  return {};
}

}  // namespace kestrilo::platform
