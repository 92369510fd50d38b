#include "tools/ctl/ctl.h"
#include "tools/ctl/ctl_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "base/context.h"
#include "base/file_names.h"
#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "base/time.h"
#include "ipc/client.h"
#include "ipc/contract.h"
#include "ipc/session.h"
#include "platform/app_paths.h"
#include "platform/executable.h"
#include "worker/download.h"
#include "update/install_record.h"
#include "update/pointer.h"
#include "update/resume_record.h"
#include "update/service.h"

namespace kestrilo::ctl {

namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::string_view kUsage =
    "usage: kestrilo-ctl COMMAND [OPTIONS]\n"
    "\n"
    "Looks at and steers the launcher of the install layout under\n"
    "KESTRILO_LAUNCHER_BASE_DIR (or the system's default layout).\n"
    "\n"
    "commands:\n"
    "  status [--json]    the running launcher's state, versions and download progress\n"
    "  check              ask the running launcher to check for an update now\n"
    "  apply              download and stage the available update; it is switched in\n"
    "                     at the next start of the launcher\n"
    "  apply --now        the same, then restart the app on the new version\n"
    "  doctor             check the install layout on disk, and list the releases that\n"
    "                     failed to start here\n"
    "  install SOURCE VERSION\n"
    "                     the first install of this layout: unpacks SOURCE (a version\n"
    "                     directory or a release archive) as VERSION and writes the\n"
    "                     pointer that names it\n"
    "  forget-failed [VERSION]\n"
    "                     forget that releases (all, or those of VERSION) failed to start\n"
    "                     here, so that checks offer them again\n"
    "  prune [--dry-run]  remove installed versions that current.json does not name, and\n"
    "                     downloaded archives of releases that are unpacked already\n"
    "  help, --help       this text\n"
    "\n"
    "exit status: 0 success, 1 failure, 2 usage error\n";

// How long each exchange with the launcher may take: a status answer is
// immediate, a check fetches the manifest, an apply downloads the release.
constexpr Duration kStatusDeadline = seconds(5);
constexpr Duration kCheckDeadline = minutes(2);
constexpr Duration kApplyDeadline = minutes(30);

std::string sessionPath(const platform::AppPaths& paths) { return platform::SessionFilePath(paths.StateDir); }

std::string endpoint(const platform::AppPaths& paths) { return ipc::EndpointForOS("", paths.LauncherDir); }

// One exchange with the running launcher. A missing session file reads as
// "no running launcher".
Result<ipc::response> call(const platform::AppPaths& paths, const std::string& command, Duration deadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), deadline);
  Result<ipc::response> resp = ipc::Call(ctx, sessionPath(paths), endpoint(paths), command);
  cancel();
  if (!resp && IsNotExist(resp.error()) && !fs::exists(sessionPath(paths))) {
    return Fail(Error::New("no running launcher: no session file at " + sessionPath(paths)));
  }
  return resp;
}

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

// The rollout bucket this install drew, for the status text; empty before
// its first check of a staged rollout.
std::string bucketNote(const platform::AppPaths& paths) {
  std::optional<int64_t> bucket = update::ReadRolloutBucket(paths.StateDir);
  return bucket ? " (this install: bucket " + std::to_string(*bucket) + ")" : "";
}

void printStatus(const ipc::Status& s, const platform::AppPaths& paths, std::ostream& out) {
  out << "state:      " << s.State << "\n";
  if (!s.LastError.empty()) out << "error:      " << s.LastError << "\n";
  out << "current:    " << orDash(s.CurrentVersion) << "\n";
  out << "latest:     " << orDash(s.LatestVersion) << "\n";
  out << "pending:    " << orDash(s.PendingVersion) << "\n";
  if (!s.Channel.empty()) out << "channel:    " << s.Channel << "\n";
  if (s.RolloutPercent > 0) out << "rollout:    " << s.RolloutPercent << "% of installs" << bucketNote(paths) << "\n";
  if (!s.MinimumVersion.empty()) {
    out << "minimum:    " << s.MinimumVersion << (s.UpdateRequired ? " (this version is older: update required)" : "")
        << "\n";
  }
  if (s.DownloadBytes > 0 || s.DownloadTotal > 0) {
    out << "download:   " << s.DownloadBytes;
    if (s.DownloadTotal > 0) {
      out << " of " << s.DownloadTotal << " bytes (" << (s.DownloadBytes * 100 / s.DownloadTotal) << "%)";
    } else {
      out << " bytes";
    }
    out << "\n";
  }
  out << "heartbeat:  " << (s.LastHeartbeatAt.IsZero() ? std::string("never") : s.LastHeartbeatAt.Format()) << "\n";
}

// Sends `command` and shows the status of the answer; an answer with "ok"
// false is a failure with its error text, and so is a status in the state
// "error" when `error_state_fails` (a check that could not be made).
int command(const platform::AppPaths& paths, const std::string& word, Duration deadline, bool as_json,
            std::ostream& out, std::ostream& err, bool error_state_fails = false) {
  Result<ipc::response> resp = call(paths, word, deadline);
  if (!resp) {
    err << "kestrilo-ctl: " << resp.error().text() << "\n";
    return kExitFailure;
  }
  if (!resp->OK) {
    err << "kestrilo-ctl: " << word << " refused: " << (resp->Error.empty() ? "no reason given" : resp->Error) << "\n";
    return kExitFailure;
  }
  if (!resp->Status) {
    err << "kestrilo-ctl: " << word << ": the answer carries no status\n";
    return kExitFailure;
  }
  if (as_json) {
    out << json::Encode(*resp->Status) << "\n";
  } else {
    printStatus(*resp->Status, paths, out);
  }
  if (error_state_fails && resp->Status->State == ipc::kStateError) {
    err << "kestrilo-ctl: " << word << " failed: "
        << (resp->Status->LastError.empty() ? "no reason given" : resp->Status->LastError) << "\n";
    return kExitFailure;
  }
  return kExitOK;
}

// Bytes of the regular files under `dir`, links not followed (`dir` itself
// included: a link counts nothing).
uintmax_t diskUsed(const fs::path& dir) {
  uintmax_t total = 0;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return 0;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_regular_file(sec) && !it->is_symlink(sec)) total += it->file_size(sec);
  }
  return total;
}

std::string humanBytes(uintmax_t n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return buf;
}

// The entries of `dir` whose names pass `keep`, sorted; none when it cannot
// be listed.
template <typename F>
std::vector<fs::path> entries(const fs::path& dir, F keep) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (keep(it->path().filename().string())) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The version directory a pointer field names, as a cleaned absolute path:
// the recorded path, else the version's directory under the app root.
std::string versionDir(const platform::AppPaths& paths, const std::string& app_path, const std::string& version) {
  if (!app_path.empty()) {
    return path::Clean(path::IsAbs(app_path) ? app_path : path::Join({paths.AppRoot, app_path}));
  }
  if (version.empty()) return "";
  return path::Clean(platform::VersionDir(paths.AppRoot, version));
}

// What the running launcher says, when one answers; nothing when none runs
// or it cannot be asked.
std::optional<ipc::Status> launcherStatus(const platform::AppPaths& paths) {
  Result<ipc::response> resp = call(paths, ipc::kCommandGetStatus, kStatusDeadline);
  if (!resp || !resp->Status) return std::nullopt;
  return *resp->Status;
}

// The launcher writes into the layout beside a pointer-named version only
// while it downloads and unpacks a release.
bool isDownloading(const std::optional<ipc::Status>& status) {
  return status && status->State == update::kStateDownloading;
}

// Whether the next start of the launcher removes `file`, an entry of `dir`,
// by the names its start-time clean-up goes by: the temporaries of the
// pointer and its backup (swept when the layout lock is taken), of the
// release record and the rollout bucket, of the stable launcher and its
// worker, and, when the pointer can be read (the clean-up of the downloads
// needs the versions it names), partial downloads, resume records and their
// temporaries that make no resumable pair. None of them is a directory: a
// directory of such a name is nobody's temporary and stays.
bool removedAtStart(const platform::AppPaths& paths, const std::string& dir, const fs::path& file, bool pointer_read) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(file, ec))) return false;
  const std::string name = file.filename().string();
  const std::optional<std::string_view> owner = files::TempFileOwner(name);
  auto ownedBy = [&](const std::vector<std::string>& owners) {
    return owner && std::find(owners.begin(), owners.end(), *owner) != owners.end();
  };
  const std::string pointer = path::Base(paths.CurrentPointerPath);
  if (dir == path::Dir(paths.CurrentPointerPath) && ownedBy({pointer, files::BackupFileName(pointer)})) return true;
  if (dir == paths.StateDir && ownedBy({path::Base(update::ReleaseRecordPath(paths.StateDir)),
                                        path::Base(update::RolloutBucketPath(paths.StateDir)),
                                        path::Base(platform::SessionFilePath(paths.StateDir))})) {
    return true;
  }
  if (dir == paths.LauncherDir && ownedBy(platform::StableLauncherFileNames())) return true;
  if (dir == platform::DownloadsDir(paths.AppRoot) && pointer_read) {
    return files::PartialFileOwner(name) || files::ResumeRecordOwner(name) ||
           (owner && files::ResumeRecordOwner(*owner));
  }
  return false;
}

int doctor(const platform::AppPaths& paths, std::ostream& out) {
  int problems = 0;
  auto ok = [&](const std::string& what) { out << "ok       " << what << "\n"; };
  auto bad = [&](const std::string& what) {
    out << "PROBLEM  " << what << "\n";
    ++problems;
  };
  // What a cut or a kill left and the next start clears: no problem.
  auto leftover = [&](const std::string& what) { out << "leftover " << what << ", removed at the next start\n"; };
  const std::optional<ipc::Status> launcher = launcherStatus(paths);

  std::set<std::string> named_versions, named_dirs;
  Result<update::CurrentPointer> pointer = update::ReadCurrentPointer(paths.CurrentPointerPath);
  if (!pointer) {
    bad("pointer " + paths.CurrentPointerPath + ": " + pointer.error().text());
  } else {
    ok("pointer " + paths.CurrentPointerPath);
    // Every version the pointer records is resolved as the current one is:
    // its recorded path, else its directory under the app root.
    auto resolve = [&](const std::string& role, const std::string& version, const std::string& app_path,
                       const std::string& note) {
      named_versions.insert(version);
      named_dirs.insert(versionDir(paths, app_path, version));
      const std::string dir = app_path.empty() ? platform::VersionDir(paths.AppRoot, version) : app_path;
      Result<std::string> exe = platform::ResolveExecutable(paths.AppRoot, "", dir, version);
      const std::string what = role + (version.empty() ? "" : " " + version);
      if (exe) {
        ok(what + note + ": " + *exe);
      } else {
        bad(what + ": " + exe.error().text());
      }
    };
    const update::CurrentPointer& p = *pointer;
    resolve("current", p.CurrentVersion, p.CurrentAppPath, "");
    if (!p.PreviousVersion.empty() || !p.PreviousAppPath.empty()) {
      resolve("previous", p.PreviousVersion, p.PreviousAppPath, "");
    } else {
      ok("previous: none recorded");
    }
    if (!p.LastKnownGoodVersion.empty()) {
      // A rollback goes to the last known good version's own directory.
      resolve("last known good", p.LastKnownGoodVersion, "", "");
    }
    if (!p.PendingVersion.empty()) resolve("pending", p.PendingVersion, "", " waits for the next start");
    named_versions.erase("");
    named_dirs.erase("");
  }

  // Every entry of the versions directory, told by the layout's own names;
  // a name the pointer records is a version whatever it looks like.
  std::vector<std::pair<std::string, fs::path>> installed;
  for (const fs::path& p : entries(paths.VersionsDir, [](std::string_view) { return true; })) {
    const std::string name = p.filename().string();
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    const bool named = named_versions.contains(name) || named_dirs.contains(path::Clean(p.string()));
    const platform::VersionsEntry entry = platform::ParseVersionsEntry(name);
    if (!named && entry.kind == platform::VersionsEntryKind::kStaging && isDownloading(launcher)) {
      ok("staging in progress " + p.string());
    } else if (!named && entry.kind != platform::VersionsEntryKind::kVersion) {
      // The start clears them once it has read which versions the pointer names.
      if (pointer) {
        leftover("staging directory " + p.string());
      } else {
        bad("leftover staging directory " + p.string());
      }
    } else if (fs::is_symlink(st)) {
      out << "version  " << name << ": a link, not measured\n";
    } else if (fs::is_directory(st)) {
      installed.emplace_back(name, p);
    }
  }

  // Temporaries of the layout's files, and downloads that never completed.
  // One that a later attempt continues (a partial with its resume record) is
  // told once, by its partial file.
  const std::string downloads = platform::DownloadsDir(paths.AppRoot);
  for (const std::string& dir : {paths.AppRoot, paths.VersionsDir, downloads, paths.StateDir, paths.LauncherDir}) {
    for (const fs::path& p : entries(dir, [](std::string_view n) {
           return files::TempFileOwner(n).has_value() || files::PartialFileOwner(n).has_value() ||
                  files::ResumeRecordOwner(n).has_value();
         })) {
      const std::string name = p.filename().string();
      const std::optional<std::string_view> partial_of = files::PartialFileOwner(name);
      const std::optional<std::string_view> record_of = files::ResumeRecordOwner(name);
      if (dir == downloads && (partial_of || record_of)) {
        const std::string artifact = path::Join({downloads, partial_of ? *partial_of : *record_of});
        if (isDownloading(launcher)) {
          if (partial_of) ok("download in progress " + p.string());
          continue;
        }
        if (Result<update::ResumablePartial> pair = update::ReadResumablePartial(artifact)) {
          if (partial_of) {
            ok("resumable download " + p.string() + " (" + std::to_string(pair->Have) + " of " +
               std::to_string(pair->Record.Size) + " bytes)");
          }
          continue;
        }
      }
      if (removedAtStart(paths, dir, p, pointer.has_value())) {
        leftover("partial or temporary file " + p.string());
      } else {
        bad("partial or temporary file " + p.string());
      }
    }
  }

  for (const auto& [name, p] : installed) out << "version  " << name << ": " << humanBytes(diskUsed(p)) << "\n";

  // Releases that failed to start are not a fault of the layout, but the
  // reason an update is not offered.
  if (Result<update::ReleaseRecord> record = update::ReadReleaseRecord(paths.StateDir); !record) {
    bad("release record: " + record.error().text());
  } else {
    for (const update::FailedRelease& f : record->Failed) {
      out << "failed   " << f.Version << (f.SHA256.empty() ? "" : " (sha256 " + f.SHA256 + ")") << " at "
          << f.FailedAt.FormatSeconds() << ": " << f.Reason << "\n";
    }
    if (!record->Failed.empty()) out << "         kestrilo-ctl forget-failed lets them be offered again\n";
  }
  if (std::optional<int64_t> bucket = update::ReadRolloutBucket(paths.StateDir)) {
    out << "rollout  bucket " << *bucket << " of " << update::kRolloutBuckets << "\n";
  }
  if (problems > 0) {
    out << problems << (problems == 1 ? " problem\n" : " problems\n");
    return kExitFailure;
  }
  return kExitOK;
}

int prune(const platform::AppPaths& paths, bool dry_run, std::ostream& out, std::ostream& err) {
  // The install tree has one owner at a time: held while the launcher is
  // asked, the pointer read, and the decision taken and carried out, so that
  // a bootstrap's or a staging's new version cannot appear unnamed in
  // between, and neither can start while we remove.
  Result<update::LayoutLock> layout = update::LayoutLock::Acquire(paths.CurrentPointerPath);
  if (!layout) {
    err << "kestrilo-ctl: prune refused: " << layout.error().text() << "\n";
    return kExitFailure;
  }

  // A launcher that downloads and unpacks a release writes a version that
  // the pointer does not name yet: only then is the tree not ours.
  std::set<std::string> keep_versions;
  bool release_to_stage = false;
  Result<ipc::response> resp = call(paths, ipc::kCommandGetStatus, kStatusDeadline);
  if (resp) {
    if (!resp->Status) {
      err << "kestrilo-ctl: prune refused: the running launcher "
          << (resp->Error.empty() ? "gave no status" : "answered: " + resp->Error) << "\n";
      return kExitFailure;
    }
    const ipc::Status& st = *resp->Status;
    if (isDownloading(st)) {
      err << "kestrilo-ctl: prune refused: the running launcher is downloading an update; "
             "try again when it has finished\n";
      return kExitFailure;
    }
    keep_versions.insert(st.CurrentVersion);
    keep_versions.insert(st.PendingVersion);
    keep_versions.insert(st.LatestVersion);
    // An available release not installed yet may reuse an archive that is
    // already downloaded.
    std::error_code ec;
    release_to_stage =
        !st.LatestVersion.empty() && !fs::exists(platform::VersionDir(paths.AppRoot, st.LatestVersion), ec);
  } else if (fs::exists(sessionPath(paths)) && !Is(resp.error(), ipc::ErrInvalidSession) &&
             !Is(resp.error(), ipc::ErrUnreachable)) {
    // Reached something that did not answer properly: it may be a launcher.
    err << "kestrilo-ctl: prune refused: cannot tell whether a launcher runs: " << resp.error().text() << "\n";
    return kExitFailure;
  }

  Result<update::CurrentPointer> pointer = update::ReadCurrentPointer(paths.CurrentPointerPath);
  if (!pointer) {
    err << "kestrilo-ctl: prune refused: " << pointer.error().text() << "\n";
    return kExitFailure;
  }
  const update::CurrentPointer& p = *pointer;
  for (const std::string& v : {p.CurrentVersion, p.PreviousVersion, p.LastKnownGoodVersion, p.PendingVersion}) {
    keep_versions.insert(v);
  }
  keep_versions.erase("");
  std::set<std::string> keep_dirs;
  for (const std::string& d : {versionDir(paths, p.CurrentAppPath, p.CurrentVersion),
                               versionDir(paths, p.PreviousAppPath, p.PreviousVersion)}) {
    if (!d.empty()) keep_dirs.insert(d);
  }
  for (const std::string& v : keep_versions) keep_dirs.insert(versionDir(paths, "", v));

  int failures = 0;
  size_t removed = 0;
  auto remove = [&](const fs::path& what) {
    std::error_code ec;
    uintmax_t size = diskUsed(what);
    if (fs::is_regular_file(fs::symlink_status(what, ec))) size = fs::file_size(what, ec);
    if (ec) size = 0;
    if (dry_run) {
      out << "would remove " << what.string() << " (" << humanBytes(size) << ")\n";
      return;
    }
    if (Error e = files::RemoveTree(what.string())) {
      err << "kestrilo-ctl: " << e.text() << "\n";
      ++failures;
      return;
    }
    ++removed;
    out << "removed " << what.string() << " (" << humanBytes(size) << ")\n";
  };

  // Staging directories are left to the start-time clean-up; links are not
  // versions of ours.
  for (const fs::path& dir : entries(paths.VersionsDir, [](std::string_view n) { return !platform::IsStagingName(n); })) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) continue;
    const std::string name = dir.filename().string();
    const std::string clean = path::Clean(dir.string());
    // Keep a version that the pointer names, and any directory that holds
    // one of the named version directories.
    bool named = keep_versions.contains(name) || keep_dirs.contains(clean);
    for (const std::string& k : keep_dirs) named = named || path::IsWithin(clean, k);
    if (!named) remove(dir);
  }

  // An archive is needed only until its release is unpacked, and every
  // version the pointer records is unpacked already. Downloads still in
  // progress (or left by a killed launcher, which its next start removes),
  // resume records and temporaries are not archives. A download that a later
  // attempt could continue is no more needed than an archive: its partial
  // file goes with its record, the record first, so that what a failure
  // leaves is a plain leftover for the start-time clean-up.
  if (!release_to_stage) {
    const std::string downloads = platform::DownloadsDir(paths.AppRoot);
    for (const fs::path& file : entries(downloads, [](std::string_view n) {
           return !files::PartialFileOwner(n) && !files::TempFileOwner(n) && !files::ResumeRecordOwner(n);
         })) {
      std::error_code ec;
      if (fs::is_regular_file(fs::symlink_status(file, ec))) remove(file);
    }
    for (const fs::path& file :
         entries(downloads, [](std::string_view n) { return files::PartialFileOwner(n).has_value(); })) {
      const std::string artifact = path::Join({downloads, *files::PartialFileOwner(file.filename().string())});
      if (!update::ReadResumablePartial(artifact)) continue;
      remove(files::ResumeRecordName(artifact));
      remove(file);
    }
  }
  if (!dry_run && removed == 0 && failures == 0) out << "nothing to remove\n";
  // What was said to be removed stays removed after a power cut.
  if (removed > 0) {
    for (const std::string& dir : {paths.VersionsDir, platform::DownloadsDir(paths.AppRoot)}) {
      if (Error e = files::SyncDir(dir); e && !IsNotExist(e)) {
        err << "kestrilo-ctl: " << e.text() << "\n";
        ++failures;
      }
    }
  }
  return failures > 0 ? kExitFailure : kExitOK;
}

int forgetFailed(const platform::AppPaths& paths, const std::string& version, std::ostream& out, std::ostream& err) {
  size_t forgotten = 0;
  Error e = update::ChangeReleaseRecord(paths.StateDir, [&](update::ReleaseRecord& r) {
    forgotten = std::erase_if(
        r.Failed, [&](const update::FailedRelease& f) { return version.empty() || f.Version == version; });
    return forgotten > 0;
  });
  if (e) {
    err << "kestrilo-ctl: forget-failed: " << e.text() << "\n";
    return kExitFailure;
  }
  if (forgotten == 0) {
    out << (version.empty() ? std::string("no failed release is recorded")
                            : "no failed release of version " + version + " is recorded")
        << "\n";
    return kExitOK;
  }
  out << "forgot " << forgotten << (forgotten == 1 ? " failed release" : " failed releases")
      << "; the next check offers " << (forgotten == 1 ? "it" : "them") << " again (kestrilo-ctl check)\n";
  return kExitOK;
}

int usage(std::ostream& err, const std::string& why) {
  err << "kestrilo-ctl: " << why << " (see kestrilo-ctl --help)\n";
  return kExitUsage;
}

}  // namespace

Result<platform::AppPaths> LayoutPaths() {
  if (const char* base = std::getenv(platform::kBaseDirEnv); base != nullptr && *base != '\0') {
    return platform::AppPathsFromBase(base);
  }
  return platform::DefaultAppPaths("");
}

int Run(const std::vector<std::string>& args, const platform::AppPaths& paths, std::ostream& out, std::ostream& err) {
  if (args.empty()) return usage(err, "a command is required");
  const std::string& cmd = args[0];
  std::vector<std::string> opts(args.begin() + 1, args.end());
  // Takes `flag` out of the options; true when it was there.
  auto flag = [&](const char* f) {
    auto it = std::find(opts.begin(), opts.end(), f);
    if (it == opts.end()) return false;
    opts.erase(it);
    return true;
  };
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    out << kUsage;
    return kExitOK;
  }
  if (flag("--help") || flag("-h")) {
    out << kUsage;
    return kExitOK;
  }
  int status = -1;
  if (cmd == "status") {
    bool as_json = flag("--json");
    if (opts.empty()) status = command(paths, ipc::kCommandGetStatus, kStatusDeadline, as_json, out, err);
  } else if (cmd == "check") {
    if (opts.empty()) status = command(paths, ipc::kCommandCheckNow, kCheckDeadline, false, out, err, true);
  } else if (cmd == "apply") {
    bool now = flag("--now");
    if (opts.empty()) {
      status = command(paths, now ? ipc::kCommandRestartAndApply : ipc::kCommandApplyOnRestart, kApplyDeadline, false,
                       out, err);
    }
  } else if (cmd == "doctor") {
    if (opts.empty()) status = doctor(paths, out);
  } else if (cmd == "install") {
    if (opts.size() != 2 || opts[0].starts_with("-") || opts[1].starts_with("-")) {
      return usage(err, "install takes the source (a version directory or a release archive) and its version");
    }
    status = Install(opts, paths, out, err);
  } else if (cmd == "forget-failed") {
    if (opts.size() <= 1 && (opts.empty() || !opts[0].starts_with("-"))) {
      status = forgetFailed(paths, opts.empty() ? "" : opts[0], out, err);
    } else {
      return usage(err, "forget-failed takes at most one version");
    }
  } else if (cmd == "prune") {
    bool dry_run = flag("--dry-run");
    if (opts.empty()) status = prune(paths, dry_run, out, err);
  } else {
    return usage(err, "unknown command \"" + cmd + "\"");
  }
  if (status < 0) return usage(err, "unexpected argument \"" + opts.front() + "\" for " + cmd);
  return status;
}

}  // namespace kestrilo::ctl
