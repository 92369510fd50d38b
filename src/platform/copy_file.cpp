#include "platform/copy_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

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

  Result<files::AtomicFile> out = files::AtomicFile::Create(destination);
  if (!out) return out.error();

  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read", source, errno);
    }
    if (n == 0) break;
    if (Error err = out->Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return err;
  }
  if (Error err = out->SetMode(mode)) return err;
  return out->Commit();
}

Error SyncStableLauncher(const std::string& source, const std::string& destination) {
  return copyFileAtomic(source, destination, 0755);
}

}  // namespace kestrilo::platform
