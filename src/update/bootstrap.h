// Installing the versioned layout from a macOS app bundle: the bundle's
// version directory, the stable launcher and the current pointer. It lives
// beside the pointer it changes, above the platform layer whose copier and
// layout it uses.
//
// Names it makes (V the release version, T = VersionsDir/V):
//   T                      the installed bundle, as T/Kestrilo.app
//   T + ".bootstrap-staging"  the copy in progress (BootstrapStagingDir);
//                          renamed to T when complete
//   LauncherDir/kestrilo-launcher  the stable launcher
//   LauncherDir/kestrilo-update-worker  its update worker, copied with it
#pragma once

#include <string>

#include "base/error.h"
#include "platform/app_paths.h"
#include "platform/bundle_copier.h"

namespace kestrilo::update {

// "launcher is not inside a macOS app bundle", "bundle copier is required",
// "source app bundle is missing", "source launcher is missing" and "copied
// app executable is missing". A source launcher without its update worker is
// refused with platform::ErrSourceUpdateWorkerMissing.
extern const Error ErrNotInsideAppBundle;
extern const Error ErrBundleCopierRequired;
extern const Error ErrSourceBundleMissing;
extern const Error ErrSourceLauncherMissing;
extern const Error ErrCopiedExecutableMissing;

// True when `version` is a version name (platform::IsVersionName) made of
// three dot-separated decimal numbers, each 0 or without leading zeros, and
// nothing else.
bool IsReleaseVersion(std::string_view version);

// Installs the bundle `source_bundle` as version `version` and returns the
// stable launcher path (StableLauncherPath). In order:
//   - refuses, touching nothing, a version that is no release version
//     ("invalid release version %q"), a null copier, a source bundle that is
//     missing or no directory, a source launcher that is missing or a
//     directory (the errors above), and a source launcher without the update
//     worker beside it ("source update worker is missing: <path>"): a bundle
//     without its worker would install a version whose launcher cannot
//     update, and whose apply would be refused for the same reason;
//   - takes the layout lock (LayoutLock) and holds it to the end, so that
//     neither prune nor a start-time clean-up removes the staging directory,
//     or the new version before the pointer names it, and two bootstraps
//     take turns;
//   - unless T/Kestrilo.app/Contents/MacOS/Kestrilo exists already, copies the
//     bundle with `copier` into the staging sibling (removed first when a
//     failed run left it; never through a link) and renames that to T once
//     it holds the app executable, then flushes the versions directory. A
//     failed copy, or one without the executable, removes the staging
//     directory; no version directory ever holds half a copy under its final
//     name;
//   - reads the pointer: when the pointer file does not exist, V is to be
//     current ("versions/V", channel "stable", V last known good); otherwise
//     V is to be pending when it is newer than the current version and than
//     the pending one (an empty one counts as older);
//   - replaces the stable launcher and its worker with `source_launcher`
//     and the worker beside it (SyncStableLauncher: the worker first, each
//     copyFileAtomic, 0755) when V is now the newest version the pointer
//     records: made current or pending by this run, or already the pending
//     version (or the current one, with nothing pending). An older bundle
//     leaves the newer pair in place;
//   - writes the pointer, when V is to be current or pending; else nothing.
// File-system and pointer errors pass through unchanged; what an earlier step
// put in place stays. Runs on the caller's thread.
Result<std::string> BootstrapInstalledLayout(const std::string& source_bundle, const std::string& source_launcher,
                                             const std::string& version, const platform::AppPaths& paths,
                                             const platform::BundleCopier& copier);

// Finds the bundle that holds the running launcher (at
// X.app/Contents/Resources/launcher/kestrilo-launcher; only the depth and the
// ".app" ending are checked, else ErrNotInsideAppBundle) and installs it with
// the layout of BootstrapAppPaths. `env` gives the running executable's path
// and the environment; `copier` defaults to the system's.
Result<std::string> BootstrapCurrentMacApp(const std::string& version);
Result<std::string> BootstrapCurrentMacApp(const std::string& version, const platform::LayoutEnvironment& env,
                                           const platform::BundleCopier& copier);

}  // namespace kestrilo::update
