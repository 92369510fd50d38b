/*
 * Checks descriptor ownership and the pipe and socket makers against the running kernel, by asking
 * fcntl about raw descriptor numbers and by passing single bytes through. Whether a write raises
 * SIGPIPE can only be seen from outside, so endOfChild runs it in a forked child and turns the way
 * that child ends into a text to compare. Checks that a number is closed must come before anything
 * else opens a descriptor, since the kernel hands out the lowest free number again.
 */
#include "platform/descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "testing/temp_dir.h"

namespace kestrilo::platform {
namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }
// On a closed descriptor fcntl gives -1, which has the flag's bit set and would read as true, so
// callers check valid() first; the same holds for isNonBlocking.
bool closesOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool isNonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

int openNull() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

// How a child that runs `op` with SIGPIPE's default action ends: "exit 0"
// when `op` returned true, "exit 1" when it returned false, or the signal
// that ended it.
std::string endOfChild(const std::function<bool()>& op) {
  const pid_t pid = fork();
  if (pid == 0) {
    // An ignored SIGPIPE is inherited over fork and would turn the expected death into a plain
    // EPIPE.
    signal(SIGPIPE, SIG_DFL);
    // _exit skips the exit handlers and the stdio buffers copied from the parent, so no output
    // appears twice.
    _exit(op() ? 0 : 1);
  }
  if (pid < 0) return "fork failed";
  int status = 0;
  // A signal handled in the parent can interrupt the wait, which then starts again; otherwise
  // status would still be 0 and read as "exit 0".
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

// SIGPIPE is 13 on Linux and macOS, which gives "signal 13".
const std::string kKilledBySigpipe = "signal " + std::to_string(SIGPIPE);

TEST(UniqueFdTest, OwnsOneDescriptorUntilItGoesOrIsGivenUp) {
  const int first = openNull();
  {
    UniqueFd a(first);
    UniqueFd b(std::move(a));
    // The move leaves -1 behind, so the end of the block closes the number once, through b.
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), first);
    EXPECT_TRUE(isOpen(first));
  }
  EXPECT_FALSE(isOpen(first));

  // A move onto a holder closes what it held.
  const int held = openNull();
  const int moved = openNull();
  UniqueFd target(held);
  UniqueFd source(moved);
  target = std::move(source);
  EXPECT_FALSE(isOpen(held));
  EXPECT_EQ(target.get(), moved);
  EXPECT_FALSE(source.valid());

  const int released = openNull();
  {
    UniqueFd r(released);
    EXPECT_EQ(r.Release(), released);
    EXPECT_FALSE(r.valid());
  }
  EXPECT_TRUE(isOpen(released));
  // Release left no owner, so the test closes the number itself.
  close(released);
}

TEST(UniqueFdTest, ResetKeepsErrnoAndCloseReportsItsOwnResult) {
  const int fd = openNull();
  UniqueFd r(fd);
  errno = ENOSPC;
  r.Reset();
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(isOpen(fd));
  EXPECT_FALSE(r.valid());

  UniqueFd c(openNull());
  // Kept because get() gives -1 once Close has run.
  const int raw = c.get();
  EXPECT_EQ(c.Close(), 0);
  EXPECT_FALSE(c.valid());
  EXPECT_FALSE(isOpen(raw));
  EXPECT_EQ(c.Close(), 0);  // nothing held
}

TEST(DescriptorTest, PipesCloseOnExecAndBlockAsAsked) {
  struct Case {
    Blocking blocking;
    bool non_blocking;
  };
  for (const Case& c : {Case{Blocking::kBlocking, false}, Case{Blocking::kNonBlocking, true}}) {
    SCOPED_TRACE(c.non_blocking ? "non-blocking" : "blocking");
    Pipe p = OpenPipe(c.blocking);
    ASSERT_TRUE(p.read.valid()) << std::strerror(errno);
    ASSERT_TRUE(p.write.valid());
    for (int fd : {p.read.get(), p.write.get()}) {
      EXPECT_TRUE(closesOnExec(fd));
      EXPECT_EQ(isNonBlocking(fd), c.non_blocking);
    }
    ASSERT_EQ(write(p.write.get(), "x", 1), 1);
    char got = 0;
    ASSERT_EQ(read(p.read.get(), &got, 1), 1);
    EXPECT_EQ(got, 'x');
    // The one byte is consumed and the write end is still open, so the pipe is empty but not at
    // its end: a non-blocking read gives EAGAIN, while a blocking one would hang here.
    if (c.non_blocking) {
      EXPECT_EQ(read(p.read.get(), &got, 1), -1);
      EXPECT_EQ(errno, EAGAIN);
    }
  }
}

TEST(DescriptorTest, SocketPairBlocksClosesOnExecAndLeavesSigpipeToTheChildsEnd) {
  SocketPair pair = OpenSocketPair();
  ASSERT_TRUE(pair.ours.valid()) << std::strerror(errno);
  ASSERT_TRUE(pair.theirs.valid());
  for (int fd : {pair.ours.get(), pair.theirs.get()}) {
    EXPECT_TRUE(closesOnExec(fd));
    EXPECT_FALSE(isNonBlocking(fd));
  }
  char got = 0;
  ASSERT_EQ(SendNoSignal(pair.ours.get(), "x", 1), 1);
  ASSERT_EQ(read(pair.theirs.get(), &got, 1), 1);
  EXPECT_EQ(got, 'x');
  ASSERT_EQ(write(pair.theirs.get(), "y", 1), 1);
  ASSERT_EQ(read(pair.ours.get(), &got, 1), 1);
  EXPECT_EQ(got, 'y');

  // Each end written to once its peer is closed.
  struct Case {
    const char* name;
    bool ours;
    std::string end;
  };
  for (const Case& c :
       {Case{"SendNoSignal on ours", true, "exit 0"}, Case{"write on theirs", false, kKilledBySigpipe}}) {
    SCOPED_TRACE(c.name);
    SocketPair p = OpenSocketPair();
    ASSERT_TRUE(p.ours.valid()) << std::strerror(errno);
    (c.ours ? p.theirs : p.ours).Reset();
    // The peer was closed before the fork; a copy inherited by the child would keep the connection
    // alive and let the write succeed.
    EXPECT_EQ(endOfChild([&] {
                if (c.ours) return SendNoSignal(p.ours.get(), "z", 1) == -1 && errno == EPIPE;
                // With the default action the signal ends the child inside write, so the
                // comparison is never reached; "exit 0" here would mean that SIGPIPE was
                // suppressed.
                return write(p.theirs.get(), "z", 1) == -1 && errno == EPIPE;
              }),
              c.end);
  }
}

TEST(DescriptorTest, StreamSocketsAreNonBlockingCloseOnExecAndRaiseNoSigpipe) {
  test::TempDir tmp("kestrilo-fd");
  ASSERT_FALSE(tmp.path().empty());
  const std::string path = tmp.Sub("s");
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // Strictly less, so that the zeroed array keeps a terminating NUL after the copied path.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.data(), path.size());

  UniqueFd listener = OpenStreamSocket();
  ASSERT_TRUE(listener.valid()) << std::strerror(errno);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(listen(listener.get(), 4), 0);

  // Nothing pending: no wait, EAGAIN.
  UniqueFd none = AcceptStream(listener.get());
  EXPECT_FALSE(none.valid());
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
  EXPECT_FALSE(AcceptStream(-1).valid());
  EXPECT_EQ(errno, EBADF);

  UniqueFd client = OpenStreamSocket();
  ASSERT_TRUE(client.valid());
  const int r = connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
  pollfd pending = {listener.get(), POLLIN, 0};
  // AcceptStream does not wait, so the connection must be pending first; the limit of 10000 ms
  // turns a lost one into a failure instead of a hang.
  ASSERT_EQ(poll(&pending, 1, 10000), 1);
  UniqueFd accepted = AcceptStream(listener.get());
  ASSERT_TRUE(accepted.valid()) << std::strerror(errno);
  for (int fd : {client.get(), accepted.get()}) {
    EXPECT_TRUE(closesOnExec(fd));
    EXPECT_TRUE(isNonBlocking(fd));
  }

  ASSERT_EQ(SendNoSignal(accepted.get(), "x", 1), 1);
  // The client is non-blocking too, so a read before the byte arrives would fail with EAGAIN.
  pollfd readable = {client.get(), POLLIN, 0};
  ASSERT_EQ(poll(&readable, 1, 10000), 1);
  char got = 0;
  ASSERT_EQ(read(client.get(), &got, 1), 1);
  EXPECT_EQ(got, 'x');

  accepted.Reset();
  EXPECT_EQ(endOfChild([&] { return SendNoSignal(client.get(), "z", 1) == -1 && errno == EPIPE; }), "exit 0");
}

}  // namespace
}  // namespace kestrilo::platform
