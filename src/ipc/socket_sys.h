// The few socket calls that differ between Linux and macOS, one file per
// system (socket_linux.cpp, socket_darwin.cpp). Each returns -1 with errno set
// on failure.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kestrilo::ipc::sys {

// A unix-domain stream socket: non-blocking, closed on exec, and never
// raising SIGPIPE on writes.
int openStreamSocket();
// Accepts a connection from a listening socket with the same properties.
int acceptStream(int listen_fd);
// Writes to a socket; a peer that is gone gives EPIPE, never SIGPIPE.
ssize_t sendNoSignal(int fd, const void* data, size_t size);
// A pipe whose two ends are closed on exec and non-blocking.
int openPipe(int fds[2]);

}  // namespace kestrilo::ipc::sys
