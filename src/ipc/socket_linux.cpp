/*
 * Gets non-blocking mode and close-on-exec from the creating call itself, so a program started
 * concurrently by another thread never inherits a fresh descriptor; MSG_NOSIGNAL goes with every
 * send.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ipc/socket_sys.h"

namespace kestrilo::ipc::sys {

int openStreamSocket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

int acceptStream(int listen_fd) { return accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }

ssize_t sendNoSignal(int fd, const void* data, size_t size) { return send(fd, data, size, MSG_NOSIGNAL); }

int openPipe(int fds[2]) { return pipe2(fds, O_CLOEXEC | O_NONBLOCK); }

}  // namespace kestrilo::ipc::sys
