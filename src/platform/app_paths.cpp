/*
 * Builds the paths of the install layout and tells the entries of its directories back from their
 * names. DefaultAppPaths picks a base directory by system: Windows goes through the backslash
 * helpers in winpath, the others through AppPathsFromBase and path::Join, and BootstrapAppPaths
 * puts an environment override in front of that. The join helpers and Classify share the file-name
 * constants below, so a changed constant alters what is made and what is recognised together.
 * LiveSet compares names with recorded versions and directories. No state is kept between calls,
 * and environment values and the executable's path come in through LayoutEnvironment, so tests can
 * replace them.
 */
#include "platform/app_paths.h"

#include <cstdlib>
#include <vector>

#include "base/ascii.h"
#include "base/file_names.h"
#include "base/path.h"
#include "platform/os.h"

namespace kestrilo::platform {

// The header's extern declarations give these two constants external linkage; a const at namespace
// scope would otherwise be private to this source file and callers could not compare against it.
const Error ErrHomeRequired = Error::New("user home is required");
const Error ErrLocalAppDataRequired = Error::New("LOCALAPPDATA is required");

namespace {

// The names that both the POSIX and the Windows joins use.
constexpr std::string_view kVersionsDirName = "versions";
constexpr std::string_view kPointerFileName = "current.json";
constexpr std::string_view kLauncherFileName = "kestrilo-launcher";
constexpr std::string_view kUpdateWorkerFileName = "kestrilo-update-worker";
constexpr std::string_view kStagingSuffix = ".staging";
constexpr std::string_view kBootstrapStagingSuffix = ".bootstrap-staging";
constexpr std::string_view kBundleSuffix = ".app";
constexpr std::string_view kDownloadsDirName = "downloads";
constexpr std::string_view kSessionFileName = "launcher-session.json";
constexpr std::string_view kReleaseRecordFileName = "releases.json";
constexpr std::string_view kRolloutBucketFileName = "rollout.json";
constexpr std::string_view kNewestReleaseFileName = "newest-release.json";
constexpr std::string_view kAppRecordFileName = "app.json";
constexpr std::string_view kLauncherLogFileName = "launcher.log";

// The version before `suffix` in `name`, or nothing when `name` does not end
// in it or has nothing before it.
std::optional<std::string_view> versionBefore(std::string_view name, std::string_view suffix) {
  // With "<=" a name that is only the suffix gives nothing, so ".staging" is not a staging
  // directory of an empty version. "1.2.3.staging" has 13 characters and the suffix 8, which
  // leaves the first 5, "1.2.3".
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  return name.substr(0, name.size() - suffix.size());
}

// Windows paths, for the "windows" rules: either slash separates, a drive
// letter prefix is kept, and the result uses backslashes.
namespace winpath {

bool IsSep(char c) { return c == '\\' || c == '/'; }

// Sets a drive prefix such as "C:" aside, cleans what follows it with either slash as separator,
// and puts the prefix back in front, so the cleaning never sees the colon.
std::string Clean(std::string_view p) {
  std::string volume;
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    volume = std::string(p.substr(0, 2));
    p.remove_prefix(2);
  }
  std::string rest = path::CleanWith(p, "\\/", '\\');
  if (volume.empty()) return rest;
  // A bare "C:" comes back as it is, without whatever CleanWith makes of an empty text.
  return p.empty() ? volume : volume + rest;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined = path::Concat(parts, '\\');
  // An empty concatenation is returned as it is, so Clean is not asked to turn no path into one.
  return joined.empty() ? joined : Clean(joined);
}

// The result is a view into `p`, not a copy. Dir takes the difference of the two sizes as the
// length of the prefix: 2 for "C:\\x", 0 when there is none.
std::string_view TrimVolume(std::string_view p) { return p.size() >= 2 && p[1] == ':' ? p.substr(2) : p; }

// Scans back to the last separator and keeps it in the text handed to Clean, so "C:\\x" is cut to
// the root "C:\\" and not to the bare drive "C:". The index counts from behind the drive prefix,
// which is why the prefix length is added again before cutting.
std::string Dir(std::string_view p) {
  std::string_view rest = TrimVolume(p);
  size_t volume = p.size() - rest.size();
  size_t i = rest.size();
  while (i > 0 && !IsSep(rest[i - 1])) --i;
  return Clean(p.substr(0, volume + i));
}

// Trailing separators go first, so "C:\\a\\" gives "a". A path of nothing but a drive and
// separators gives an empty text.
std::string Base(std::string_view p) {
  p = TrimVolume(p);
  while (!p.empty() && IsSep(p.back())) p.remove_suffix(1);
  size_t i = p.size();
  while (i > 0 && !IsSep(p[i - 1])) --i;
  return std::string(p.substr(i));
}

}  // namespace winpath

// Chooses the base for the launcher and app directories only. State and pointer stay under
// LOCALAPPDATA in both cases, so here the pointer lies in the state directory and
// PointerPathIn(AppRoot) does not give its path, unlike in the layouts made by appPathsWithState.
Result<AppPaths> WindowsAppPaths(const LayoutEnvironment& env) {
  std::string local = env.getenv("LOCALAPPDATA");
  // Checked before the executable's path is looked at: even a launcher inside a "Launcher"
  // directory needs LOCALAPPDATA for its state.
  if (local.empty()) return Fail(ErrLocalAppDataRequired);
  std::string state = winpath::Join({local, "Kestrilo", "State"});
  // A launcher that runs from a "Launcher" directory keeps its layout around
  // it; anywhere else the layout lives under LOCALAPPDATA.
  std::string base = winpath::Join({local, "Kestrilo"});
  // An error or an empty path is no failure here; the base under LOCALAPPDATA then stands.
  if (Result<std::string> self = env.executable_path(); self && !self->empty()) {
    std::string dir = winpath::Dir(*self);
    // For "C:\\Programs\\Kestrilo\\launcher\\kestrilo-launcher.exe" `dir` ends in "launcher",
    // which matches whatever its case, and the base becomes "C:\\Programs\\Kestrilo". The second
    // Dir goes up a level because `dir` is already cleaned; with a trailing separator it would
    // only lose that.
    if (ascii::EqualFold(winpath::Base(dir), "Launcher")) base = winpath::Dir(dir);
  }
  return AppPaths{
      .LauncherDir = winpath::Join({base, "Launcher"}),
      .StateDir = state,
      .AppRoot = winpath::Join({base, "App"}),
      .VersionsDir = winpath::Join({base, "App", kVersionsDirName}),
      .CurrentPointerPath = winpath::Join({state, kPointerFileName}),
  };
}

}  // namespace

// `state_dir` is taken over as given, without joining or cleaning, while the other four paths are
// joined from `base`. The pointer lies in the app root, whatever the state directory is.
AppPaths appPathsWithState(std::string_view base, std::string_view state_dir) {
  return AppPaths{
      .LauncherDir = path::Join({base, "Launcher"}),
      .StateDir = std::string(state_dir),
      .AppRoot = path::Join({base, "App"}),
      .VersionsDir = VersionsDirIn(path::Join({base, "App"})),
      .CurrentPointerPath = PointerPathIn(path::Join({base, "App"})),
  };
}

AppPaths AppPathsFromBase(std::string_view base) { return appPathsWithState(base, path::Join({base, "State"})); }

std::string VersionsDirIn(std::string_view app_root) { return path::Join({app_root, kVersionsDirName}); }

// Joins the version without checking it; IsVersionName is the rule for what may stand here.
std::string VersionDir(std::string_view app_root, std::string_view version) {
  return path::Join({app_root, kVersionsDirName, version});
}

std::string StagingDir(std::string_view app_root, std::string_view version) {
  // The suffix is appended to the version before the join, so it stays part of one name and the
  // staging directory is a sibling of "1.2.3", not an entry inside it.
  return path::Join({app_root, kVersionsDirName, std::string(version).append(kStagingSuffix)});
}

std::string BootstrapStagingDir(std::string_view app_root, std::string_view version) {
  return path::Join({app_root, kVersionsDirName, std::string(version).append(kBootstrapStagingSuffix)});
}

std::string DownloadsDir(std::string_view app_root) { return path::Join({app_root, kDownloadsDirName}); }

std::string ArtifactPath(std::string_view app_root, std::string_view artifact_name) {
  return path::Join({DownloadsDir(app_root), artifact_name});
}

std::string PointerPathIn(std::string_view app_root) { return path::Join({app_root, kPointerFileName}); }

std::string SessionFilePath(std::string_view state_dir) { return path::Join({state_dir, kSessionFileName}); }

std::string SessionFilePath(const AppPaths& paths) { return SessionFilePath(paths.StateDir); }

std::string ReleaseRecordPathIn(std::string_view state_dir) { return path::Join({state_dir, kReleaseRecordFileName}); }

std::string RolloutBucketPathIn(std::string_view state_dir) { return path::Join({state_dir, kRolloutBucketFileName}); }

std::string NewestReleasePathIn(std::string_view state_dir) { return path::Join({state_dir, kNewestReleaseFileName}); }

std::string AppRecordPathIn(std::string_view state_dir) { return path::Join({state_dir, kAppRecordFileName}); }

std::string LauncherLogPathIn(std::string_view state_dir) { return path::Join({state_dir, kLauncherLogFileName}); }

std::string StableLauncherPath(const AppPaths& paths) { return path::Join({paths.LauncherDir, kLauncherFileName}); }

// Derived from the launcher's path, so the two files cannot end up in different directories when
// the launcher's place changes.
std::string StableUpdateWorkerPath(const AppPaths& paths) { return UpdateWorkerBeside(StableLauncherPath(paths)); }

std::string AppBundlePath(std::string_view version_dir) { return path::Join({version_dir, "Kestrilo.app"}); }

std::string UpdateWorkerBeside(std::string_view launcher_path) {
  return path::Join({path::Dir(launcher_path), kUpdateWorkerFileName});
}

std::string BundledLauncherPath(std::string_view version_dir) {
  return path::Join({AppBundlePath(version_dir), "Contents", "Resources", "launcher", kLauncherFileName});
}

std::string BundledUpdateWorkerPath(std::string_view version_dir) {
  return UpdateWorkerBeside(BundledLauncherPath(version_dir));
}

// Takes off one suffix at the end and no more: "2.0.0.staging.staging" is the staging directory of
// "2.0.0.staging". That makes it the exact inverse of StagingDir and BootstrapStagingDir for a
// version that is not empty.
VersionsEntry ParseVersionsEntry(std::string_view name) {
  // ".bootstrap-staging" does not end in ".staging", so the two kinds never
  // claim the same name.
  if (std::optional<std::string_view> v = versionBefore(name, kBootstrapStagingSuffix)) {
    return {VersionsEntryKind::kBootstrapStaging, std::string(*v)};
  }
  if (std::optional<std::string_view> v = versionBefore(name, kStagingSuffix)) {
    return {VersionsEntryKind::kStaging, std::string(*v)};
  }
  // The fallback checks nothing, so "" and ".." also come out as kVersion. Classify and
  // IsVersionName rule those out themselves.
  return {VersionsEntryKind::kVersion, std::string(name)};
}

bool IsStagingName(std::string_view name) { return ParseVersionsEntry(name).kind != VersionsEntryKind::kVersion; }

bool IsVersionName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // Where char is signed, a byte from 0x80 up is negative and would count as below 0x20. The
    // cast keeps names with UTF-8 letters valid.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) return false;
  }
  // Whatever the versions directory would take for something else (a
  // staging directory, or a companion's mark) is no version's name.
  return Classify(LayoutDir::kVersions, name).kind == EntryKind::kVersion;
}

// A recorded path wins over the version, which matters only when `app_path` is empty. With
// neither, the result is returned before Clean and stays empty, which LiveSet::Add relies on to
// record no directory.
std::string VersionDirOf(std::string_view app_root, std::string_view app_path, std::string_view version) {
  if (!app_path.empty()) return path::Clean(path::IsAbs(app_path) ? app_path : path::Join({app_root, app_path}));
  if (version.empty()) return "";
  return path::Clean(VersionDir(app_root, version));
}

// Each call takes off one mark. A caller who wants to know what the owner of a temporary is calls
// again with `of`: "a.zip.resume.tmp-1" gives "a.zip.resume", and that in turn gives "a.zip".
LayoutEntry Classify(LayoutDir dir, std::string_view name) {
  auto entry = [](EntryKind kind, std::string_view of) { return LayoutEntry{kind, std::string(of)}; };
  if (std::optional<std::string_view> of = files::PartialFileOwner(name))
    return entry(EntryKind::kPartialDownload, *of);
  if (std::optional<std::string_view> of = files::ResumeRecordOwner(name)) return entry(EntryKind::kResumeRecord, *of);
  if (std::optional<std::string_view> of = files::TempFileOwner(name)) return entry(EntryKind::kTemporary, *of);
  const std::string pointer(kPointerFileName);
  switch (dir) {
    case LayoutDir::kVersions: {
      VersionsEntry v = ParseVersionsEntry(name);
      switch (v.kind) {
        case VersionsEntryKind::kStaging:
          return entry(EntryKind::kStaging, v.version);
        case VersionsEntryKind::kBootstrapStaging:
          return entry(EntryKind::kBootstrapStaging, v.version);
        case VersionsEntryKind::kVersion:
          // Leaves the inner switch only; the tests for an empty or dot name below still run.
          break;
      }
      // "." and ".." are the directory's own links, never a version.
      if (name.empty() || name == "." || name == "..") break;
      return entry(EntryKind::kVersion, name);
    }
    case LayoutDir::kDownloads:
      if (name.empty() || name == "." || name == "..") break;
      return entry(EntryKind::kArchive, name);
    case LayoutDir::kAppRoot:
      if (name == pointer) return entry(EntryKind::kPointer, name);
      if (name == files::BackupFileName(pointer)) return entry(EntryKind::kPointerBackup, name);
      if (name == files::LockFileName(pointer)) return entry(EntryKind::kPointerLock, name);
      if (name == kVersionsDirName || name == kDownloadsDirName) return entry(EntryKind::kLayoutSubdir, name);
      break;
    case LayoutDir::kState:
      if (name == kSessionFileName) return entry(EntryKind::kSessionFile, name);
      if (name == kReleaseRecordFileName || name == kRolloutBucketFileName || name == kNewestReleaseFileName) {
        return entry(EntryKind::kRecordFile, name);
      }
      // Only the lock named after releases.json is known here; "rollout.json.lock" falls through
      // to kUnknown.
      if (name == files::LockFileName(kReleaseRecordFileName)) return entry(EntryKind::kRecordLock, name);
      if (name == kAppRecordFileName) return entry(EntryKind::kAppRecord, name);
      break;
    case LayoutDir::kLauncher:
      if (name == kLauncherFileName || name == kUpdateWorkerFileName)
        return entry(EntryKind::kStableLauncherFile, name);
      break;
  }
  // Reached by the breaks above: names the directory does not use, and empty or dot names in
  // versions and downloads.
  return entry(EntryKind::kUnknown, name);
}

// Version and directory are recorded separately because `app_path` may lead to a place whose name
// has nothing to do with the version.
void LiveSet::Add(std::string_view app_root, std::string_view app_path, std::string_view version) {
  if (!version.empty()) versions.emplace(version);
  if (std::string dir = VersionDirOf(app_root, app_path, version); !dir.empty()) dirs.insert(std::move(dir));
}

bool LiveSet::Holds(std::string_view app_root, std::string_view name) const {
  if (versions.contains(std::string(name))) return true;
  // Cleaned in the same way as the entries of `dirs`, since equality compares them as text.
  // `app_root` should therefore be given in the same form as it was to Add.
  const std::string dir = path::Clean(VersionDir(app_root, name));
  for (const std::string& d : dirs) {
    // The second test asks whether a recorded directory lies inside this entry: with
    // "versions/dev/build" recorded, "dev" is held, because removing it would take the recorded
    // directory along.
    if (d == dir || path::IsWithin(dir, d)) return true;
  }
  return false;
}

std::vector<std::string> StableLauncherFileNames() {
  return {std::string(kLauncherFileName), std::string(kUpdateWorkerFileName)};
}

bool IsStableLauncherTemporary(std::string_view name) {
  std::optional<std::string_view> owner = files::TempFileOwner(name);
  // An empty optional equals neither name, so a name without a temporary's mark gives false with
  // no test of its own.
  return owner == kLauncherFileName || owner == kUpdateWorkerFileName;
}

std::optional<std::string> BundleOfBundledLauncher(std::string_view launcher_path) {
  // X.app/Contents/Resources/launcher/kestrilo-launcher
  std::string bundle(launcher_path);
  // From ".../Other.app/Contents/Resources/launcher/kestrilo-launcher" the four steps give
  // "launcher", "Resources", "Contents" and then "Other.app". The count must follow the depth that
  // BundledLauncherPath builds.
  for (int i = 0; i < 4; ++i) bundle = path::Dir(bundle);
  if (!path::Base(bundle).ends_with(kBundleSuffix)) return std::nullopt;
  return bundle;
}

LayoutEnvironment LayoutEnvironment::Process() {
  return LayoutEnvironment{
      .getenv =
          [](const char* name) {
            const char* v = std::getenv(name);
            // std::getenv gives null for an unset variable, and a std::string must not be built
            // from null. Unset and empty look the same to the callers after this.
            return std::string(v ? v : "");
          },
      .executable_path = [] { return ExecutablePath(); },
  };
}

Result<AppPaths> DefaultAppPaths(std::string_view os) { return DefaultAppPaths(os, LayoutEnvironment::Process()); }

// The name is compared exactly, so any name other than "windows" or "darwin", "Darwin" included,
// gets the ".local/share" layout. HOME is read only after the Windows branch has returned, so that
// branch does not need it.
Result<AppPaths> DefaultAppPaths(std::string_view os, const LayoutEnvironment& env) {
  if (os.empty()) os = RunningOS();
  if (os == "windows") return WindowsAppPaths(env);
  std::string home = env.getenv("HOME");
  if (home.empty()) return Fail(ErrHomeRequired);
  if (os == "darwin") return AppPathsFromBase(path::Join({home, "Library", "Application Support", "Kestrilo"}));
  return AppPathsFromBase(path::Join({home, ".local", "share", "Kestrilo"}));
}

Result<AppPaths> BootstrapAppPaths() { return BootstrapAppPaths(LayoutEnvironment::Process()); }

Result<AppPaths> BootstrapAppPaths(const LayoutEnvironment& env) {
  // Read before anything else, so with an override set the call succeeds even without HOME.
  if (std::string base = env.getenv(kBaseDirEnv); !base.empty()) return AppPathsFromBase(base);
  return DefaultAppPaths("darwin", env);
}

}  // namespace kestrilo::platform
