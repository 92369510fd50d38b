// kestrilo-ctl status, check and apply: the exchanges with the running
// launcher, through its session file and its socket.
#include <filesystem>

#include "base/context.h"
#include "base/json.h"
#include "ipc/client.h"
#include "ipc/session.h"
#include "tools/ctl/ctl_internal.h"
#include "update/install_record.h"

namespace kestrilo::ctl {

namespace {

namespace fs = std::filesystem;

// Sends one command at a time to the running launcher and turns its answer into text or JSON and
// an exit code. Command and Channel get their status from answeredStatus, which writes the reason
// for a failure to the error stream; that in turn goes through Call, which finds the session file
// and the endpoint from the paths. LauncherStatus uses Call directly and keeps no reason. Nothing
// is cached between calls, so each answer is the launcher's state at that moment.
std::string endpoint(const platform::AppPaths& paths) { return ipc::EndpointForOS("", paths.LauncherDir); }

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

// The rollout bucket this install drew, for the status text; empty before
// its first check of a staged rollout.
std::string bucketNote(const platform::AppPaths& paths) {
  // Read from this install's own state directory, not from the launcher's answer, so `paths` must
  // belong to the launcher whose status is printed.
  std::optional<int64_t> bucket = update::ReadRolloutBucket(paths.StateDir);
  return bucket ? " (this install: bucket " + std::to_string(*bucket) + ")" : "";
}

// Labels are padded to twelve columns so that the values line up. State, current, latest, pending
// and heartbeat are printed in every case; the other lines appear only when their field has
// something to tell.
void printStatus(const ipc::Status& s, const platform::AppPaths& paths, std::ostream& out) {
  out << "state:      " << s.State << "\n";
  if (!s.LastError.empty()) {
    out << "error:      " << s.LastError << (s.LastErrorCode.empty() ? "" : " (" + s.LastErrorCode + ")") << "\n";
  }
  out << "current:    " << orDash(s.CurrentVersion) << "\n";
  out << "latest:     " << orDash(s.LatestVersion);
  // The order of the cases matters: a launcher that has not checked yet may have no check error
  // either, so testing the error first would let it pass for one that found no newer release.
  if (s.LatestVersion.empty()) {
    // What the dash stands for.
    if (s.ManifestURL.empty()) {
      out << " (no manifest URL: this launcher does not look for updates)";
    } else if (s.LastCheckAt.IsZero()) {
      out << " (not checked yet)";
    } else if (!s.LastCheckError.empty()) {
      out << " (the last check failed)";
    } else {
      out << " (no newer release on offer)";
    }
  }
  out << "\n";
  out << "pending:    " << orDash(s.PendingVersion) << "\n";
  if (!s.UpdatedFrom.empty()) out << "updated:    from " << s.UpdatedFrom << "\n";
  if (!s.RolledBackFrom.empty()) {
    out << "rollback:   from " << s.RolledBackFrom << (s.RollbackReason.empty() ? "" : " (" + s.RollbackReason + ")")
        << "\n";
  }
  if (!s.ManifestURL.empty()) out << "manifest:   " << s.ManifestURL << "\n";
  if (!s.LastCheckAt.IsZero()) {
    out << "checked:    " << s.LastCheckAt.Format()
        << (s.LastCheckError.empty() ? std::string(", ok") : ", failed: " + s.LastCheckError) << "\n";
  }
  if (!s.Channel.empty()) out << "channel:    " << s.Channel << "\n";
  // A halt outranks the percentage: halted at 25% prints only the halt. At 0% without a halt there
  // is no rollout line.
  if (s.RolloutHalted) {
    out << "rollout:    halted: the release is offered to no install\n";
  } else if (s.RolloutPercent > 0) {
    out << "rollout:    " << s.RolloutPercent << "% of installs" << bucketNote(paths) << "\n";
  }
  if (!s.MinimumVersion.empty()) {
    out << "minimum:    " << s.MinimumVersion << (s.UpdateRequired ? " (this version is older: update required)" : "")
        << "\n";
  }
  if (s.RequiredReleaseFailed) {
    out << "required:   the release this version must update to failed to start here and is not tried again "
           "(kestrilo-ctl doctor lists it)\n";
  }
  if (s.DownloadBytes > 0 || s.DownloadTotal > 0) {
    out << "download:   " << s.DownloadBytes;
    // Without a known total only the byte count is printed, which also keeps the division from a
    // zero divisor. Multiplying first matters in whole numbers: 50 of 200 gives 5000 / 200 = 25,
    // where 50 / 200 would already be 0.
    if (s.DownloadTotal > 0) {
      out << " of " << s.DownloadTotal << " bytes (" << (s.DownloadBytes * 100 / s.DownloadTotal) << "%)";
    } else {
      out << " bytes";
    }
    out << "\n";
  }
  out << "heartbeat:  " << (s.LastHeartbeatAt.IsZero() ? std::string("never") : s.LastHeartbeatAt.Format()) << "\n";
  if (!s.NotRespondingSince.IsZero()) {
    out << "app:        not responding since " << s.NotRespondingSince.Format() << "\n";
  }
}

}  // namespace

std::string SessionPath(const platform::AppPaths& paths) { return platform::SessionFilePath(paths.StateDir); }

// The deadline covers the whole exchange. Two failures are reworded to say that no launcher runs;
// any other error, and any answer, even a refusal, is returned as it came.
Result<ipc::response> Call(const platform::AppPaths& paths, const std::string& command, Duration deadline,
                           json::Value payload) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), deadline);
  Result<ipc::response> resp = ipc::Call(ctx, SessionPath(paths), endpoint(paths), command, std::move(payload));
  cancel();
  // A not-exist error does not tell which file was missing, so the session file is looked for
  // again before the message blames it.
  if (!resp && IsNotExist(resp.error()) && !fs::exists(SessionPath(paths))) {
    return Fail(Error::New("no running launcher: no session file at " + SessionPath(paths)));
  }
  // Left by a launcher that was killed: the dial error alone would not say
  // that nothing runs. The dial's error stays its cause, for prune.
  if (!resp && ipc::IsStaleSession(resp.error())) {
    return Fail(
        Error::Wrap("no running launcher: the session file at " + SessionPath(paths) + " is stale", resp.error()));
  }
  return resp;
}

// Every failure becomes an empty result, so a caller cannot tell an absent launcher from one that
// missed the deadline. OK is not looked at: a status in a refusal is returned too.
std::optional<ipc::Status> LauncherStatus(const platform::AppPaths& paths) {
  Result<ipc::response> resp = Call(paths, ipc::kCommandGetStatus, kStatusDeadline);
  if (!resp || !resp->Status) return std::nullopt;
  return *resp->Status;
}

namespace {

// The status in the running launcher's answer to `word`; nothing, with the
// reason written to `err`, when it could not be asked, refused, or sent none.
std::optional<ipc::Status> answeredStatus(const platform::AppPaths& paths, const std::string& word, Duration deadline,
                                          json::Value payload, std::ostream& err) {
  Result<ipc::response> resp = Call(paths, word, deadline, std::move(payload));
  if (!resp) {
    err << "kestrilo-ctl: " << resp.error().text() << "\n";
    return std::nullopt;
  }
  // Tested before the status, so that a refusal counts as a failure even when it carries one.
  if (!resp->OK) {
    err << "kestrilo-ctl: " << word << " refused: " << (resp->Error.empty() ? "no reason given" : resp->Error) << "\n";
    return std::nullopt;
  }
  if (!resp->Status) {
    err << "kestrilo-ctl: " << word << ": the answer carries no status\n";
    return std::nullopt;
  }
  return *resp->Status;
}

}  // namespace

int Command(const platform::AppPaths& paths, const std::string& word, Duration deadline, bool as_json,
            std::ostream& out, std::ostream& err, bool error_state_fails, json::Value payload) {
  const std::optional<ipc::Status> status = answeredStatus(paths, word, deadline, std::move(payload), err);
  if (!status) return kExitFailure;
  if (as_json) {
    out << json::Encode(*status) << "\n";
  } else {
    printStatus(*status, paths, out);
  }
  // The status is already on `out` by now, and the failure goes to `err`, so JSON output stays
  // parseable. Without `error_state_fails`, a launcher in the error state still gives kExitOK,
  // since the question itself was answered.
  if (error_state_fails && status->State == ipc::kStateError) {
    err << "kestrilo-ctl: " << word
        << " failed: " << (status->LastError.empty() ? "no reason given" : status->LastError) << "\n";
    return kExitFailure;
  }
  return kExitOK;
}

// An empty name asks for the channel and sends an empty object; "beta" sends the set command with
// {"channel": "beta"}.
int Channel(const platform::AppPaths& paths, const std::string& name, std::ostream& out, std::ostream& err) {
  const bool set = !name.empty();
  json::Value payload = json::Value::Object();
  if (set) payload.members().emplace_back("channel", json::Value(name));
  const std::string word = set ? ipc::kCommandSetChannel : ipc::kCommandGetStatus;
  const std::optional<ipc::Status> status = answeredStatus(paths, word, kStatusDeadline, std::move(payload), err);
  if (!status) return kExitFailure;
  // Shows the channel from the launcher's answer, not the name asked for.
  out << "channel:    " << orDash(status->Channel) << (set ? " (from the next check on)" : "") << "\n";
  if (!status->ManifestURL.empty()) out << "manifest:   " << status->ManifestURL << "\n";
  return kExitOK;
}

}  // namespace kestrilo::ctl
