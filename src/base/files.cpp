#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/file_names.h"
#include "base/files_internal.h"
#include "base/path.h"

namespace kestrilo::files {

namespace internal {
SyncFn syncBeforeRename = SyncToDisk;
}  // namespace internal

namespace {

// The system stops a path at its first NUL and would act on another file than
// the one named, so such a path is refused as the system refuses other
// malformed ones.
Error refuseNul(std::string_view op, std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return {};
  return Error::FromErrno(op, path, EINVAL);
}

}  // namespace

Error MakeDirs(const std::string& dir, mode_t mode) {
  if (Error err = refuseNul("mkdir", dir)) return err;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno("mkdir", dir, ENOTDIR);
  }
  std::string parent = path::Dir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (Error err = MakeDirs(parent, mode)) return err;
  }
  if (mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // Another process may have made it meanwhile.
    if (e == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno("mkdir", dir, e);
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  if (Error err = refuseNul("open", path)) return Fail(err);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return Fail(Error::FromErrno("read", path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& options) {
  if (Error err = refuseNul("open", path)) return err;
  std::string tmp = TempFileTemplate(path);
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", tmp, errno);
  tmp.assign(name.data());
  auto fail = [&](Error err) {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return err;
  };
  if (fchmod(fd, options.mode) != 0) return fail(Error::FromErrno("chmod", tmp, errno));
  if (Error err = WriteAll(fd, data, tmp)) return fail(err);
  if (internal::syncBeforeRename(fd) != 0) return fail(Error::FromErrno("sync", tmp, errno));
  int closed = close(fd);
  fd = -1;
  if (closed != 0) return fail(Error::FromErrno("close", tmp, errno));
  if (rename(tmp.c_str(), path.c_str()) != 0) return fail(Error::FromErrno("rename", tmp + " " + path, errno));
  if (options.sync_dir) {
    // Best effort: the new content is in place whether or not this succeeds.
    int dfd = open(path::Dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      fsync(dfd);
      close(dfd);
    }
  }
  return {};
}

}  // namespace kestrilo::files
