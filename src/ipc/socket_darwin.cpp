#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "ipc/socket_sys.h"

namespace kestrilo::ipc::sys {

namespace {

// macOS has neither SOCK_CLOEXEC nor MSG_NOSIGNAL: the flags are set one by
// one, and SO_NOSIGPIPE stands in for the send flag.
int Prepare(int fd, bool socket) {
  if (fd < 0) return -1;
  int one = 1;
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 ||
      (socket && setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0)) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

int openStreamSocket() { return Prepare(socket(AF_UNIX, SOCK_STREAM, 0), true); }

int acceptStream(int listen_fd) { return Prepare(accept(listen_fd, nullptr, nullptr), true); }

ssize_t sendNoSignal(int fd, const void* data, size_t size) { return send(fd, data, size, 0); }

int openPipe(int fds[2]) {
  if (pipe(fds) != 0) return -1;
  if (Prepare(fds[0], false) < 0) {
    int e = errno;
    close(fds[1]);
    errno = e;
    return -1;
  }
  if (Prepare(fds[1], false) < 0) {
    int e = errno;
    close(fds[0]);
    errno = e;
    return -1;
  }
  return 0;
}

}  // namespace kestrilo::ipc::sys
