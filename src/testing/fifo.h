// A named pipe for tests of processes: read by the test, written by a
// grandchild of the process under test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/time.h"

namespace kestrilo::test {

inline constexpr auto kFifoDeadline = std::chrono::seconds(20);

// A named pipe read by the test and written by a grandchild of the process
// under test: end of file shows that every writer has exited.
class Fifo {
 public:
  explicit Fifo(std::string path) : path_(std::move(path)) {
    if (mkfifo(path_.c_str(), 0600) == 0) fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~Fifo() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // True once `text` has arrived; false when the deadline passed first.
  bool WaitForText(const std::string& text) {
    TimePoint deadline = SteadyClock::now() + kFifoDeadline;
    while (data_.find(text) == std::string::npos) {
      if (SteadyClock::now() > deadline) return false;
      // End of file before any writer came: look again shortly.
      if (readSome() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // True once every writer has closed the pipe; false on the deadline.
  bool WaitForEof() {
    TimePoint deadline = SteadyClock::now() + kFifoDeadline;
    while (SteadyClock::now() < deadline) {
      if (readSome() == 0) return true;
    }
    return false;
  }
  // True while some writer still holds the pipe open (no end of file now).
  bool HasWriter() {
    ssize_t n;
    while ((n = readSome()) > 0) {
    }
    return n < 0;
  }

 private:
  // Waits briefly for data; returns the bytes read, 0 at end of file, -1 when
  // nothing is there yet.
  ssize_t readSome() {
    pollfd p{fd_, POLLIN, 0};
    poll(&p, 1, 20);
    char buf[256];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n > 0) data_.append(buf, static_cast<size_t>(n));
    return n;
  }
  std::string path_;
  int fd_ = -1;
  std::string data_;
};

// The body of an app script that starts a grandchild holding the FIFO named
// by KESTRILO_TEST_FIFO open, then waits; with `ignore_term` it ignores
// SIGTERM.
inline std::string GroupScriptBody(bool ignore_term) {
  return std::string(ignore_term ? "trap '' TERM\n" : "") +
         "/bin/sh -c 'echo started; exec sleep 60' >\"$KESTRILO_TEST_FIFO\" &\n"
         "wait";
}

}  // namespace kestrilo::test
