#include "ipc/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "base/file_names.h"
#include "base/files.h"
#include "base/path.h"

namespace kestrilo::ipc {

const Error ErrEndpointInUse = Error::New("ipc endpoint is in use by another launcher");
const Error ErrTimeout = Error::New("i/o timeout");
const Error ErrInterrupted = Error::New("connection interrupted");
const Error ErrEndOfStream = Error::New("end of stream");
const Error ErrUnreachable = Error::New("nobody listens at the endpoint");

namespace {

std::string OpName(const char* op, const std::string& name) {
  std::string text(op);
  if (!name.empty()) {
    text += ' ';
    text += name;
  }
  return text;
}

// The address of a socket path, or false when the path does not fit.
bool MakeAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // One byte stays for the terminating NUL, which macOS needs.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// A pipe that wakes when a context ends. The registration is dropped before
// the pipe closes, so the callback never writes to a closed descriptor.
struct ContextWake {
  std::unique_ptr<WakePipe> pipe;
  CancelRegistration registration;
  ~ContextWake() { registration.Reset(); }
};

}  // namespace

Readiness waitFd(int fd, short events, const std::optional<TimePoint>& deadline, int wake_fd) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      TimePoint now = SteadyClock::now();
      if (now >= *deadline) return Readiness::kTimeout;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
      timeout = static_cast<int>(std::min<int64_t>(ms, INT_MAX));
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (fd >= 0) fds[n++] = {fd, events, 0};
    int wake_index = -1;
    if (wake_fd >= 0) {
      wake_index = static_cast<int>(n);
      fds[n++] = {wake_fd, POLLIN, 0};
    }
    int r = poll(fds, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Readiness::kFailed;
    }
    // Readiness of the descriptor wins over the wake, so that a reply that
    // can be written still is.
    if (fd >= 0 && fds[0].revents != 0) return Readiness::kReady;
    if (wake_index >= 0 && fds[wake_index].revents != 0) return Readiness::kWoken;
  }
}

std::string lockPathFor(const std::string& endpoint) { return files::LockFileName(endpoint); }

// ---- WakePipe ----

Result<std::unique_ptr<WakePipe>> WakePipe::New() {
  platform::Pipe pipe = platform::OpenPipe(platform::Blocking::kNonBlocking);
  if (!pipe.read.valid()) return Fail(Error::FromErrno("pipe", "", errno));
  return std::unique_ptr<WakePipe>(new WakePipe(std::move(pipe)));
}

void WakePipe::Wake() {
  // Nothing ever reads the pipe, so one byte keeps it readable for good; a
  // full pipe (EAGAIN) is just as readable.
  char byte = 1;
  while (write(pipe_.write.get(), &byte, 1) < 0 && errno == EINTR) {
  }
}

// ---- Conn ----

Conn::Conn(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

Conn::Conn(Conn&& other) noexcept
    : fd_(std::move(other.fd_)),
      name_(std::move(other.name_)),
      read_deadline_(other.read_deadline_),
      write_deadline_(other.write_deadline_),
      wake_fd_(std::exchange(other.wake_fd_, -1)),
      keep_(std::move(other.keep_)) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::move(other.fd_);
    name_ = std::move(other.name_);
    read_deadline_ = other.read_deadline_;
    write_deadline_ = other.write_deadline_;
    wake_fd_ = std::exchange(other.wake_fd_, -1);
    keep_ = std::move(other.keep_);
  }
  return *this;
}

Conn::~Conn() { Close(); }

void Conn::Close() {
  fd_.Reset();
  wake_fd_ = -1;
  keep_.reset();
}

Error Conn::WaitFor(short events, const std::optional<TimePoint>& deadline, const char* op) {
  switch (waitFd(fd_.get(), events, deadline, wake_fd_)) {
    case Readiness::kReady:
      return {};
    case Readiness::kTimeout:
      return Error::WithPrefix(OpName(op, name_), ErrTimeout);
    case Readiness::kWoken:
      return Error::WithPrefix(OpName(op, name_), ErrInterrupted);
    case Readiness::kFailed:
      break;
  }
  return Error::FromErrno("poll", name_, errno);
}

Conn::ReadResult Conn::Read(char* buf, size_t cap) {
  if (!fd_.valid()) return {0, Error::FromErrno("read", name_, EBADF)};
  for (;;) {
    // Try first: the bytes are usually there already, and a wait costs a call.
    ssize_t n = read(fd_.get(), buf, cap);
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, ErrEndOfStream};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, Error::FromErrno("read", name_, errno)};
    if (Error err = WaitFor(POLLIN, read_deadline_, "read")) return {0, err};
  }
}

Error Conn::WriteAll(std::string_view data) {
  if (!fd_.valid()) return Error::FromErrno("write", name_, EBADF);
  while (!data.empty()) {
    ssize_t n = platform::SendNoSignal(fd_.get(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Error::FromErrno("write", name_, errno);
    if (Error err = WaitFor(POLLOUT, write_deadline_, "write")) return err;
  }
  return {};
}

// ---- LocalListener ----

LocalListener::LocalListener(LocalListener&& other) noexcept
    : fd_(std::move(other.fd_)), lock_(std::move(other.lock_)), path_(std::move(other.path_)) {}

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::move(other.fd_);
    lock_ = std::move(other.lock_);
    path_ = std::move(other.path_);
  }
  return *this;
}

LocalListener::~LocalListener() { Close(); }

int LocalListener::Accept() const { return platform::AcceptStream(fd_.get()).Release(); }

void LocalListener::Close() {
  if (fd_.valid()) {
    fd_.Reset();
    // Still under the lock: the file at the path is this listener's own.
    unlink(path_.c_str());
  }
  lock_ = files::LockFile();
}

Result<LocalListener> listenLocal(const std::string& endpoint) {
  if (Error err = files::MakeDirs(path::Dir(endpoint), 0700)) return Fail(err);

  // The lock decides who may serve the endpoint. Without it, two launchers
  // starting together could both remove and bind, and a starting launcher
  // would remove the socket of a live one. flock belongs to the open file, so
  // it also keeps two listeners of one process apart.
  LocalListener listener;
  std::string lock_path = lockPathFor(endpoint);
  Result<files::LockFile> lock = files::LockFile::Acquire(lock_path, files::LockFile::Wait::kNoWait);
  if (!lock) return Fail(Is(lock.error(), files::ErrLockHeld) ? ErrEndpointInUse : lock.error());
  listener.lock_ = std::move(*lock);

  sockaddr_un addr;
  if (!MakeAddress(endpoint, addr)) return Fail(Error::FromErrno("bind", endpoint, ENAMETOOLONG));
  // Whatever stands at the path was left by a launcher that has exited.
  unlink(endpoint.c_str());
  platform::UniqueFd fd = platform::OpenStreamSocket();
  if (!fd.valid()) return Fail(Error::FromErrno("socket", endpoint, errno));
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(Error::FromErrno("bind", endpoint, errno));
  }
  listener.fd_ = std::move(fd);
  listener.path_ = endpoint;
  // The socket file is made with the umask's mode, which may let other users
  // connect. It is narrowed before listening, so that no connection ever meets
  // the wider mode (fchmod on the socket before bind would not carry over to
  // the file everywhere).
  if (chmod(endpoint.c_str(), 0600) != 0) return Fail(Error::FromErrno("chmod", endpoint, errno));
  if (listen(listener.fd_.get(), SOMAXCONN) != 0) return Fail(Error::FromErrno("listen", endpoint, errno));
  return listener;
}

Result<Conn> dialLocal(const Context& ctx, const std::string& endpoint) {
  std::string op = "dial " + endpoint;
  auto unreachable = [](Error err) { return Fail(Error::Marked(std::move(err), ErrUnreachable)); };
  if (Error err = ctx.Err()) return unreachable(Error::WithPrefix(op, err));
  sockaddr_un addr;
  if (!MakeAddress(endpoint, addr)) return unreachable(Error::FromErrno("dial", endpoint, ENAMETOOLONG));

  auto wake = std::make_shared<ContextWake>();
  Result<std::unique_ptr<WakePipe>> pipe = WakePipe::New();
  if (!pipe) return Fail(pipe.error());
  wake->pipe = std::move(*pipe);
  WakePipe* raw = wake->pipe.get();
  wake->registration = ctx.OnCancel([raw] { raw->Wake(); });
  const std::optional<TimePoint> deadline = ctx.Deadline();
  auto ended = [&](Readiness why) {
    Error cause = why == Readiness::kTimeout ? ErrDeadlineExceeded : ctx.Err();
    return unreachable(Error::WithPrefix(op, cause ? cause : ErrCanceled));
  };

  // A full backlog makes a non-blocking connect fail with EAGAIN instead of
  // waiting; it is retried after a pause that grows up to 50 ms.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    platform::UniqueFd sock = platform::OpenStreamSocket();
    if (!sock.valid()) return Fail(Error::FromErrno("socket", endpoint, errno));
    const int fd = sock.get();
    Conn conn(sock.Release(), endpoint);
    int r;
    do {
      r = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (r != 0 && errno == EINTR);
    int e = r == 0 ? 0 : errno;
    if (e == EINPROGRESS) {
      Readiness w = waitFd(fd, POLLOUT, deadline, raw->fd());
      if (w == Readiness::kTimeout || w == Readiness::kWoken) return ended(w);
      if (w == Readiness::kFailed) return Fail(Error::FromErrno("poll", endpoint, errno));
      socklen_t len = sizeof e;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
    }
    if (e == 0) {
      conn.SetWakeFd(raw->fd());
      conn.KeepAlive(wake);
      return conn;
    }
    if (e != EAGAIN && e != EWOULDBLOCK) return unreachable(Error::FromErrno("dial", endpoint, e));
    std::optional<TimePoint> until = DeadlineFromNow(pause);
    bool by_deadline = deadline && *deadline <= *until;
    if (by_deadline) until = deadline;
    Readiness w = waitFd(-1, 0, until, raw->fd());
    if (w == Readiness::kWoken || (w == Readiness::kTimeout && by_deadline)) return ended(w);
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace kestrilo::ipc
