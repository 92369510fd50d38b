/*
 * Turns requests and events into single lines of JSON and back. Encoders put one object on a line
 * that ends in a line feed and do not check their arguments. Decoders do the checking: first the
 * JSON and its depth, then the rules for the given op or event, and they copy out just the members
 * that this kind of event uses. Rules that depend on the request, such as the expected channel or
 * install path, are left to the caller. The functions share no state.
 */
#include "update/worker_protocol.h"

#include "base/quote.h"
#include "update/pointer.h"

namespace kestrilo::update {

namespace {

// An event as it is decoded: every member any event has.
struct WireEvent {
  std::string Event;
  std::string State;
  // The defaults also stand for members missing from the line, so an alive event without "moved"
  // reads as a count of 0.
  int64_t Downloaded = 0;
  int64_t Total = 0;
  int64_t Moved = 0;
  std::string Error;
  std::string Code;
  std::string FromVersion;
  std::string Path;
  manifest::Manifest Release;

  // Ties the JSON names to the members. A new member needs an entry here as well, or it is not
  // read.
  static auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("event", &WireEvent::Event), Field("state", &WireEvent::State),
                           Field("downloaded", &WireEvent::Downloaded), Field("total", &WireEvent::Total),
                           Field("moved", &WireEvent::Moved), Field("error", &WireEvent::Error),
                           Field("code", &WireEvent::Code), Field("fromVersion", &WireEvent::FromVersion),
                           Field("path", &WireEvent::Path), Field("release", &WireEvent::Release));
  }
};

// Line feeds inside strings are escaped by JSON, so the one added here can serve as the end of the
// message.
std::string line(json::Value v) {
  std::string out;
  json::AppendValue(out, v, false);
  out += '\n';
  return out;
}

// Puts "event" in front of the other members: "alive" with moved 3 becomes
// {"event":"alive","moved":3}.
std::string event(const char* name, std::vector<json::Value::Member> members = {}) {
  members.insert(members.begin(), {"event", name});
  return line(json::Value::Object(std::move(members)));
}

}  // namespace

std::string EncodeWorkerRequest(const WorkerRequest& request) { return json::Encode(request) + "\n"; }

// Refuses in order: bad JSON or too deep nesting, then the protocol, then the op. Each text starts
// with "worker request: ". The values inside the request are passed on as sent, with no defaults
// filled in.
Result<WorkerRequest> DecodeWorkerRequest(std::string_view text) {
  Result<WorkerRequest> request = json::Decode<WorkerRequest>(text, kMaxWorkerLineDepth);
  if (!request) return Fail(Error::Wrap("worker request: " + request.error().text(), request.error()));
  if (request->Protocol != kWorkerProtocolVersion) {
    return Fail(Error::New("worker request: unsupported protocol " + std::to_string(request->Protocol)));
  }
  if (request->Op != kWorkerOpCheck && request->Op != kWorkerOpInstall) {
    return Fail(Error::New("worker request: unknown op " + Quote(request->Op)));
  }
  return request;
}

std::string EncodeAliveEvent(int64_t moved) { return event(kWorkerEventAlive, {{"moved", moved}}); }

std::string EncodeStateEvent(std::string_view state) { return event(kWorkerEventState, {{"state", state}}); }

std::string EncodeProgressEvent(int64_t downloaded, int64_t total) {
  return event(kWorkerEventProgress, {{"downloaded", downloaded}, {"total", total}});
}

std::string EncodeLockFallbackEvent(std::string_view warning) {
  return event(kWorkerEventLockFallback, {{"error", warning}});
}

std::string EncodeDeltaEvent(std::string_view from_version) {
  return event(kWorkerEventDelta, {{"fromVersion", from_version}});
}

std::string EncodeDeltaFallbackEvent(std::string_view error) {
  return event(kWorkerEventDeltaFallback, {{"error", error}});
}

// Joined by hand because json::Encode gives the release as finished text, which goes in as it is;
// as a string member it would be quoted.
std::string EncodeCheckedEvent(const manifest::Manifest& release) {
  std::string out = "{\"event\":";
  json::AppendString(out, kWorkerEventChecked);
  out += ",\"release\":" + json::Encode(release) + "}\n";
  return out;
}

std::string EncodeInstalledEvent(std::string_view path) { return event(kWorkerEventInstalled, {{"path", path}}); }

// The code travels by name, and ErrorCodeFromName turns it back on the other side.
std::string EncodeFailedEvent(const Error& error) {
  return event(kWorkerEventFailed, {{"error", error.text()}, {"code", ErrorCodeName(error.code())}});
}

Result<WorkerEvent> DecodeWorkerEvent(std::string_view text) {
  Result<json::Value> v = json::Parse(text, kMaxWorkerLineDepth);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(Error::New("event is not an object"));
  WireEvent wire;
  if (Error err = json::DecodeValue(*v, wire)) return Fail(err);
  // Starts with the name alone. Each branch adds its own members, so a stray "path" in an alive
  // event does not reach the caller.
  WorkerEvent out{.Event = wire.Event};
  const std::string& e = wire.Event;
  if (e == kWorkerEventAlive) {
    if (wire.Moved < 0) return Fail(Error::New("alive count out of range"));
    out.Moved = wire.Moved;
    return out;
  }
  if (e == kWorkerEventState) {
    // Other states, such as "staged", are not a worker's to report.
    if (wire.State != "downloading" && wire.State != "verifying") {
      return Fail(Error::New("state " + QuoteShort(wire.State) + " is no worker state"));
    }
    out.State = wire.State;
    return out;
  }
  if (e == kWorkerEventProgress) {
    // Equal values pass, so 10 of 10 and 0 of 0 are fine, while 11 of 10 is refused. Whether the
    // total fits the release is not known here.
    if (wire.Downloaded < 0 || wire.Total < 0 || wire.Downloaded > wire.Total) {
      return Fail(Error::New("progress out of range"));
    }
    out.Downloaded = wire.Downloaded;
    out.Total = wire.Total;
    return out;
  }
  if (e == kWorkerEventDelta) {
    if (wire.FromVersion.empty()) return Fail(Error::New("delta event without a version"));
    out.FromVersion = wire.FromVersion;
    return out;
  }
  if (e == kWorkerEventLockFallback || e == kWorkerEventFailed || e == kWorkerEventDeltaFallback) {
    if (wire.Error.empty()) return Fail(Error::New(e + " event without an error"));
    // The launcher logs the text and answers with it: a worker's own is a
    // line or two, so only a broken or hostile one loses anything here.
    out.Error = Shorten(wire.Error, kMaxWorkerErrorBytes);
    // A missing or unknown name becomes kOther and does not refuse the event.
    if (e == kWorkerEventFailed) out.Code = ErrorCodeFromName(wire.Code);
    return out;
  }
  if (e == kWorkerEventInstalled) {
    if (wire.Path.empty()) return Fail(Error::New("installed event without a path"));
    out.Path = wire.Path;
    return out;
  }
  if (e == kWorkerEventChecked) {
    // Validated before it is moved out, so a caller does not get a release with, say, size 0.
    if (Error err = wire.Release.Validate()) return Fail(err);
    out.Release = std::move(wire.Release);
    return out;
  }
  // The name may be as long as the line, so just a short prefix is quoted.
  return Fail(Error::New("unknown event " + QuoteShort(e)));
}

// Zero means not set and takes the default; other values stay, including negative ones such as -1.
// The count() is right as long as the constant is a duration in nanoseconds.
CheckRequest WithDefaults(CheckRequest request) {
  if (request.TimeoutNanos == 0) request.TimeoutNanos = kManifestTimeoutDefault.count();
  if (request.MaxBytes == 0) request.MaxBytes = kMaxManifestBytesDefault;
  return request;
}

// Follows the same rule for the install's two waits and its size limit.
InstallRequest WithDefaults(InstallRequest request) {
  if (request.StallTimeoutNanos == 0) request.StallTimeoutNanos = kDownloadStallDefault.count();
  if (request.MaxBytes == 0) request.MaxBytes = kMaxArtifactBytesDefault;
  if (request.LockWaitNanos == 0) request.LockWaitNanos = kLayoutLockWait.count();
  return request;
}

}  // namespace kestrilo::update
