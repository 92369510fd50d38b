/*
 * Implements the Linux side of os.h through /proc and glibc's mallopt.
 */
#include <malloc.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os.h"

namespace kestrilo::platform {

std::string_view RunningOS() { return "linux"; }

Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(Error::FromErrno("readlink", "/proc/self/exe", errno));
  // readlink adds no terminating NUL; its count is the length.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

void ShareOneAllocatorArena() { mallopt(M_ARENA_MAX, 1); }

void KeepFreedMemoryForReuse() {
  // Blocks under 4 MiB come from the heap, not their own mapping.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace kestrilo::platform
