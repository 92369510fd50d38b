/*
 * Defines the causes and builds the errors that process watching returns, so callers can test for
 * a cause instead of comparing text.
 */
#include "platform/process_watch.h"

#include <cerrno>
#include <string>

#include "platform/process_watch_internal.h"

namespace kestrilo::platform {

const Error ErrProcessGone = Error::New("process is gone");
const Error ErrExitWatchUnsupported = Error::New("no process descriptor on this system");

Error ProcessGoneError(int64_t pid) {
  return Error::Wrap("process " + std::to_string(pid) + " is gone", ErrProcessGone);
}

Error WatchError(int64_t pid, int code) {
  Error err = Error::FromErrno("watch process", std::to_string(pid), code);
  // Marking adds the cause and keeps the errno wording: ESRCH still reads "no such process".
  if (code == ESRCH) return Error::Marked(err, ErrProcessGone);
  if (code == ENOSYS) return Error::Marked(err, ErrExitWatchUnsupported);
  return err;
}

}  // namespace kestrilo::platform
