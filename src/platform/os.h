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

}  // namespace kestrilo::platform
