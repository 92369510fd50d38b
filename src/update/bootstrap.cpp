#include "update/bootstrap.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "base/crash_point.h"
#include "base/files.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/time.h"
#include "manifest/manifest.h"
#include "platform/app_paths.h"
#include "platform/copy_file.h"
#include "platform/executable.h"
#include "update/pointer.h"
#include "update/service.h"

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

// Whether `p` exists: an error for any lookup failure other than a missing name.
Result<bool> exists(const std::string& p) {
  struct stat st;
  if (stat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(Error::FromErrno("stat", p, errno));
}

// Copies the bundle into the staging sibling of the version directory and
// renames it into place, so that the version directory appears complete or
// not at all. The caller holds the layout lock.
Error installBundle(const std::string& source_bundle, const std::string& version, const platform::AppPaths& paths,
                    const platform::BundleCopier& copier) {
  const std::string version_dir = platform::VersionDir(paths.AppRoot, version);
  const std::string staging = platform::BootstrapStagingDir(paths.AppRoot, version);
  if (Error err = files::RemoveTree(staging)) return err;
  if (Error err = files::MakeDirs(staging, 0755)) return err;
  if (Error err = copier(source_bundle, platform::AppBundlePath(staging))) {
    (void)files::RemoveTree(staging);
    return err;
  }
  Result<bool> copied = exists(bundleExecutable(staging));
  if (!copied || !*copied) {
    (void)files::RemoveTree(staging);
    return ErrCopiedExecutableMissing;
  }
  // The copier flushed the bundle's tree, which holds everything but the
  // bundle's own name: that lives in the staging directory, which is flushed
  // before it gets its final name.
  if (Error err = files::SyncDir(staging)) {
    (void)files::RemoveTree(staging);
    return err;
  }
  if (Error err = files::MakeDirs(paths.VersionsDir, 0755)) return err;
  if (rename(staging.c_str(), version_dir.c_str()) != 0) {
    return Error::FromErrno("rename", staging + " " + version_dir, errno);
  }
  files::RecordStep("rename", staging, version_dir);
  // The new name must be durable as well before the pointer can name the
  // version.
  return files::SyncDir(paths.VersionsDir);
}

// What the bootstrap does with the pointer as it finds it: the record to
// write, if any, and whether its launcher becomes the stable one. The stable
// launcher follows the newest version the pointer records: a bundle that is
// (or becomes) that version brings it, an older bundle must not replace it
// (with signed releases on, an old launcher would accept unsigned ones).
struct PointerStep {
  std::optional<CurrentPointer> write;
  bool refresh_launcher = false;
};

// A missing pointer file means a first install, even when a backup is left:
// the bundle that is being installed is then the one version there is.
Result<PointerStep> decide(const std::string& pointer_path, const Result<CurrentPointer>& current,
                           const std::string& version) {
  Result<bool> present = exists(pointer_path);
  if (!present) return Fail(present.error());
  if (!*present) {
    CurrentPointer first;
    first.CurrentVersion = version;
    first.CurrentAppPath = platform::VersionDir("", version);
    first.Channel = kChannelDefault;
    first.UpdatedAt = Time::Now();
    first.LastKnownGoodVersion = version;
    return PointerStep{first, true};
  }
  if (!current) return Fail(current.error());
  if (!current->PendingVersion.empty()) {
    if (manifest::IsUpdateAvailable(version, current->PendingVersion) &&
        manifest::IsUpdateAvailable(version, current->CurrentVersion)) {
      CurrentPointer next = *current;
      next.PendingVersion = version;
      next.UpdatedAt = Time::Now();
      return PointerStep{next, true};
    }
    return PointerStep{std::nullopt, current->PendingVersion == version};
  }
  if (manifest::IsUpdateAvailable(version, current->CurrentVersion)) {
    CurrentPointer next = *current;
    next.PendingVersion = version;
    next.UpdatedAt = Time::Now();
    return PointerStep{next, true};
  }
  return PointerStep{std::nullopt, current->CurrentVersion == version};
}

}  // namespace

bool IsReleaseVersion(std::string_view version) {
  if (!platform::IsVersionName(version)) return false;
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
  // Checked here as well as by the copy itself, so that a bundle without its
  // worker installs nothing: its version could never be applied.
  if (Error err = platform::CheckUpdateWorkerBeside(source_launcher)) return Fail(err);

  // The install tree is ours from before the staging directory is made
  // until the pointer names the version: prune and the start-time clean-up
  // would otherwise take the staging directory, or the new version before it
  // is named.
  Result<LayoutLock> layout = LayoutLock::Acquire(paths.CurrentPointerPath);
  if (!layout) return Fail(layout.error());
  Result<bool> installed = exists(bundleExecutable(platform::VersionDir(paths.AppRoot, version)));
  if (!installed) return Fail(installed.error());
  if (!*installed) {
    if (Error err = installBundle(source_bundle, version, paths, copier)) return Fail(err);
  }

  // Decided on the pointer as it is under the lock, and acted on in the same
  // hold. The launcher and its worker go before the pointer, so that the
  // pointer never names a version whose launcher is not in place; the
  // pointer is last, so that it never names a version that is not complete
  // on disk.
  const std::string launcher = platform::StableLauncherPath(paths);
  Error err = UpdateCurrentPointer(*layout,
                                   [&](const Result<CurrentPointer>& current) -> Result<std::optional<CurrentPointer>> {
                                     Result<PointerStep> step = decide(paths.CurrentPointerPath, current, version);
                                     if (!step) return Fail(step.error());
                                     if (step->refresh_launcher) {
                                       if (Error copy_err = platform::SyncStableLauncher(source_launcher, launcher))
                                         return Fail(copy_err);
                                     }
                                     return step->write;
                                   });
  if (err) return Fail(err);
  return launcher;
}

Result<std::string> BootstrapCurrentMacApp(const std::string& version) {
  return BootstrapCurrentMacApp(version, platform::LayoutEnvironment::Process(), platform::SystemBundleCopier());
}

Result<std::string> BootstrapCurrentMacApp(const std::string& version, const platform::LayoutEnvironment& env,
                                           const platform::BundleCopier& copier) {
  Result<std::string> self = env.executable_path();
  if (!self) return Fail(self.error());
  std::optional<std::string> bundle = platform::BundleOfBundledLauncher(*self);
  if (!bundle) return Fail(ErrNotInsideAppBundle);
  Result<platform::AppPaths> paths = platform::BootstrapAppPaths(env);
  if (!paths) return Fail(paths.error());
  return BootstrapInstalledLayout(*bundle, *self, version, *paths, copier);
}

}  // namespace kestrilo::update
