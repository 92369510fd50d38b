#include "platform/executable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/path.h"
#include "platform/app_paths.h"
#include "platform/descriptor.h"
#include "platform/os.h"
#include "platform/tree_link.h"

namespace kestrilo::platform {

const Error ErrAppExecutableMissing = Error::New("app executable is missing");
const Error ErrAppExecutableEscapesRoot = Error::New("app executable escapes app root");
const Error ErrAppRootRequired = Error::New("app root is required");
const Error ErrCurrentAppPathRequired = Error::New("current app path is required");
const Error ErrAppVersionNotOwnDirectory = Error::New("app version is not a directory of its own");

namespace {

// Unlike path::Abs, a working directory that cannot be found is an error
// here: a relative path left relative could not be compared with the root.
Result<std::string> absolute(std::string_view p) {
  if (path::IsAbs(p)) return path::Clean(p);
  std::vector<char> cwd(4096);
  for (;;) {
    if (getcwd(cwd.data(), cwd.size()) != nullptr) break;
    if (errno != ERANGE) return Fail(Error::FromErrno("getcwd", "", errno));
    cwd.resize(cwd.size() * 2);
  }
  return path::Join({cwd.data(), p});
}

// A text holding a NUL byte cannot reach the system whole: a file-information
// call would see only what comes before the NUL, which may lie outside the
// root that the whole text was checked against. Refused as the system refuses
// other malformed paths.
Error refuseNul(std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return {};
  return Error::FromErrno("stat", text, EINVAL);
}

// What lies below the root: "" for the root itself, else the clean relative
// path; ErrAppExecutableEscapesRoot for anything else.
Result<std::string> belowRoot(std::string_view app_root, std::string_view path) {
  if (app_root.empty() || path.empty()) return Fail(ErrAppExecutableEscapesRoot);
  if (Error err = refuseNul(app_root)) return Fail(err);
  if (Error err = refuseNul(path)) return Fail(err);
  Result<std::string> root = absolute(app_root);
  if (!root) return Fail(root.error());
  Result<std::string> target = absolute(path);
  if (!target) return Fail(target.error());
  if (*target == *root) return std::string();
  // Both are absolute and clean, so the path lies inside exactly when the root
  // is a prefix ending at a separator; the rest is then the relative path.
  std::string rest;
  if (*root == "/") {
    rest = target->substr(1);
  } else if (target->size() > root->size() && target->compare(0, root->size(), *root) == 0 &&
             (*target)[root->size()] == '/') {
    rest = target->substr(root->size() + 1);
  } else {
    return Fail(ErrAppExecutableEscapesRoot);
  }
  // A relative path starting with ".." means outside. A first element such as
  // "..cache" is refused by the same test; nothing the launcher installs has
  // such a name.
  if (rest.starts_with("..")) return Fail(ErrAppExecutableEscapesRoot);
  return rest;
}

Error notOwnDirectory(const std::string& p, std::string_view what) {
  return Error::Wrap(ErrAppVersionNotOwnDirectory.text() + ": " + p + " " + std::string(what),
                     ErrAppVersionNotOwnDirectory);
}

// A name that is not there (or lies below a file) is a missing executable,
// as it is for the candidates; anything else is the system's own error.
Error missingOr(std::string_view op, const std::string& p, int code) {
  if (code == ENOENT || code == ENOTDIR) return ErrAppExecutableMissing;
  return Error::FromErrno(op, p, code);
}

// The version directory, opened from the app root one name at a time without
// following a link: a version, or the versions directory, that is a link
// would have us start whatever it leads to, inside the layout or not.
// `names_file` when it is a regular file that the pointer's app path names
// (the executable itself); the descriptor is then that of its directory.
struct OpenedVersion {
  UniqueFd dir;
  bool namesFile = false;
};

Result<OpenedVersion> openVersionDir(std::string_view app_root, const std::string& rest, bool may_name_file) {
  std::string at(app_root);
  // The root itself is the one the launcher was given, links and all.
  UniqueFd cur(open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!cur.valid()) return Fail(missingOr("open", at, errno));
  const std::vector<std::string_view> names = path::Names(rest);
  for (size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    const std::string name(names[i]);
    at = path::Join({at, name});
    struct stat st;
    if (fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(missingOr("stat", at, errno));
    if (S_ISLNK(st.st_mode)) return Fail(notOwnDirectory(at, "is a symbolic link"));
    if (!S_ISDIR(st.st_mode)) {
      if (!last) return Fail(ErrAppExecutableMissing);
      if (may_name_file && S_ISREG(st.st_mode)) return OpenedVersion{std::move(cur), true};
      return Fail(notOwnDirectory(at, "is not a directory"));
    }
    // Told apart above; what the open says of an entry replaced meanwhile
    // differs between systems.
    UniqueFd next(openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!next.valid()) {
      const int e = errno;
      if (e == ELOOP || e == EMLINK) return Fail(notOwnDirectory(at, "is a symbolic link"));
      if (e == ENOTDIR) return Fail(notOwnDirectory(at, "is not a directory"));
      return Fail(missingOr("open", at, e));
    }
    cur = std::move(next);
  }
  return OpenedVersion{std::move(cur), false};
}

}  // namespace

std::string ExecutableInVersionDir(std::string_view version_dir, std::string_view os) {
  if (os.empty()) os = RunningOS();
  if (os == "darwin") return path::Join({AppBundlePath(version_dir), "Contents", "MacOS", "Kestrilo"});
  if (os == "windows") return path::Join({version_dir, "Kestrilo.exe"});
  return path::Join({version_dir, "Kestrilo"});
}

Result<std::string> ResolveExecutable(std::string_view app_root, std::string_view os, std::string_view current_app_path,
                                      std::string_view current_version) {
  if (app_root.empty()) return Fail(ErrAppRootRequired);
  // Before the join, which cleans the text and could drop the part holding the NUL.
  for (std::string_view text : {app_root, current_app_path, current_version}) {
    if (Error err = refuseNul(text)) return Fail(err);
  }
  std::string dir;
  if (!current_app_path.empty()) {
    dir = path::IsAbs(current_app_path) ? std::string(current_app_path) : path::Join({app_root, current_app_path});
  } else if (!current_version.empty()) {
    dir = VersionDir(app_root, current_version);
  } else {
    return Fail(ErrCurrentAppPathRequired);
  }
  // Refused before anything is looked at, so that a damaged or planted pointer
  // cannot make the launcher even probe paths outside its own tree.
  Result<std::string> rest = belowRoot(app_root, dir);
  if (!rest) return Fail(rest.error());
  Result<OpenedVersion> version = openVersionDir(app_root, *rest, !current_app_path.empty());
  if (!version) return Fail(version.error());
  // The first install stores the version directory; a pointer may also name
  // the executable file itself, which was just seen to be a regular file and
  // no link.
  if (version->namesFile) {
    if (!ValidateExecutable(app_root, dir)) return dir;
    return Fail(ErrAppExecutableMissing);
  }
  // The executable is followed through the links of the version's tree (an
  // app bundle may hold links between its own parts) only while they stay in
  // it: a relative link text that leads out of the version directory, and any
  // absolute one, is not followed to start a program. The rule is the one a
  // release's archive is unpacked by.
  const std::string exe = ExecutableInVersionDir(dir, os);
  Result<std::string> inside_name = belowRoot(dir, exe);
  if (!inside_name) return Fail(inside_name.error());
  Result<bool> inside = LinkStaysInside(version->dir.get(), {}, *inside_name);
  if (!inside) return Fail(inside.error());
  if (!*inside) {
    return Fail(Error::Wrap(
        ErrAppExecutableEscapesRoot.text() + ": " + exe + " leads out of its version directory through a symbolic link",
        ErrAppExecutableEscapesRoot));
  }
  // The version directory itself, a candidate when the app path names it,
  // is a directory; its "is a directory" error would hide the real problem:
  // the executable is missing.
  if (!ValidateExecutable(app_root, exe)) return exe;
  return Fail(ErrAppExecutableMissing);
}

Error ValidateExecutable(std::string_view app_root, std::string_view path) {
  if (Error err = ValidateInsideAppRoot(app_root, path)) return err;
  std::string p(path);
  struct stat st;
  if (stat(p.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) return ErrAppExecutableMissing;
    return Error::FromErrno("stat", p, e);
  }
  if (S_ISDIR(st.st_mode)) {
    return Error::Wrap(ErrAppExecutableMissing.text() + ": " + p + " is a directory", ErrAppExecutableMissing);
  }
  return {};
}

Error ValidateInsideAppRoot(std::string_view app_root, std::string_view path) {
  Result<std::string> rest = belowRoot(app_root, path);
  return rest ? Error() : rest.error();
}

}  // namespace kestrilo::platform
