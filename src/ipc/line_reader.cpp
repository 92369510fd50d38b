/*
 * Both public functions run one loop: it reads at most what is left of the allowance, looks for a
 * line feed and hands the bytes to a callback, which appends them for ReadLine and ignores them
 * for SkipLine.
 */
#include "ipc/line_reader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace kestrilo::ipc {

const Error ErrLineTooLong = Error::New("line too long");

namespace {

constexpr size_t kReadBufferBytes = 4096;

// Hands `take` what was read up to and including the first line feed.
template <typename Take>
Error readUpToLineFeed(Conn& conn, int64_t max_bytes, Take take) {
  char buf[kReadBufferBytes];
  int64_t remaining = max_bytes;
  for (;;) {
    if (remaining <= 0) return ErrLineTooLong;
    const size_t want = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(sizeof buf)));
    Conn::ReadResult r = conn.Read(buf, want);
    remaining -= static_cast<int64_t>(r.n);
    // This comes before the next look at the allowance, so with a limit of 8 "abcdefg\n" succeeds,
    // while "abcdefgh" ends with ErrLineTooLong.
    if (const void* lf = std::memchr(buf, '\n', r.n)) {
      take(std::string_view(buf, static_cast<const char*>(lf) - buf + 1));
      return {};
    }
    take(std::string_view(buf, r.n));
    if (r.err) return r.err;
  }
}

}  // namespace

LineRead ReadLine(Conn& conn, int64_t max_bytes) {
  LineRead read;
  read.err = readUpToLineFeed(conn, max_bytes, [&](std::string_view piece) { read.line.append(piece); });
  return read;
}

Error SkipLine(Conn& conn, int64_t max_bytes) {
  return readUpToLineFeed(conn, max_bytes, [](std::string_view) {});
}

}  // namespace kestrilo::ipc
