// The update worker's lines as the launcher reads them: a worker is a process
// that parses hostile input, and the launcher trusts its replies no more than
// an IPC peer's. Whatever is accepted keeps to its kind's shape and survives
// being written and read again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "update/worker_protocol.h"

using kestrilo::Result;
using namespace kestrilo::update;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<WorkerEvent> e = DecodeWorkerEvent(text);
  if (!e) return 0;
  std::string again;
  if (e->Event == kWorkerEventAlive) {
    FUZZ_CHECK(e->Moved >= 0, "alive count out of range accepted");
    again = EncodeAliveEvent(e->Moved);
  } else if (e->Event == kWorkerEventState) {
    FUZZ_CHECK(e->State == "downloading" || e->State == "verifying", "unknown state accepted");
    again = EncodeStateEvent(e->State);
  } else if (e->Event == kWorkerEventProgress) {
    FUZZ_CHECK(e->Downloaded >= 0 && e->Downloaded <= e->Total, "progress out of range accepted");
    again = EncodeProgressEvent(e->Downloaded, e->Total);
  } else if (e->Event == kWorkerEventLockFallback || e->Event == kWorkerEventFailed ||
             e->Event == kWorkerEventDeltaFallback) {
    FUZZ_CHECK(!e->Error.empty(), "event without its error accepted");
    again = e->Event == kWorkerEventFailed          ? EncodeFailedEvent(kestrilo::Error::New(e->Error, e->Code))
            : e->Event == kWorkerEventDeltaFallback ? EncodeDeltaFallbackEvent(e->Error)
                                                    : EncodeLockFallbackEvent(e->Error);
  } else if (e->Event == kWorkerEventDelta) {
    FUZZ_CHECK(!e->FromVersion.empty(), "delta event without its version accepted");
    again = EncodeDeltaEvent(e->FromVersion);
  } else if (e->Event == kWorkerEventInstalled) {
    FUZZ_CHECK(!e->Path.empty(), "installed event without a path accepted");
    again = EncodeInstalledEvent(e->Path);
  } else {
    FUZZ_CHECK(e->Event == kWorkerEventChecked, "unknown event accepted");
    FUZZ_CHECK(!e->Release.Validate(), "invalid release accepted");
    again = EncodeCheckedEvent(e->Release);
  }
  FUZZ_CHECK(again.ends_with('\n'), "event line without its line feed");
  Result<WorkerEvent> back = DecodeWorkerEvent(std::string_view(again).substr(0, again.size() - 1));
  FUZZ_CHECK(back.has_value(), "written event does not read back");
  FUZZ_CHECK(back->Event == e->Event, "event changes when written and read back");
  FUZZ_CHECK(back->Moved == e->Moved, "alive count changes when written and read back");

  // The same bytes as a request, which the worker reads.
  (void)DecodeWorkerRequest(text);
  return 0;
}
