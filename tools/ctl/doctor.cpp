// kestrilo-ctl doctor: the layout on disk, entry by entry, told by the
// layout's own names (platform::Classify) and the live set; the releases
// that failed to start here or missed their ready time once; and an app that
// the running launcher reports not responding.
#include <set>
#include <system_error>

#include "base/path.h"
#include "platform/executable.h"
#include "tools/ctl/ctl_internal.h"
#include "update/install_record.h"
#include "update/resume_record.h"

namespace kestrilo::ctl {

namespace {

namespace fs = std::filesystem;
using platform::EntryKind;
using platform::LayoutDir;

// Whether the next start of the launcher removes `entry` of a directory of
// kind `dir`, by the names its start-time clean-up goes by: the temporaries
// of the pointer and its backup (swept when the layout lock is taken), of
// the release record, the rollout bucket and the session file, of the stable
// launcher and its worker, and, when the pointer can be read (the clean-up
// of the downloads needs the versions it names), partial downloads, resume
// records and their temporaries that make no resumable pair. None of them is
// a directory: a directory of such a name is nobody's temporary and stays.
bool removedAtStart(LayoutDir dir, const platform::LayoutEntry& entry, bool is_directory, bool pointer_read) {
  if (is_directory) return false;
  if (dir == LayoutDir::kDownloads) {
    if (entry.kind == EntryKind::kPartialDownload || entry.kind == EntryKind::kResumeRecord) return pointer_read;
  }
  if (entry.kind != EntryKind::kTemporary) return false;
  switch (platform::Classify(dir, entry.of).kind) {
    case EntryKind::kPointer:
    case EntryKind::kPointerBackup:
      return dir == LayoutDir::kAppRoot;
    case EntryKind::kRecordFile:
    case EntryKind::kSessionFile:
    case EntryKind::kAppRecord:
      return dir == LayoutDir::kState;
    case EntryKind::kStableLauncherFile:
      return dir == LayoutDir::kLauncher;
    case EntryKind::kResumeRecord:
      return dir == LayoutDir::kDownloads && pointer_read;
    default:
      return false;
  }
}

bool isCompanion(EntryKind kind) {
  return kind == EntryKind::kTemporary || kind == EntryKind::kPartialDownload || kind == EntryKind::kResumeRecord;
}

}  // namespace

int Doctor(const platform::AppPaths& paths, std::ostream& out) {
  int problems = 0;
  auto ok = [&](const std::string& what) { out << "ok       " << what << "\n"; };
  auto bad = [&](const std::string& what) {
    out << "PROBLEM  " << what << "\n";
    ++problems;
  };
  // What a cut or a kill left and the next start clears: no problem.
  auto leftover = [&](const std::string& what) { out << "leftover " << what << ", removed at the next start\n"; };
  const std::optional<ipc::Status> launcher = LauncherStatus(paths);

  Result<update::CurrentPointer> pointer = update::ReadCurrentPointer(paths.CurrentPointerPath);
  if (!pointer) {
    bad("pointer " + paths.CurrentPointerPath + ": " + pointer.error().text());
  } else {
    ok("pointer " + paths.CurrentPointerPath);
    // Every version the pointer records is resolved as the current one is:
    // its recorded path, else its directory under the app root.
    auto resolve = [&](const std::string& role, const std::string& version, const std::string& app_path,
                       const std::string& note) {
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
    // A rollback goes to the last known good version's own directory.
    if (!p.LastKnownGoodVersion.empty()) resolve("last known good", p.LastKnownGoodVersion, "", "");
    if (!p.PendingVersion.empty()) resolve("pending", p.PendingVersion, "", " waits for the next start");
  }
  const platform::LiveSet live = LiveSetOf(paths, pointer ? &*pointer : nullptr, launcher);

  // One pass over every directory of the layout. In the versions directory
  // a live name is a version whatever it looks like; a staging directory is
  // the running launcher's while it stages, else a leftover. Everywhere,
  // temporaries of the layout's files and downloads that never completed are
  // told; one that a later attempt continues (a partial with its resume
  // record) is told once, by its partial file.
  std::vector<std::pair<std::string, fs::path>> installed;
  for (const auto& [dir, dir_path] : LayoutDirs(paths)) {
    for (const fs::path& p : Entries(dir_path)) {
      const std::string name = p.filename().string();
      const platform::LayoutEntry entry = platform::Classify(dir, name);
      std::error_code ec;
      const fs::file_status st = fs::symlink_status(p, ec);
      if (dir == LayoutDir::kVersions) {
        const bool staging = entry.kind == EntryKind::kStaging || entry.kind == EntryKind::kBootstrapStaging;
        if (live.Holds(paths.AppRoot, name) || !staging) {
          if (fs::is_symlink(st)) {
            out << "version  " << name << ": a link, not measured\n";
          } else if (fs::is_directory(st)) {
            installed.emplace_back(name, p);
          }
        } else if (entry.kind == EntryKind::kStaging && (IsDownloading(launcher) || IsStaging(launcher))) {
          ok("staging in progress " + p.string());
        } else if (pointer) {
          // The start clears them once it has read which versions the pointer names.
          leftover("staging directory " + p.string());
        } else {
          bad("leftover staging directory " + p.string());
        }
      }
      if (!isCompanion(entry.kind)) continue;
      if (dir == LayoutDir::kDownloads && entry.kind != EntryKind::kTemporary) {
        const std::string artifact = path::Join({dir_path, entry.of});
        if (IsDownloading(launcher)) {
          if (entry.kind == EntryKind::kPartialDownload) ok("download in progress " + p.string());
          continue;
        }
        if (Result<update::ResumablePartial> pair = update::ReadResumablePartial(artifact)) {
          if (entry.kind == EntryKind::kPartialDownload) {
            ok("resumable download " + p.string() + " (" + std::to_string(pair->Have) + " of " +
               std::to_string(pair->Record.Size) + " bytes)");
          }
          continue;
        }
      }
      if (removedAtStart(dir, entry, fs::is_directory(st), pointer.has_value())) {
        leftover("partial or temporary file " + p.string());
      } else {
        bad("partial or temporary file " + p.string());
      }
    }
  }

  for (const auto& [name, p] : installed) out << "version  " << name << ": " << HumanBytes(DiskUsed(p)) << "\n";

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
    // A miss is no failure: the release is offered again, with twice the
    // ready timeout.
    for (const update::MissedReadyRelease& m : record->MissedReady) {
      out << "missed   " << m.Version << (m.SHA256.empty() ? "" : " (sha256 " + m.SHA256 + ")") << " at "
          << m.MissedAt.FormatSeconds() << ": " << m.Reason << "; offered again with twice the ready timeout\n";
    }
  }
  if (std::optional<int64_t> bucket = update::ReadRolloutBucket(paths.StateDir)) {
    out << "rollout  bucket " << *bucket << " of " << update::kRolloutBuckets << "\n";
  }
  // An app that stopped sending the heartbeats it promised: the launcher
  // only reports it, and so does this; the layout is not at fault.
  if (launcher && !launcher->NotRespondingSince.IsZero()) {
    out << "app      not responding since " << launcher->NotRespondingSince.FormatSeconds() << "\n";
  }
  if (problems > 0) {
    out << problems << (problems == 1 ? " problem\n" : " problems\n");
    return kExitFailure;
  }
  return kExitOK;
}

}  // namespace kestrilo::ctl
