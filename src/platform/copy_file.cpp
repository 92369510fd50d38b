#include "platform/copy_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "platform/app_paths.h"
#include "platform/descriptor.h"

namespace kestrilo::platform {

const Error ErrSourceUpdateWorkerMissing = Error::New("source update worker is missing");

namespace {

// A source opened for copying; closed with the object.
using SourceFile = UniqueFd;

Result<SourceFile> openSource(const std::string& source) {
  int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", source, errno));
  return SourceFile(fd);
}

Error workerMissing(const std::string& worker) {
  return Error::Wrap(ErrSourceUpdateWorkerMissing.text() + ": " + worker, ErrSourceUpdateWorkerMissing);
}

bool isMissingName(int code) { return code == ENOENT || code == ENOTDIR; }

// The worker beside `launcher`, opened; a missing name or a directory is a
// missing worker.
Result<SourceFile> openWorkerBeside(const std::string& launcher) {
  const std::string worker = UpdateWorkerBeside(launcher);
  int fd = open(worker.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (isMissingName(errno)) return Fail(workerMissing(worker));
    return Fail(Error::FromErrno("open", worker, errno));
  }
  SourceFile file(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return Fail(Error::FromErrno("stat", worker, errno));
  if (S_ISDIR(st.st_mode)) return Fail(workerMissing(worker));
  return file;
}

Error copyOpenFile(const SourceFile& in, const std::string& source, const std::string& destination, mode_t mode) {
  if (Error err = files::MakeDirs(path::Dir(destination), 0755)) return err;

  Result<files::AtomicFile> out = files::AtomicFile::Create(destination);
  if (!out) return out.error();

  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = read(in.get(), buf.data(), buf.size());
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

}  // namespace

Error copyFileAtomic(const std::string& source, const std::string& destination, mode_t mode) {
  Result<SourceFile> in = openSource(source);
  if (!in) return in.error();
  return copyOpenFile(*in, source, destination, mode);
}

Error CheckUpdateWorkerBeside(const std::string& launcher) {
  const std::string worker = UpdateWorkerBeside(launcher);
  struct stat st;
  if (stat(worker.c_str(), &st) != 0) {
    if (isMissingName(errno)) return workerMissing(worker);
    return Error::FromErrno("stat", worker, errno);
  }
  if (S_ISDIR(st.st_mode)) return workerMissing(worker);
  return {};
}

Error SyncStableLauncher(const std::string& source, const std::string& destination) {
  // Both sources are opened, and so checked, before either destination
  // changes: a release without its worker, or without its launcher, leaves
  // the stable pair as it was.
  Result<SourceFile> worker = openWorkerBeside(source);
  if (!worker) return worker.error();
  Result<SourceFile> launcher = openSource(source);
  if (!launcher) return launcher.error();
  struct stat st;
  if (fstat(launcher->get(), &st) != 0) return Error::FromErrno("stat", source, errno);
  if (S_ISDIR(st.st_mode)) return Error::FromErrno("read", source, EISDIR);

  // The worker goes first, so that a launcher never starts beside an older
  // worker than its own: an older worker does not know the requests added
  // after it. Each copy is atomic, the pair is not: a kill (or a failure)
  // between the two leaves the new worker beside the old launcher. That pair
  // is one the launcher meets after every apply anyway (the running launcher
  // keeps its old image until its next start, while every update check
  // starts the worker afresh from disk), and the worker serves one request
  // per process, naming the protocol version it is sent in; a mismatch is an
  // error in the status, never a lost launcher or app. It also heals: the
  // callers write the pointer only after both copies, so the pending version
  // is applied (or the bundle bootstrapped) again, pair and all.
  const std::string worker_source = UpdateWorkerBeside(source);
  if (Error err = copyOpenFile(*worker, worker_source, UpdateWorkerBeside(destination), 0755)) return err;
  if (Error err = copyOpenFile(*launcher, source, destination, 0755)) return err;
  // Both names are durable before the caller records the pointer that relies on them.
  return files::SyncDir(path::Dir(destination));
}

}  // namespace kestrilo::platform
