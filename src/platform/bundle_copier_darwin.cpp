/*
 * Has an external tool copy the bundle, then flushes the result to disk through a descriptor
 * opened on the destination.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "platform/bundle_copier.h"
#include "platform/bundle_copier_internal.h"

namespace kestrilo::platform {

namespace {

constexpr const char* kDitto = "/usr/bin/ditto";

}  // namespace

BundleCopier SystemBundleCopier() {
  return [](const std::string& source, const std::string& destination) -> Error {
    if (Error err = runCopyTool(kDitto, source, destination)) return err;
    // O_DIRECTORY and O_NOFOLLOW make this fail when the destination is a link or not a directory.
    int fd = open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Error::FromErrno("open", destination, errno);
    // The copy tool flushes nothing.
    Error err = files::SyncTree(fd, destination);
    close(fd);
    return err;
  };
}

}  // namespace kestrilo::platform
