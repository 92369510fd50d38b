// Reading one line from a connection under a byte limit: the request line
// that the server reads and the answer line that a client reads.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "ipc/socket.h"

namespace kestrilo::ipc {

// "line too long": the byte limit was used up before a line feed came.
extern const Error ErrLineTooLong;

// What ReadLine took: the bytes up to and including the line feed, and why
// the line ended without one (empty when a line feed ended it).
struct LineRead {
  std::string line;
  Error err;
};

// Reads from `conn` through a 4096-byte buffer up to and including the first
// line feed, taking at most `max_bytes` bytes (none when it is 0 or less).
// Bytes after the line feed that came with the same read are dropped. Ends
// with ErrLineTooLong when `max_bytes` were taken without a line feed, else
// with the connection's read error (ErrEndOfStream when the peer closed its
// side, the deadline's or the wake descriptor's error), `line` holding what
// came before. Any byte may be in the line, NUL included.
LineRead ReadLine(Conn& conn, int64_t max_bytes);

// The same, keeping nothing: reads away the rest of a line that is not
// wanted. Returns what ReadLine's `err` would be.
Error SkipLine(Conn& conn, int64_t max_bytes);

}  // namespace kestrilo::ipc
