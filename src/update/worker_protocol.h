// The update worker's wire: one request line from the launcher on the
// worker's standard input, then event lines from the worker on its standard
// output, the last of them its result. Every line is one compact JSON object
// and a line feed. The launcher reads the worker's lines as it reads an IPC
// peer's: under a byte limit and a nesting cap, every value checked.
//
// The request: {"protocol":1,"op":"check"|"install","check":{...},"install":{...}}
// with the record the operation needs (update/worker.h). A worker refuses a
// protocol it does not speak: a launcher may find a newer worker beside it
// after an apply replaced both files while it ran. Members that a side does
// not know are ignored, so a request's new members (an install's base, for
// deltas) need no new protocol: a worker that ignores them installs from the
// archive, and only a request that names a base gets the delta events.
//
// The events:
//   {"event":"alive","moved":N}                       a sign of life: at most once a
//                                                     second, and only when the work
//                                                     moved since the last one; N, the
//                                                     work's progress count, grows
//                                                     with every one
//   {"event":"state","state":"downloading"|"verifying"}
//   {"event":"progress","downloaded":N,"total":N}
//   {"event":"lock-fallback","error":"..."}           InstallEvents::OnLockFallback
//   {"event":"delta","fromVersion":"..."}             InstallEvents::OnDelta
//   {"event":"delta-fallback","error":"..."}          InstallEvents::OnDeltaFallback
//   {"event":"checked","release":{...manifest...}}    a check's result
//   {"event":"installed","path":"..."}                an install's result
//   {"event":"failed","error":"...","code":"UPDATE_..."}  either's failure, with
//                                                     its code (base/error.h)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "manifest/manifest.h"
#include "update/worker.h"

namespace kestrilo::update {

inline constexpr int64_t kWorkerProtocolVersion = 1;
inline constexpr const char* kWorkerOpCheck = "check";
inline constexpr const char* kWorkerOpInstall = "install";

// The longest line either side reads, its line feed included. A request
// carries one release record; a reply at most one too, whose text the
// writer's escapes can make a few times longer than the manifest's 256 KiB.
inline constexpr int64_t kMaxWorkerRequestBytes = 1 << 20;
inline constexpr int64_t kMaxWorkerReplyBytes = 4 << 20;
// The most of a worker's error text ("failed", "lock-fallback",
// "delta-fallback") that the launcher keeps; a longer one is cut to this
// many bytes and "..." (Shorten, base/quote.h).
inline constexpr size_t kMaxWorkerErrorBytes = 4096;
// The deepest nesting of either: a release's delta, in the release's list of
// deltas, inside a request inside the line.
inline constexpr size_t kMaxWorkerLineDepth = 5;

struct WorkerRequest {
  int64_t Protocol = 0;
  std::string Op{};
  CheckRequest Check{};
  InstallRequest Install{};

  static auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("protocol", &WorkerRequest::Protocol), Field("op", &WorkerRequest::Op),
                           Field("check", &WorkerRequest::Check), Field("install", &WorkerRequest::Install));
  }
};

// The request line, line feed included.
std::string EncodeWorkerRequest(const WorkerRequest& request);
// A request line without its line feed: "worker request: <reason>" for text
// that is no request, "worker request: unsupported protocol <n>" and
// "worker request: unknown op %q".
Result<WorkerRequest> DecodeWorkerRequest(std::string_view line);

inline constexpr const char* kWorkerEventAlive = "alive";
inline constexpr const char* kWorkerEventState = "state";
inline constexpr const char* kWorkerEventProgress = "progress";
inline constexpr const char* kWorkerEventLockFallback = "lock-fallback";
inline constexpr const char* kWorkerEventDelta = "delta";
inline constexpr const char* kWorkerEventDeltaFallback = "delta-fallback";
inline constexpr const char* kWorkerEventChecked = "checked";
inline constexpr const char* kWorkerEventInstalled = "installed";
inline constexpr const char* kWorkerEventFailed = "failed";

// One event as read. Only the members of its kind are set.
struct WorkerEvent {
  std::string Event{};
  std::string State{};
  int64_t Downloaded = 0;
  int64_t Total = 0;
  int64_t Moved = 0;                  // "alive": 0 from a worker that sends no count
  std::string Error{};                // "failed", "lock-fallback" and "delta-fallback"
  ErrorCode Code = ErrorCode::kNone;  // "failed": kOther when its code is missing or unknown
  std::string FromVersion{};          // "delta"
  std::string Path{};                 // "installed"
  manifest::Manifest Release{};       // "checked"
};

// The event lines, line feed included.
std::string EncodeAliveEvent(int64_t moved);
std::string EncodeStateEvent(std::string_view state);
std::string EncodeProgressEvent(int64_t downloaded, int64_t total);
std::string EncodeLockFallbackEvent(std::string_view warning);
std::string EncodeDeltaEvent(std::string_view from_version);
std::string EncodeDeltaFallbackEvent(std::string_view error);
std::string EncodeCheckedEvent(const manifest::Manifest& release);
std::string EncodeInstalledEvent(std::string_view path);
std::string EncodeFailedEvent(const Error& error);

// An event line without its line feed, checked for its own shape only (what
// may come when is the reader's to check): the JSON reader's error; "event
// is not an object"; "unknown event %q"; "state %q is no worker state"; "delta event without a
// version"; "alive count out of range";
// "progress out of range"; "failed event without an error"; "installed event
// without a path"; a checked release's Validate error. The %q texts are cut
// short (QuoteShort), and an event's error to kMaxWorkerErrorBytes.
Result<WorkerEvent> DecodeWorkerEvent(std::string_view line);

}  // namespace kestrilo::update
