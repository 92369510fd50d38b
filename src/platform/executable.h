// Finding the app executable of the current version, and keeping every app
// path inside the app root. Nothing here writes; only file information is read.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrilo::platform {

// "app executable is missing". The directory error wraps it.
extern const Error ErrAppExecutableMissing;
// "app executable escapes app root".
extern const Error ErrAppExecutableEscapesRoot;
// "app root is required" and "current app path is required". The update
// service and the supervisor refuse an empty app root with the same error.
extern const Error ErrAppRootRequired;
extern const Error ErrCurrentAppPathRequired;
// "app version is not a directory of its own": the version directory, or a
// directory on the way to it below the app root, is a symbolic link or no
// directory. Its errors read "app version is not a directory of its own:
// <path> is a symbolic link" and "...: <path> is not a directory".
extern const Error ErrAppVersionNotOwnDirectory;

// The executable inside version directory `version_dir` for the system named
// `os` ("" for the one we run on): "darwin" Kestrilo.app/Contents/MacOS/Kestrilo,
// "windows" Kestrilo.exe, any other name Kestrilo. Names compare exactly.
std::string ExecutableInVersionDir(std::string_view version_dir, std::string_view os);

// The executable of the version that the pointer fields name. The version
// directory is `current_app_path` (absolute as is, else under `app_root`), or
// else app_root/versions/`current_version`. It must lie inside the app root,
// checked before any file is looked at, and be a directory of its own: every
// name below the app root down to it is opened without following a link (the
// app root itself is taken as given). When an app path is given it may
// instead name a regular file, no link: the executable itself. Otherwise the
// system's executable inside it is the one candidate; it is followed through
// links of the version's tree only while they stay inside that tree
// (relative link texts; an absolute one, or one that leads above the version
// directory, is not followed).
// Errors: ErrAppRootRequired (checked first), "stat <text>: invalid argument"
// when the root, the app path or the version holds a NUL byte (the system
// would see only the text before it), ErrCurrentAppPathRequired,
// ValidateInsideAppRoot's error for the directory, ErrAppExecutableMissing
// when the version directory is not there, or no candidate is usable (the
// candidates' own errors are dropped); the ErrAppVersionNotOwnDirectory
// errors above; "app executable escapes app root: <path> leads out of its
// version directory through a symbolic link" (wrapping
// ErrAppExecutableEscapesRoot); a system error that is not about a missing
// name ("open <path>: permission denied").
// The path returned is the candidate's as it was built, so the process that
// starts it looks the names up again: whatever replaces one of them in
// between is not seen here.
Result<std::string> ResolveExecutable(std::string_view app_root, std::string_view os, std::string_view current_app_path,
                                      std::string_view current_version);

// The same for a pointer record (update::CurrentPointer): only its
// CurrentAppPath and CurrentVersion are read. A template so that this layer
// does not depend on the update layer that owns the record.
template <typename Pointer>
  requires requires(const Pointer& p) {
    std::string_view(p.CurrentAppPath);
    std::string_view(p.CurrentVersion);
  }
Result<std::string> ResolveExecutable(std::string_view app_root, std::string_view os, const Pointer& pointer) {
  return ResolveExecutable(app_root, os, pointer.CurrentAppPath, pointer.CurrentVersion);
}

// Succeeds when `path` lies inside the app root and names something that is
// not a directory (links followed; nothing else is checked: no permission, no
// signature). Errors: ValidateInsideAppRoot's error; ErrAppExecutableMissing
// when the path does not exist; "app executable is missing: <path> is a
// directory" (wrapping ErrAppExecutableMissing) for a directory; any other
// file-information error unchanged.
Error ValidateExecutable(std::string_view app_root, std::string_view path);

// Succeeds when `path` is the app root or lies under it, lexically: both are
// made absolute against the working directory and cleaned; links are not
// resolved. ErrAppExecutableEscapesRoot when either is empty; "stat <text>:
// invalid argument" when either holds a NUL byte; ErrAppExecutableEscapesRoot
// when the path lies outside, and when its first element below the root begins
// with ".." (such as "..cache"). A failure to find the working directory is
// returned.
Error ValidateInsideAppRoot(std::string_view app_root, std::string_view path);

}  // namespace kestrilo::platform
