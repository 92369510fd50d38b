// What the two systems' files of process_watch.h share: the errors as both
// word them.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace kestrilo::platform {

// "process <pid> is gone", with the cause ErrProcessGone.
Error ProcessGoneError(int64_t pid);

// "watch process <pid>: <reason>" for the errno `code`: ESRCH with the cause
// ErrProcessGone, ENOSYS with ErrExitWatchUnsupported.
Error WatchError(int64_t pid, int code);

}  // namespace kestrilo::platform
