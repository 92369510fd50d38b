// What differs between the systems we build for, each behind one small
// function with a file per system (os_linux.cpp, os_darwin.cpp).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrilo::platform {

// The name of the system the launcher was built for: "darwin" on macOS,
// "linux" on Linux.
std::string_view RunningOS();

// The path of the running executable.
Result<std::string> ExecutablePath();

// Allocator settings, each for one kind of program; where the system's
// allocator has no such setting they do nothing.
//
// For a process that idles for hours with a few threads that rarely
// allocate: one allocation arena for all threads instead of one per thread,
// each of which keeps pages resident.
void ShareOneAllocatorArena();
// For a short-lived process that allocates and frees large blocks in a
// loop: freed memory is kept for reuse rather than handed back to the
// system and asked for again each time.
void KeepFreedMemoryForReuse();

}  // namespace kestrilo::platform
