/*
 * Exercises listening, dialing and connections against real sockets in temporary directories. The
 * listener cases check the lock, the modes on disk and the path limit; the dial cases use a
 * context that has already ended and one that runs out while connecting. The last case holds both
 * ends in one thread: the kernel queues the connection, so dialLocal returns before Accept is
 * called, and reads then meet a deadline, a wake, data and the peer's close.
 */
#include "ipc/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "base/files.h"
#include "testing/ipc_peers.h"
#include "testing/temp_dir.h"

namespace kestrilo::ipc {
namespace {

using test::TempDir;

TEST(ListenLocal, LocksBesideTheSocketAndReleasesOnClose) {
  TempDir dir;
  std::string endpoint = dir.Sub("a/b/launcher.sock");
  Result<LocalListener> first = listenLocal(endpoint);
  ASSERT_TRUE(first) << first.error().text();
  struct stat st;
  ASSERT_EQ(stat(lockPathFor(endpoint).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(dir.Sub("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  // Refused at the lock, before listenLocal reaches its unlink, so the first listener's socket
  // file stays in place.
  Result<LocalListener> second = listenLocal(endpoint);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrEndpointInUse));

  first->Close();
  EXPECT_NE(access(endpoint.c_str(), F_OK), 0);
  Result<LocalListener> third = listenLocal(endpoint);
  EXPECT_TRUE(third) << third.error().text();
}

TEST(ListenLocal, SocketIsPrivateWhateverTheUmask) {
  TempDir dir;
  // An existing launcher directory keeps its mode, so only the socket's own
  // mode keeps other users out.
  ASSERT_EQ(mkdir(dir.Sub("launcher").c_str(), 0755), 0);
  std::string endpoint = dir.Sub("launcher/launcher.sock");
  // With umask 0, bind leaves the file open to other users, so the 0600 below can come from the
  // chmod alone. The umask belongs to the whole process and is restored before an assertion can
  // leave the test.
  mode_t saved = umask(0);
  Result<LocalListener> l = listenLocal(endpoint);
  umask(saved);
  ASSERT_TRUE(l) << l.error().text();
  struct stat st;
  ASSERT_EQ(stat(endpoint.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(ListenLocal, TooLongAPathFailsTheBind) {
  TempDir dir;
  // 120 bytes exceed sun_path (108 on Linux, 104 on macOS) but still make a valid directory name,
  // so the directory and the lock succeed and MakeAddress is what fails.
  std::string endpoint = dir.Sub(std::string(120, 'x') + "/launcher.sock");
  Result<LocalListener> l = listenLocal(endpoint);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(), "bind " + endpoint + ": file name too long");
}

TEST(DialLocal, EndedContextFailsAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Result<Conn> c = dialLocal(ctx, "/nonexistent/launcher.sock");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "dial /nonexistent/launcher.sock: context canceled");
}

TEST(DialLocal, GivesUpAtTheDeadlineWhileTheBacklogIsFull) {
  TempDir dir;
  std::string endpoint = dir.Sub("launcher.sock");
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, endpoint.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  // Connections nobody accepts, until the backlog turns new ones away.
  std::vector<int> queued;
  bool full = false;
  for (int i = 0; i < 64 && !full; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EAGAIN) full = true;
    queued.push_back(fd);
  }
  if (full) {
    // The pauses in dialLocal run 1, 2, 4, 8, 16, 32, 50 ms, about 113 ms in sum. The next 50 ms
    // would pass the 150 ms limit, so that wait is cut to the deadline and ends the dial.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(150));
    Result<Conn> c = dialLocal(ctx, endpoint);
    cancel();
    ASSERT_FALSE(c);
    EXPECT_TRUE(Is(c.error(), ErrDeadlineExceeded));
    EXPECT_EQ(c.error().text(), "dial " + endpoint + ": context deadline exceeded");
  }
  for (int fd : queued) close(fd);
  close(listener);
  if (!full) GTEST_SKIP() << "this system does not turn connections away when the backlog is full";
}

TEST(Conn, ReadDeadlineAndWake) {
  TempDir dir;
  std::string endpoint = dir.Sub("launcher.sock");
  Result<LocalListener> l = listenLocal(endpoint);
  ASSERT_TRUE(l);
  Result<Conn> c = dialLocal(Context::Background(), endpoint);
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_EQ(waitFd(l->fd(), POLLIN, SteadyClock::now() + std::chrono::seconds(10), -1), Readiness::kReady);
  Conn server(l->Accept(), "");
  ASSERT_TRUE(server.valid());

  char buf[16];
  c->SetReadDeadline(SteadyClock::now() + std::chrono::milliseconds(50));
  Conn::ReadResult r = c->Read(buf, sizeof buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(Is(r.err, ErrTimeout));
  EXPECT_EQ(r.err.text(), "read " + endpoint + ": i/o timeout");

  Result<std::unique_ptr<WakePipe>> wake = WakePipe::New();
  ASSERT_TRUE(wake);
  server.SetWakeFd((*wake)->fd());
  (*wake)->Wake();
  r = server.Read(buf, sizeof buf);
  EXPECT_TRUE(Is(r.err, ErrInterrupted));
  // Bytes that are there are still delivered after a wake.
  ASSERT_FALSE(c->WriteAll("hi"));
  // The wake pipe is still readable here. Read calls read before it polls, so the two bytes arrive
  // without the wake being looked at.
  r = server.Read(buf, sizeof buf);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(std::string(buf, r.n), "hi");

  c->Close();
  r = server.Read(buf, sizeof buf);
  // Compared directly, since Read returns ErrEndOfStream without the "read" prefix that timeouts
  // and interruptions get.
  EXPECT_EQ(r.err, ErrEndOfStream);
}

}  // namespace
}  // namespace kestrilo::ipc
