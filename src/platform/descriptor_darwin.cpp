#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/descriptor.h"

namespace kestrilo::platform {

namespace {

// macOS has neither pipe2, accept4, SOCK_CLOEXEC nor MSG_NOSIGNAL: the flags
// are set one by one after the call, and SO_NOSIGPIPE on the socket stands in
// for the send flag. Children are spawned with POSIX_SPAWN_CLOEXEC_DEFAULT, so
// none inherits a descriptor made between the call and its fcntl.
struct Properties {
  bool non_blocking = false;
  bool no_sigpipe = false;
};

// `fd` with the properties, or an invalid descriptor with errno set (`fd`
// closed) when one cannot be set.
UniqueFd prepare(UniqueFd fd, Properties p) {
  if (!fd.valid()) return fd;
  const int one = 1;
  if (SetCloseOnExec(fd.get()) != 0 || (p.non_blocking && SetNonBlocking(fd.get()) != 0) ||
      (p.no_sigpipe && setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0)) {
    return UniqueFd();  // errno survives the closing of `fd`
  }
  return fd;
}

}  // namespace

Pipe OpenPipe(Blocking blocking) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  const Properties props{.non_blocking = blocking == Blocking::kNonBlocking};
  p.read = prepare(std::move(p.read), props);
  if (!p.read.valid()) return {};
  p.write = prepare(std::move(p.write), props);
  if (!p.write.valid()) return {};
  return p;
}

SocketPair OpenSocketPair() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return {};
  SocketPair p{UniqueFd(sv[0]), UniqueFd(sv[1])};
  p.ours = prepare(std::move(p.ours), {.no_sigpipe = true});
  if (!p.ours.valid()) return {};
  p.theirs = prepare(std::move(p.theirs), {});
  if (!p.theirs.valid()) return {};
  return p;
}

UniqueFd OpenStreamSocket() {
  return prepare(UniqueFd(socket(AF_UNIX, SOCK_STREAM, 0)), {.non_blocking = true, .no_sigpipe = true});
}

UniqueFd AcceptStream(int listen_fd) {
  // Set here rather than taken on trust from the listener.
  return prepare(UniqueFd(accept(listen_fd, nullptr, nullptr)), {.non_blocking = true, .no_sigpipe = true});
}

ssize_t SendNoSignal(int fd, const void* data, size_t size) { return send(fd, data, size, 0); }

}  // namespace kestrilo::platform
