/*
 * Implements the macOS side of os.h, where the allocator settings do nothing.
 */
#include <mach-o/dyld.h>

#include <cerrno>
#include <cstdint>

#include "platform/os.h"

namespace kestrilo::platform {

std::string_view RunningOS() { return "darwin"; }

Result<std::string> ExecutablePath() {
  uint32_t size = 0;
  // With no room given, the call fails but stores the size needed, terminating NUL included.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return Fail(Error::New("executable path unavailable"));
  buf.resize(buf.find('\0'));
  return buf;
}

void ShareOneAllocatorArena() {}

void KeepFreedMemoryForReuse() {}

}  // namespace kestrilo::platform
