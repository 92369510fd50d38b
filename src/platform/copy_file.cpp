#include "platform/copy_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/file_names.h"
#include "base/files.h"
#include "base/path.h"

namespace kestrilo::platform {

Error copyFileAtomic(const std::string& source, const std::string& destination, mode_t mode) {
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error::FromErrno("open", source, errno);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } in_closer{in};

  if (Error err = files::MakeDirs(path::Dir(destination), 0755)) return err;

  std::string tmp = files::TempFileTemplate(destination);
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int out = mkostemp(name.data(), O_CLOEXEC);  // 0600, created exclusively
  if (out < 0) return Error::FromErrno("open", tmp, errno);
  tmp.assign(name.data());
  auto fail = [&](Error err) {
    if (out >= 0) close(out);
    unlink(tmp.c_str());
    return err;
  };

  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::FromErrno("read", source, errno));
    }
    if (n == 0) break;
    if (Error err = files::WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), tmp)) {
      return fail(err);
    }
  }
  // fchmod is not reduced by the umask, so the mode is exactly the one asked for.
  if (fchmod(out, mode) != 0) return fail(Error::FromErrno("chmod", tmp, errno));
  if (files::SyncToDisk(out) != 0) return fail(Error::FromErrno("sync", tmp, errno));
  int closed = close(out);
  out = -1;
  if (closed != 0) return fail(Error::FromErrno("close", tmp, errno));
  if (rename(tmp.c_str(), destination.c_str()) != 0) {
    return fail(Error::FromErrno("rename", tmp + " " + destination, errno));
  }
  return {};
}

Error SyncStableLauncher(const std::string& source, const std::string& destination) {
  return copyFileAtomic(source, destination, 0755);
}

}  // namespace kestrilo::platform
