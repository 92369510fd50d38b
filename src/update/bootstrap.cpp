#include "update/bootstrap.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/files.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/time.h"
#include "manifest/manifest.h"
#include "platform/app_paths.h"
#include "platform/copy_file.h"
#include "platform/executable.h"
#include "update/pointer.h"

namespace kestrilo::update {

const Error ErrNotInsideAppBundle = Error::New("launcher is not inside a macOS app bundle");
const Error ErrBundleCopierRequired = Error::New("bundle copier is required");
const Error ErrSourceBundleMissing = Error::New("source app bundle is missing");
const Error ErrSourceLauncherMissing = Error::New("source launcher is missing");
const Error ErrCopiedExecutableMissing = Error::New("copied app executable is missing");

namespace {

// The app executable inside a version directory that holds a bundle.
std::string bundleExecutable(const std::string& version_dir) {
  return platform::ExecutableInVersionDir(version_dir, "darwin");
}

// 0 or digits without a leading zero, up to the end or a dot.
bool takeNumber(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0 || (n > 1 && s[0] == '0')) return false;
  s.remove_prefix(n);
  return true;
}

Error removeAll(const std::string& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  if (ec) return Error::FromErrno("remove", p, ec.value());
  return {};
}

// Whether `p` exists: an error for any lookup failure other than a missing name.
Result<bool> exists(const std::string& p) {
  struct stat st;
  if (stat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(Error::FromErrno("stat", p, errno));
}

// Copies the bundle into the staging sibling of `version_dir` and renames it
// into place, so that the version directory appears complete or not at all.
Error installBundle(const std::string& source_bundle, const std::string& version_dir, const platform::AppPaths& paths,
                    const platform::BundleCopier& copier) {
  const std::string staging = version_dir + kBootstrapStagingSuffix;
  if (Error err = removeAll(staging)) return err;
  if (Error err = files::MakeDirs(staging, 0755)) return err;
  if (Error err = copier(source_bundle, platform::AppBundlePath(staging))) {
    removeAll(staging);
    return err;
  }
  Result<bool> copied = exists(bundleExecutable(staging));
  if (!copied || !*copied) {
    removeAll(staging);
    return ErrCopiedExecutableMissing;
  }
  if (Error err = files::MakeDirs(paths.VersionsDir, 0755)) return err;
  if (rename(staging.c_str(), version_dir.c_str()) != 0) {
    return Error::FromErrno("rename", staging + " " + version_dir, errno);
  }
  // The copier flushed the tree; the new name must be durable as well before
  // the pointer can name the version.
  return files::SyncDir(paths.VersionsDir);
}

// A missing pointer file means a first install, even when a backup is left:
// the bundle that is being installed is then the one version there is.
Error recordVersion(const std::string& pointer_path, const std::string& version) {
  return UpdateCurrentPointer(
      pointer_path, [&](const Result<CurrentPointer>& current) -> Result<std::optional<CurrentPointer>> {
        Result<bool> present = exists(pointer_path);
        if (!present) return Fail(present.error());
        if (!*present) {
          CurrentPointer first;
          first.CurrentVersion = version;
          first.CurrentAppPath = platform::VersionDir("", version);
          first.Channel = "stable";
          first.UpdatedAt = Time::Now();
          first.LastKnownGoodVersion = version;
          return first;
        }
        if (!current) return Fail(current.error());
        if (!manifest::IsUpdateAvailable(version, current->CurrentVersion)) return std::nullopt;
        if (!current->PendingVersion.empty() && !manifest::IsUpdateAvailable(version, current->PendingVersion)) {
          return std::nullopt;
        }
        CurrentPointer next = *current;
        next.PendingVersion = version;
        next.UpdatedAt = Time::Now();
        return next;
      });
}

}  // namespace

bool IsReleaseVersion(std::string_view version) {
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (version.empty() || version[0] != '.') return false;
      version.remove_prefix(1);
    }
    if (!takeNumber(version)) return false;
  }
  return version.empty();
}

Result<std::string> BootstrapInstalledLayout(const std::string& source_bundle, const std::string& source_launcher,
                                             const std::string& version, const platform::AppPaths& paths,
                                             const platform::BundleCopier& copier) {
  if (!IsReleaseVersion(version)) return Fail(Error::New("invalid release version " + Quote(version)));
  if (!copier) return Fail(ErrBundleCopierRequired);
  struct stat st;
  if (stat(source_bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(ErrSourceBundleMissing);
  if (stat(source_launcher.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return Fail(ErrSourceLauncherMissing);

  const std::string version_dir = path::Join({paths.VersionsDir, version});
  Result<bool> installed = exists(bundleExecutable(version_dir));
  if (!installed) return Fail(installed.error());
  if (!*installed) {
    if (Error err = installBundle(source_bundle, version_dir, paths, copier)) return Fail(err);
  }

  // Refreshed on every run: the running launcher is the one that came with
  // this bundle, whatever the pointer says.
  const std::string launcher = platform::StableLauncherPath(paths);
  if (Error err = platform::SyncStableLauncher(source_launcher, launcher)) return Fail(err);

  // Last, so that the pointer never names a version that is not complete on disk.
  if (Error err = recordVersion(paths.CurrentPointerPath, version)) return Fail(err);
  return launcher;
}

Result<std::string> BootstrapCurrentMacApp(const std::string& version) {
  return BootstrapCurrentMacApp(version, platform::LayoutEnvironment::Process(), platform::SystemBundleCopier());
}

Result<std::string> BootstrapCurrentMacApp(const std::string& version, const platform::LayoutEnvironment& env,
                                           const platform::BundleCopier& copier) {
  Result<std::string> self = env.executable_path();
  if (!self) return Fail(self.error());
  // X.app/Contents/Resources/launcher/kestrilo-launcher
  std::string bundle = *self;
  for (int i = 0; i < 4; ++i) bundle = path::Dir(bundle);
  if (!path::Base(bundle).ends_with(".app")) return Fail(ErrNotInsideAppBundle);
  Result<platform::AppPaths> paths = platform::BootstrapAppPaths(env);
  if (!paths) return Fail(paths.error());
  return BootstrapInstalledLayout(bundle, *self, version, *paths, copier);
}

}  // namespace kestrilo::update
