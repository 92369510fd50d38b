// The wire contract between the launcher, its app and a second launcher: the
// request and response lines, the two event payloads, the Status snapshot
// every answer carries, and the CommandHandler the server calls.
//
// Every message is one compact JSON object followed by a line feed; a
// connection carries one request and one response. Reading matches member
// names exactly, else regardless of letter case, ignores unknown members and
// fails on a value of the wrong type (the json codec's rules).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace kestrilo::ipc {

// The command words, compared byte for byte (letter case counts).
inline constexpr const char* kCommandActivate = "activate";
inline constexpr const char* kCommandAppReady = "app-ready";
inline constexpr const char* kCommandHeartbeat = "heartbeat";
inline constexpr const char* kCommandCheckNow = "check-now";
inline constexpr const char* kCommandGetStatus = "get-status";
inline constexpr const char* kCommandApplyOnRestart = "apply-on-restart";
inline constexpr const char* kCommandRestartAndApply = "restart-and-apply";
inline constexpr const char* kCommandSetChannel = "set-channel";

// What the launcher puts into the environment of the app it starts: where to
// reach it, the token every request carries, and the version it started.
inline constexpr const char* kEnvEndpoint = "KESTRILO_LAUNCHER_IPC_ENDPOINT";
inline constexpr const char* kEnvToken = "KESTRILO_LAUNCHER_IPC_TOKEN";
inline constexpr const char* kEnvExpectedVersion = "KESTRILO_LAUNCHER_EXPECTED_VERSION";

// How deeply a request or response line may nest. The contract needs two
// levels (a message and its payload or status); the rest is room for members
// a later app or launcher may add. A deeper line is refused as malformed
// before any of it is kept, and a tree this shallow costs a few kilobytes of
// stack at most wherever it is destroyed or written.
inline constexpr size_t kWireMaxDepth = 32;

// The most of an answer line that a client reads, its line feed included;
// the server never writes a longer one.
inline constexpr int64_t kMaxResponseBytes = 65536;

// The state word of a failed operation; "apply-on-restart" and
// "restart-and-apply" answer ok false when the status carries it. The other
// words are the update service's (update::State), which the supervisor
// reports and holds equal to this one.
inline constexpr const char* kStateError = "error";

// The supervisor's snapshot, the only view of it that the app and a second
// launcher get. JSON: keys in field order; "state" always written; the other
// texts left out when empty; the two counts left out when 0; publishedAt and
// lastHeartbeatAt always written (the zero time as 0001-01-01T00:00:00Z),
// each with the offset it was recorded with; notRespondingSince, and the
// members after the counts, only when they have a value. LastErrorCode comes
// after every other member, so that a reader that compares the lines of an
// older launcher finds them as they were; the download's rate and time left
// follow it, for the same reason.
struct Status {
  std::string State;
  std::string LastError;
  std::string CurrentVersion;
  std::string LatestVersion;
  std::string PendingVersion;
  std::string ManifestURL;
  std::string Channel;
  std::string Platform;
  Time PublishedAt;
  Time LastHeartbeatAt;
  // Since when the app has missed three heartbeats in a row of the interval
  // its ready report declared; the zero time while it answers, and when it
  // declared none.
  Time NotRespondingSince;
  std::string LauncherVersion;
  int64_t DownloadBytes = 0;
  int64_t DownloadTotal = 0;
  // The release controls of the release the last check saw: its rollout
  // share when the manifest set one, its minimum version, and whether this
  // install runs a version below that minimum and must update now.
  int64_t RolloutPercent = 0;
  std::string MinimumVersion;
  bool UpdateRequired = false;
  // Beside UpdateRequired: the release it must update to failed to start
  // here and is refused, so no update will come until someone helps.
  bool RequiredReleaseFailed = false;
  // What brought the running version in, in this launcher's run: the version
  // an update switched away from, or the version a rollback left and why.
  std::string UpdatedFrom;
  std::string RolledBackFrom;
  std::string RollbackReason;
  // The release this launcher downloads, verifies and unpacks, until the
  // pointer records it pending: a version directory that nothing else names
  // yet and no clean-up may take.
  std::string StagingVersion;
  // What kind of failure lastError is, when it tells one (the state is
  // "error"): a wire name of base/error.h's ErrorCode, "UPDATE_NETWORK" to
  // "UPDATE_OTHER". Empty when lastError is, or is only a note that goes with
  // another state.
  std::string LastErrorCode;
  // When this launcher last asked for the manifest (zero before its first
  // check), and that check's error when it failed: what the "latest" of a
  // status with no release on offer goes back to.
  Time LastCheckAt;
  std::string LastCheckError;
  // While a download runs: its rate over the last seconds, in bytes a
  // second, and the whole seconds it has left at that rate, as the launcher
  // measures them on its own clock; 0 (absent) while unknown.
  int64_t DownloadBytesPerSecond = 0;
  int64_t DownloadSecondsLeft = 0;
  // What the release on offer (latestVersion) brings, for the app to show:
  // its manifest's releaseNotes (at most 16 KiB) and releaseNotesURL.
  std::string ReleaseNotes;
  std::string ReleaseNotesURL;
  // The release the last check saw has its rollout halted (rolloutPercent
  // 0): nobody is offered it. RolloutPercent is then 0 and left out, as it
  // is for a release without a rollout.
  bool RolloutHalted = false;

  static auto JsonFields() {
    using json::Field;
    using json::Omit;
    return std::make_tuple(
        Field("state", &Status::State), Field("lastError", &Status::LastError, Omit::kEmpty),
        Field("currentVersion", &Status::CurrentVersion, Omit::kEmpty),
        Field("latestVersion", &Status::LatestVersion, Omit::kEmpty),
        Field("pendingVersion", &Status::PendingVersion, Omit::kEmpty),
        Field("manifestURL", &Status::ManifestURL, Omit::kEmpty), Field("channel", &Status::Channel, Omit::kEmpty),
        Field("platform", &Status::Platform, Omit::kEmpty), Field("publishedAt", &Status::PublishedAt, Omit::kEmpty),
        Field("lastHeartbeatAt", &Status::LastHeartbeatAt, Omit::kEmpty),
        Field("notRespondingSince", &Status::NotRespondingSince, Omit::kZero),
        Field("launcherVersion", &Status::LauncherVersion, Omit::kEmpty),
        Field("downloadBytes", &Status::DownloadBytes, Omit::kEmpty),
        Field("downloadTotal", &Status::DownloadTotal, Omit::kEmpty),
        Field("rolloutPercent", &Status::RolloutPercent, Omit::kEmpty),
        Field("minimumVersion", &Status::MinimumVersion, Omit::kEmpty),
        Field("updateRequired", &Status::UpdateRequired, Omit::kEmpty),
        Field("requiredReleaseFailed", &Status::RequiredReleaseFailed, Omit::kEmpty),
        Field("updatedFrom", &Status::UpdatedFrom, Omit::kEmpty),
        Field("rolledBackFrom", &Status::RolledBackFrom, Omit::kEmpty),
        Field("rollbackReason", &Status::RollbackReason, Omit::kEmpty),
        Field("stagingVersion", &Status::StagingVersion, Omit::kEmpty),
        Field("lastErrorCode", &Status::LastErrorCode, Omit::kEmpty),
        Field("lastCheckAt", &Status::LastCheckAt, Omit::kZero),
        Field("lastCheckError", &Status::LastCheckError, Omit::kEmpty),
        Field("downloadBytesPerSecond", &Status::DownloadBytesPerSecond, Omit::kEmpty),
        Field("downloadSecondsLeft", &Status::DownloadSecondsLeft, Omit::kEmpty),
        Field("releaseNotes", &Status::ReleaseNotes, Omit::kEmpty),
        Field("releaseNotesURL", &Status::ReleaseNotesURL, Omit::kEmpty),
        Field("rolloutHalted", &Status::RolloutHalted, Omit::kEmpty));
  }
};

// The longest heartbeat interval an app may declare. The server refuses a
// ready report that declares a longer one, or one below zero, as malformed:
// an interval the launcher cannot count on is no promise at all.
inline constexpr int64_t kMaxHeartbeatIntervalMs = 60 * 60 * 1000;

// The payload of "app-ready". HeartbeatIntervalMs is how often the app
// promises a heartbeat, in milliseconds; 0 (absent) declares none, and the
// launcher then draws nothing from the app's silence. Written only when not
// 0, so a ready report without one reads as before.
struct AppReadyEvent {
  std::string Version;
  int64_t PID = 0;
  std::string AppPath;
  Time StartedAt;
  int64_t HeartbeatIntervalMs = 0;

  static auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("version", &AppReadyEvent::Version), Field("pid", &AppReadyEvent::PID),
                           Field("appPath", &AppReadyEvent::AppPath), Field("startedAt", &AppReadyEvent::StartedAt),
                           Field("heartbeatIntervalMs", &AppReadyEvent::HeartbeatIntervalMs, json::Omit::kEmpty));
  }
};

// The payload of "heartbeat".
struct HeartbeatEvent {
  std::string Version;
  int64_t PID = 0;
  std::string AppPath;
  Time At;

  static auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("version", &HeartbeatEvent::Version), Field("pid", &HeartbeatEvent::PID),
                           Field("appPath", &HeartbeatEvent::AppPath), Field("at", &HeartbeatEvent::At));
  }
};

// The payload of "check-now". A check that a person asked for ("Check for
// updates..." in a menu, kestrilo-ctl check) is offered a release whatever
// its rollout share; one that the app makes on its own (at every start, say)
// waits for this install's turn like a scheduled check. Absent, empty or
// null: not user-initiated, so that an app that checks at every start cannot
// defeat a staged rollout.
struct CheckNowRequest {
  bool UserInitiated = false;

  static auto JsonFields() {
    return std::make_tuple(json::Field("userInitiated", &CheckNowRequest::UserInitiated, json::Omit::kEmpty));
  }
};

// The payload of "set-channel": the release channel to follow from the
// next check on.
struct SetChannelRequest {
  std::string Channel;

  static auto JsonFields() { return std::make_tuple(json::Field("channel", &SetChannelRequest::Channel)); }
};

// One message from client to server. Payload is absent when the member is
// missing and holds the raw value otherwise (JSON null included); only the
// commands that read it decode it, with json::DecodeValue. The server takes
// the payload apart from the rest and keeps it only once the token matched.
struct request {
  std::string Token;
  std::string Command;
  std::optional<json::Value> Payload;

  static auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("token", &request::Token), Field("command", &request::Command),
                           Field("payload", &request::Payload, json::Omit::kEmpty));
  }
};

// One message from server to client. "ok" is always written; "status" only
// when there is one, "error" only when not empty, "data" only when not null.
struct response {
  bool OK = false;
  std::optional<ipc::Status> Status;
  std::string Error;
  json::Value Data;

  static auto JsonFields() {
    using json::Field;
    using json::Omit;
    return std::make_tuple(Field("ok", &response::OK), Field("status", &response::Status, Omit::kEmpty),
                           Field("error", &response::Error, Omit::kEmpty),
                           Field("data", &response::Data, Omit::kEmpty));
  }
};

// What the server calls for the commands. The server calls these from many
// connection tasks and delayed-restart tasks at once, so an implementation
// must accept concurrent calls. ctx is always the context given to the
// server's Start, never one per request. The server holds no lock of its own
// while calling. Inside an implementing class the name Status is the
// operation, so the record is spelt ipc::Status there.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;

  virtual ipc::Status Activate(const Context& ctx) = 0;
  virtual ipc::Status ApplyOnRestart(const Context& ctx) = 0;
  virtual ipc::Status CheckNow(const Context& ctx, const CheckNowRequest& request) = 0;
  virtual Error Heartbeat(const HeartbeatEvent& event) = 0;
  virtual Error NotifyAppReady(const AppReadyEvent& event) = 0;
  virtual ipc::Status RestartAndApply(const Context& ctx) = 0;
  // "set-channel": the channel the app chose; its refusal is the answer's
  // error.
  virtual Error SetChannel(const std::string& channel) = 0;
  virtual ipc::Status Status() = 0;
};

}  // namespace kestrilo::ipc

namespace kestrilo::json::detail {

// An absent status is left out and null reads as absent, as the codec's
// own optional does; a raw member value is kept as read instead: present
// (null included) or absent.
template <>
struct Codec<std::optional<Value>> {
  static Error Decode(const Value& v, std::optional<Value>& out, std::string_view) {
    out = v;
    return {};
  }
  static void Encode(std::string& out, const std::optional<Value>& v, bool indent, int depth) {
    if (v) {
      AppendValue(out, *v, indent, depth);
    } else {
      out += "null";
    }
  }
  static bool Empty(const std::optional<Value>& v) { return !v.has_value(); }
};

}  // namespace kestrilo::json::detail
