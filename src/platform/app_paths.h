// The install layout: the five paths under one base directory, per operating
// system, with the base-directory override. Nothing here touches the disk.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrilo::platform {

struct AppPaths {
  std::string LauncherDir;
  std::string StateDir;
  std::string AppRoot;
  std::string VersionsDir;
  std::string CurrentPointerPath;

  friend bool operator==(const AppPaths&, const AppPaths&) = default;
};

// "user home is required" and "LOCALAPPDATA is required".
extern const Error ErrHomeRequired;
extern const Error ErrLocalAppDataRequired;

// The environment variable that replaces the per-system base directory.
inline constexpr const char* kBaseDirEnv = "KESTRILO_LAUNCHER_BASE_DIR";

AppPaths appPathsWithState(std::string_view base, std::string_view state_dir);
AppPaths AppPathsFromBase(std::string_view base);

// The names inside the layout; nothing else joins or matches them by hand.
// `app_root` is AppPaths::AppRoot or the update root that stands in for it;
// an empty root gives the name relative to it, as the pointer records a first
// install.
//
//   <app_root>/versions                     VersionsDirIn
//   <app_root>/versions/<version>           VersionDir
//   <app_root>/versions/<version>.staging   StagingDir: an archive being unpacked
//   <app_root>/versions/<version>.bootstrap-staging
//                                           BootstrapStagingDir: a bundle being copied
//   <app_root>/downloads                    DownloadsDir
//   <app_root>/downloads/<artifact>         ArtifactPath
//   <app_root>/current.json                 PointerPathIn
//   <state_dir>/launcher-session.json       SessionFilePath
//   <state_dir>/releases.json               ReleaseRecordPathIn: the releases
//                                           installed and failed here
//   <state_dir>/rollout.json                RolloutBucketPathIn
//   <state_dir>/newest-release.json         NewestReleasePathIn: the newest
//                                           signed release seen here
//   <state_dir>/app.json                    AppRecordPathIn: the app process
//                                           this launcher started, for the next
//                                           launcher to take over
//   <state_dir>/launcher.log                LauncherLogPathIn: the launcher's
//                                           log lines, and launcher.log.1 the
//                                           ones before them
//   <LauncherDir>/kestrilo-launcher         StableLauncherPath
//   <LauncherDir>/kestrilo-update-worker    StableUpdateWorkerPath: the stable
//                                           launcher's worker, copied with it
//   <version_dir>/Kestrilo.app              AppBundlePath: a macOS version's bundle
//   <version_dir>/Kestrilo.app/Contents/Resources/launcher/kestrilo-launcher
//                                           BundledLauncherPath
//   <version_dir>/Kestrilo.app/Contents/Resources/launcher/kestrilo-update-worker
//                                           BundledUpdateWorkerPath: the worker
//                                           that ships with the bundled launcher
//   <dir of a launcher>/kestrilo-update-worker
//                                           UpdateWorkerBeside: the process that
//                                           fetches, verifies and stages releases;
//                                           a launcher and its worker always
//                                           travel together (SyncStableLauncher)
std::string VersionsDirIn(std::string_view app_root);
std::string VersionDir(std::string_view app_root, std::string_view version);
std::string StagingDir(std::string_view app_root, std::string_view version);
std::string BootstrapStagingDir(std::string_view app_root, std::string_view version);
std::string DownloadsDir(std::string_view app_root);
std::string ArtifactPath(std::string_view app_root, std::string_view artifact_name);
std::string PointerPathIn(std::string_view app_root);
std::string SessionFilePath(std::string_view state_dir);
std::string SessionFilePath(const AppPaths& paths);
std::string ReleaseRecordPathIn(std::string_view state_dir);
std::string RolloutBucketPathIn(std::string_view state_dir);
std::string NewestReleasePathIn(std::string_view state_dir);
std::string AppRecordPathIn(std::string_view state_dir);
std::string LauncherLogPathIn(std::string_view state_dir);
std::string StableLauncherPath(const AppPaths& paths);
std::string StableUpdateWorkerPath(const AppPaths& paths);
std::string AppBundlePath(std::string_view version_dir);
std::string BundledLauncherPath(std::string_view version_dir);
std::string BundledUpdateWorkerPath(std::string_view version_dir);
std::string UpdateWorkerBeside(std::string_view launcher_path);

// Whether `name` can be a version: what is installed as versions/<name> and
// recorded in the pointer. Not empty, not "." or "..", no "/" or "\\", no
// control character (a byte below 0x20, or 0x7f: a line feed or a NUL among
// them), and not a name the versions directory gives a staging directory
// (IsStagingName), so that a version directory is never taken for one. This
// is the one rule for every version that reaches the layout: a release's, an
// install's and a bootstrap's.
bool IsVersionName(std::string_view name);

// The version directory that a pointer's entry names, cleaned: its recorded
// `app_path` (absolute as it is, relative under `app_root`), else the
// version's own directory (VersionDir); empty when both are empty.
std::string VersionDirOf(std::string_view app_root, std::string_view app_path, std::string_view version);

// What an entry of the versions directory is, told from its name alone: a
// staging directory of either kind (with the version it stages), or else an
// installed version. A name that the pointer records is a version whatever it
// looks like; readers check that first.
enum class VersionsEntryKind { kVersion, kStaging, kBootstrapStaging };
struct VersionsEntry {
  VersionsEntryKind kind;
  std::string version;

  friend bool operator==(const VersionsEntry&, const VersionsEntry&) = default;
};
VersionsEntry ParseVersionsEntry(std::string_view name);
// Whether `name` is a staging directory of either kind.
bool IsStagingName(std::string_view name);

// The directories of the layout whose entries Classify tells apart: the app
// root (which holds the pointer), its versions and downloads directories,
// the state directory and the launcher directory.
enum class LayoutDir { kAppRoot, kVersions, kDownloads, kState, kLauncher };

// What an entry of a layout directory is. `of` names what the entry belongs
// to: the version of a version directory or a staging directory, the
// artifact of a partial download or a resume record, the file a temporary
// belongs to (itself an entry of the same directory, so Classify tells what
// that is), the name itself for the other kinds.
enum class EntryKind {
  kVersion,             // versions/<V>
  kStaging,             // versions/<V>.staging
  kBootstrapStaging,    // versions/<V>.bootstrap-staging
  kPointer,             // current.json
  kPointerBackup,       // current.json.bak
  kPointerLock,         // current.json.lock
  kLayoutSubdir,        // the app root's versions and downloads
  kTemporary,           // <X>.tmp-<suffix>, in any directory
  kPartialDownload,     // <X>.partial, in any directory
  kResumeRecord,        // <X>.resume, in any directory
  kArchive,             // downloads/<artifact>: a downloaded release or delta
  kSessionFile,         // launcher-session.json
  kRecordFile,          // releases.json, rollout.json
  kRecordLock,          // releases.json.lock: the lock of both
  kAppRecord,           // app.json
  kStableLauncherFile,  // kestrilo-launcher, kestrilo-update-worker
  kUnknown,             // nothing the layout makes
};
struct LayoutEntry {
  EntryKind kind;
  std::string of;

  friend bool operator==(const LayoutEntry&, const LayoutEntry&) = default;
};

// What entry `name` of directory `dir` is, told from its name alone. The
// companions' marks (files/file_names.h) are read first and the same way in
// every directory: "<X>.partial", then "<X>.resume", then "<X>.tmp-<suffix>"
// ("a.zip.resume.tmp-1" is a temporary of the resume record "a.zip.resume").
// In the versions directory every other name is a staging directory
// (ParseVersionsEntry) or a version; in the downloads directory an archive;
// elsewhere one of the directory's own names, else kUnknown. A name that the
// pointer records is a version whatever it looks like: the clean-ups ask the
// live set (LiveSet) first.
LayoutEntry Classify(LayoutDir dir, std::string_view name);

// What no clean-up removes, whatever its name: the versions and version
// directories that the pointer records (current, previous, last known good,
// pending) and those a running launcher names (running, pending, available,
// or being staged).
struct LiveSet {
  std::set<std::string> versions;
  std::set<std::string> dirs;  // cleaned, as VersionDirOf gives them

  // Adds a version and the directory recorded for it (VersionDirOf); empty
  // texts add nothing.
  void Add(std::string_view app_root, std::string_view app_path, std::string_view version);
  // Whether entry `name` of the versions directory of `app_root` is live: a
  // live version, a live directory, or a directory that holds one.
  bool Holds(std::string_view app_root, std::string_view name) const;
};

// The bare names of the files that are copied into LauncherDir, the stable
// launcher and its update worker ("kestrilo-launcher",
// "kestrilo-update-worker"): the owners of the temporaries a killed copy
// leaves there.
std::vector<std::string> StableLauncherFileNames();

// Whether `name`, an entry of LauncherDir, is a temporary copy of the stable
// launcher or of its update worker ("kestrilo-launcher.tmp-<suffix>",
// "kestrilo-update-worker.tmp-<suffix>").
bool IsStableLauncherTemporary(std::string_view name);

// The inverse of BundledLauncherPath for a bundle of any name: the directory
// four levels above `launcher_path` when its name ends in ".app" (only the
// depth and that ending are checked), else nothing.
std::optional<std::string> BundleOfBundledLauncher(std::string_view launcher_path);

// What DefaultAppPaths looks at, replaceable in tests.
struct LayoutEnvironment {
  std::function<std::string(const char* name)> getenv;
  // The running executable's own path, or an error when it cannot be found.
  std::function<Result<std::string>()> executable_path;

  static LayoutEnvironment Process();
};

// The default layout of the named system ("" for the one we run on). Fails
// only with ErrHomeRequired or ErrLocalAppDataRequired.
Result<AppPaths> DefaultAppPaths(std::string_view os);
Result<AppPaths> DefaultAppPaths(std::string_view os, const LayoutEnvironment& env);

// The override when KESTRILO_LAUNCHER_BASE_DIR is set, else the "darwin"
// layout whatever system this is.
Result<AppPaths> BootstrapAppPaths();
Result<AppPaths> BootstrapAppPaths(const LayoutEnvironment& env);

}  // namespace kestrilo::platform
