// kestrilo-ctl prune: the launcher's own prune (update::PruneLayout), which
// also keeps what the running launcher names, and refuses while it writes
// into the layout.
#include "update/prune.h"

#include <system_error>

#include "ipc/client.h"
#include "tools/ctl/ctl_internal.h"

namespace kestrilo::ctl {

namespace fs = std::filesystem;

namespace {

// A launcher that downloads and unpacks a release writes a version that the
// pointer does not name yet: only then is the tree not ours. The version it
// stages stays unnamed by the pointer from the unpack's rename until the
// launcher records it pending, after the worker let go of the layout lock:
// its report names it all that time. Asked with the layout lock held.
Result<update::LauncherNames> askLauncher(const platform::AppPaths& paths) {
  update::LauncherNames names;
  Result<ipc::response> resp = Call(paths, ipc::kCommandGetStatus, kStatusDeadline);
  if (!resp) {
    if (fs::exists(SessionPath(paths)) && !Is(resp.error(), ipc::ErrInvalidSession) &&
        !Is(resp.error(), ipc::ErrUnreachable)) {
      // Reached something that did not answer properly: it may be a launcher.
      return std::unexpected(Error::Wrap("cannot tell whether a launcher runs: " + resp.error().text(), resp.error()));
    }
    return names;
  }
  if (!resp->Status) {
    return std::unexpected(Error::New(std::string("the running launcher ") +
                                      (resp->Error.empty() ? "gave no status" : "answered: " + resp->Error)));
  }
  const std::optional<ipc::Status> launcher = *resp->Status;
  if (IsDownloading(launcher)) {
    return std::unexpected(Error::New("the running launcher is downloading an update; try again when it has finished"));
  }
  if (IsStaging(launcher)) {
    return std::unexpected(Error::New(
        "the running launcher is staging " +
        (launcher->StagingVersion.empty() ? std::string("an update") : "update " + launcher->StagingVersion) +
        "; try again when it has finished"));
  }
  names.Versions = {launcher->CurrentVersion, launcher->PendingVersion, launcher->LatestVersion,
                    launcher->StagingVersion};
  names.AvailableVersion = launcher->LatestVersion;
  return names;
}

}  // namespace

int Prune(const platform::AppPaths& paths, bool dry_run, std::ostream& out, std::ostream& err) {
  Result<update::PruneReport> report = update::PruneLayout({
      .AppRoot = paths.AppRoot,
      .DryRun = dry_run,
      .RunningLauncher = [&] { return askLauncher(paths); },
      .Lock = {},
  });
  if (!report) {
    err << "kestrilo-ctl: prune refused: " << report.error().text() << "\n";
    return kExitFailure;
  }
  for (const update::PrunedEntry& e : report->Removed) {
    out << (dry_run ? "would remove " : "removed ") << e.Path << " (" << HumanBytes(e.Bytes) << ")\n";
  }
  for (const Error& e : report->Failures) err << "kestrilo-ctl: " << e.text() << "\n";
  if (!dry_run && report->Removed.empty() && report->Failures.empty()) out << "nothing to remove\n";
  return report->Failures.empty() ? kExitOK : kExitFailure;
}

}  // namespace kestrilo::ctl
