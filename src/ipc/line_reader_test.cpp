/*
 * Runs ReadLine and SkipLine over connected socket pairs and compares the bytes kept and the error
 * text. The tests write to one end first and then read from the other, so one thread is enough.
 */
#include "ipc/line_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

namespace kestrilo::ipc {
namespace {

// A connected pair: what the test writes to `peer` the reader reads from `conn`.
struct Pair {
  Conn conn;
  Conn peer;
};

Pair Connected() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  return {Conn(fds[0], "test"), Conn(fds[1], "")};
}

TEST(ReadLine, EndsAtTheLineFeedTheLimitOrThePeer) {
  const std::string long_line = std::string(5000, 'x') + "\n";  // more than one read
  struct Case {
    const char* name;
    std::string sent;
    bool close;  // the peer closes its side after sending
    int64_t limit;
    std::string line;
    std::string err;
  };
  // The 5001-byte line needs at least two passes through the 4096-byte buffer and just fits its
  // limit. With a limit of 0 or less the loop ends before it reads.
  const std::vector<Case> cases = {
      {"a line exactly at the limit", "abcdefg\n", false, 8, "abcdefg\n", ""},
      {"one byte over the limit", "abcdefgh\n", false, 8, "abcdefgh", "line too long"},
      {"an empty line", "\n", false, 8, "\n", ""},
      {"a NUL byte inside", std::string("a\0b\n", 4), false, 8, std::string("a\0b\n", 4), ""},
      {"several lines in one read", "ab\ncd\n", false, 8, "ab\n", ""},
      {"a line longer than the buffer", long_line, false, 5001, long_line, ""},
      {"the peer closes mid-line", "abc", true, 8, "abc", "end of stream"},
      {"the peer closes before a byte", "", true, 8, "", "end of stream"},
      {"no allowance at all", "ab\n", false, 0, "", "line too long"},
      {"a negative allowance", "ab\n", false, -1, "", "line too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = Connected();
    ASSERT_FALSE(p.peer.WriteAll(c.sent));
    // Bytes already sent stay readable after the close, so "abc" arrives before the end of stream.
    if (c.close) p.peer.Close();
    LineRead got = ReadLine(p.conn, c.limit);
    EXPECT_EQ(got.line, c.line);
    EXPECT_EQ(got.err.text(), c.err);
  }
}

TEST(ReadLine, APeerThatStallsMidLineEndsAtTheDeadline) {
  Pair p = Connected();
  ASSERT_FALSE(p.peer.WriteAll("abc"));
  p.conn.SetReadDeadline(DeadlineFromNow(std::chrono::milliseconds(50)));
  LineRead got = ReadLine(p.conn, 8);
  EXPECT_EQ(got.line, "abc");
  // "test" is the name Connected gives to this end.
  EXPECT_EQ(got.err.text(), "read test: i/o timeout");
}

TEST(SkipLine, TakesNoMoreThanTheLimit) {
  Pair p = Connected();
  ASSERT_FALSE(p.peer.WriteAll("abcdefgh\n"));
  EXPECT_EQ(SkipLine(p.conn, 4).text(), "line too long");
  // SkipLine asked for no more than 4 bytes, so "abcd" is gone and the other 5 are still in the
  // socket.
  EXPECT_EQ(ReadLine(p.conn, 8).line, "efgh\n");
}

}  // namespace
}  // namespace kestrilo::ipc
