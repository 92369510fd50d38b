#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/descriptor.h"

namespace kestrilo::platform {

// Linux sets every property in the call that makes the descriptor, so no
// other thread's exec can inherit one in between.

Pipe OpenPipe(Blocking blocking) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | (blocking == Blocking::kNonBlocking ? O_NONBLOCK : 0)) != 0) return {};
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

SocketPair OpenSocketPair() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
  return {UniqueFd(sv[0]), UniqueFd(sv[1])};
}

UniqueFd OpenStreamSocket() { return UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)); }

UniqueFd AcceptStream(int listen_fd) {
  return UniqueFd(accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
}

ssize_t SendNoSignal(int fd, const void* data, size_t size) { return send(fd, data, size, MSG_NOSIGNAL); }

}  // namespace kestrilo::platform
