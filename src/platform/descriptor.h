// File descriptors: the one owning type, and the few calls that make
// descriptors or write to sockets where Linux and macOS differ (Linux sets
// close-on-exec and non-blocking as a call's flags and has MSG_NOSIGNAL; macOS
// has fcntl and SO_NOSIGPIPE). One file per system: descriptor_linux.cpp,
// descriptor_darwin.cpp.
//
// The calls stand in for system calls and fail as they do: an invalid
// descriptor (every one, for a pair) or -1, with errno set, so that each
// caller words its error as for any other call.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <utility>

namespace kestrilo::platform {

// Owns one descriptor (or none: -1) and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }

  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds `fd`. errno is left as it
  // was, so that a failure's errno survives the closing of what it leaves.
  void Reset(int fd = -1);
  // Closes now and returns close's own result (0, or -1 with errno set): a
  // late write error shows there. 0 when nothing is held.
  int Close();

 private:
  int fd_ = -1;
};

enum class Blocking { kBlocking, kNonBlocking };

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe whose ends are closed on exec, and non-blocking with kNonBlocking.
Pipe OpenPipe(Blocking blocking);

// A connected pair of unix-domain stream sockets, both ends closed on exec
// and blocking. `ours` stays in this process: SendNoSignal on it never raises
// SIGPIPE. `theirs` is for a child's standard streams and keeps the system's
// default, so that a child whose parent is gone gets SIGPIPE at its next
// write.
struct SocketPair {
  UniqueFd ours;
  UniqueFd theirs;
};
SocketPair OpenSocketPair();

// A unix-domain stream socket: non-blocking, closed on exec, and ready for
// SendNoSignal.
UniqueFd OpenStreamSocket();
// Accepts a connection from the listening `listen_fd` without waiting; the
// connection has the same properties as OpenStreamSocket's.
UniqueFd AcceptStream(int listen_fd);

// send() on a socket made by the calls above: a peer that is gone gives
// EPIPE, never SIGPIPE.
ssize_t SendNoSignal(int fd, const void* data, size_t size);

// fcntl's flags, one at a time; 0, or -1 with errno set.
int SetCloseOnExec(int fd);
int SetNonBlocking(int fd);

}  // namespace kestrilo::platform
