#include "platform/executable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/path.h"
#include "platform/app_paths.h"
#include "platform/os.h"

namespace kestrilo::platform {

const Error ErrAppExecutableMissing = Error::New("app executable is missing");
const Error ErrAppExecutableEscapesRoot = Error::New("app executable escapes app root");
const Error ErrAppRootRequired = Error::New("app root is required");
const Error ErrCurrentAppPathRequired = Error::New("current app path is required");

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
  if (Error err = ValidateInsideAppRoot(app_root, dir)) return Fail(err);

  std::vector<std::string> candidates;
  // The first install stores the version directory; a pointer may also name
  // the executable file itself.
  if (!current_app_path.empty()) candidates.push_back(dir);
  candidates.push_back(ExecutableInVersionDir(dir, os));
  for (const std::string& candidate : candidates) {
    if (!ValidateExecutable(app_root, candidate)) return candidate;
  }
  // The version directory itself is a candidate, so its "is a directory" error
  // would hide the real problem: the executable is missing.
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
  if (app_root.empty() || path.empty()) return ErrAppExecutableEscapesRoot;
  if (Error err = refuseNul(app_root)) return err;
  if (Error err = refuseNul(path)) return err;
  Result<std::string> root = absolute(app_root);
  if (!root) return root.error();
  Result<std::string> target = absolute(path);
  if (!target) return target.error();
  if (*target == *root) return {};
  // Both are absolute and clean, so the path lies inside exactly when the root
  // is a prefix ending at a separator; the rest is then the relative path.
  std::string_view rest;
  if (*root == "/") {
    rest = std::string_view(*target).substr(1);
  } else if (target->size() > root->size() && target->compare(0, root->size(), *root) == 0 &&
             (*target)[root->size()] == '/') {
    rest = std::string_view(*target).substr(root->size() + 1);
  } else {
    return ErrAppExecutableEscapesRoot;
  }
  // A relative path starting with ".." means outside. A first element such as
  // "..cache" is refused by the same test; nothing the launcher installs has
  // such a name.
  if (rest.starts_with("..")) return ErrAppExecutableEscapesRoot;
  return {};
}

}  // namespace kestrilo::platform
