// kestrilo-ctl prune: removes the installed versions and the downloads that
// nothing live names, one pass over each directory with the layout's own
// names (platform::Classify) and the live set.
#include <system_error>

#include "base/file_names.h"
#include "base/files.h"
#include "base/path.h"
#include "ipc/client.h"
#include "tools/ctl/ctl_internal.h"
#include "update/resume_record.h"

namespace kestrilo::ctl {

namespace fs = std::filesystem;
using platform::EntryKind;
using platform::LayoutDir;

int Prune(const platform::AppPaths& paths, bool dry_run, std::ostream& out, std::ostream& err) {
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
  // the pointer does not name yet: only then is the tree not ours. The
  // version it stages stays unnamed by the pointer from the unpack's rename
  // until the launcher records it pending, after the worker let go of the
  // layout lock: its report names it all that time.
  std::optional<ipc::Status> launcher;
  Result<ipc::response> resp = Call(paths, ipc::kCommandGetStatus, kStatusDeadline);
  if (resp) {
    if (!resp->Status) {
      err << "kestrilo-ctl: prune refused: the running launcher "
          << (resp->Error.empty() ? "gave no status" : "answered: " + resp->Error) << "\n";
      return kExitFailure;
    }
    launcher = *resp->Status;
    if (IsDownloading(launcher)) {
      err << "kestrilo-ctl: prune refused: the running launcher is downloading an update; "
             "try again when it has finished\n";
      return kExitFailure;
    }
    if (IsStaging(launcher)) {
      err << "kestrilo-ctl: prune refused: the running launcher is staging "
          << (launcher->StagingVersion.empty() ? std::string("an update") : "update " + launcher->StagingVersion)
          << "; try again when it has finished\n";
      return kExitFailure;
    }
  } else if (fs::exists(SessionPath(paths)) && !Is(resp.error(), ipc::ErrInvalidSession) &&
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
  const platform::LiveSet live = LiveSetOf(paths, &*pointer, launcher);
  // An available release not installed yet may reuse an archive that is
  // already downloaded.
  std::error_code exists_ec;
  const bool release_to_stage = launcher && !launcher->LatestVersion.empty() &&
                                !fs::exists(platform::VersionDir(paths.AppRoot, launcher->LatestVersion), exists_ec);

  int failures = 0;
  size_t removed = 0;
  auto remove = [&](const fs::path& what) {
    std::error_code ec;
    uintmax_t size = DiskUsed(what);
    if (fs::is_regular_file(fs::symlink_status(what, ec))) size = fs::file_size(what, ec);
    if (ec) size = 0;
    if (dry_run) {
      out << "would remove " << what.string() << " (" << HumanBytes(size) << ")\n";
      return;
    }
    if (Error e = files::RemoveTree(what.string())) {
      err << "kestrilo-ctl: " << e.text() << "\n";
      ++failures;
      return;
    }
    ++removed;
    out << "removed " << what.string() << " (" << HumanBytes(size) << ")\n";
  };

  // A version that nothing live names goes. Staging directories are left to
  // the start-time clean-up; links are not versions of ours.
  for (const fs::path& dir : Entries(paths.VersionsDir)) {
    const std::string name = dir.filename().string();
    const EntryKind kind = platform::Classify(LayoutDir::kVersions, name).kind;
    if (kind == EntryKind::kStaging || kind == EntryKind::kBootstrapStaging) continue;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) continue;
    if (!live.Holds(paths.AppRoot, name)) remove(dir);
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
    for (const fs::path& file : Entries(downloads)) {
      const platform::LayoutEntry entry = platform::Classify(LayoutDir::kDownloads, file.filename().string());
      std::error_code ec;
      if (entry.kind == EntryKind::kArchive) {
        if (fs::is_regular_file(fs::symlink_status(file, ec))) remove(file);
      } else if (entry.kind == EntryKind::kPartialDownload) {
        const std::string artifact = path::Join({downloads, entry.of});
        if (!update::ReadResumablePartial(artifact)) continue;
        remove(files::ResumeRecordName(artifact));
        remove(file);
      }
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

}  // namespace kestrilo::ctl
