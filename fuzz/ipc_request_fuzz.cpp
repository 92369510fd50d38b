// One request line from a local client, answered by the server's command
// table with a handler that only records; and the same bytes read as an
// answer line, as the client of the handoff reads one. The token is
// "fuzz-token"; apply-on-restart fails when the line's length is odd, and a
// command that waits finds the server busy when the length is a multiple of
// three, so every answer is reached.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "fuzz/fuzz_check.h"
#include "ipc/contract.h"
#include "ipc/server_internal.h"

namespace ipc = kestrilo::ipc;

namespace {

class RecordingHandler : public ipc::CommandHandler {
 public:
  bool apply_fails = false;
  int calls = 0;

  ipc::Status Activate(const kestrilo::Context&) override { return Named("activated"); }
  ipc::Status ApplyOnRestart(const kestrilo::Context&) override {
    if (!apply_fails) return Named("staged");
    ipc::Status s = Named(ipc::kStateError);
    s.LastError = "no update available";
    return s;
  }
  ipc::Status CheckNow(const kestrilo::Context&, const ipc::CheckNowRequest&) override { return Named("checking"); }
  kestrilo::Error Heartbeat(const ipc::HeartbeatEvent& event) override {
    ++calls;
    return event.Version.empty() ? kestrilo::Error::New("heartbeat without version") : kestrilo::Error();
  }
  kestrilo::Error NotifyAppReady(const ipc::AppReadyEvent& event) override {
    ++calls;
    FUZZ_CHECK(event.HeartbeatIntervalMs >= 0 && event.HeartbeatIntervalMs <= ipc::kMaxHeartbeatIntervalMs,
               "a ready report with a heartbeat interval out of range reaches the handler");
    return event.PID <= 0 ? kestrilo::Error::New("app-ready without pid") : kestrilo::Error();
  }
  ipc::Status RestartAndApply(const kestrilo::Context&) override {
    FUZZ_CHECK(false, "the restart is the server's to start, after the answer");
    return {};
  }
  kestrilo::Error SetChannel(const std::string& channel) override {
    ++calls;
    return channel.empty() ? kestrilo::Error::New("set-channel without channel") : kestrilo::Error();
  }
  ipc::Status Status() override { return Named("idle"); }

 private:
  ipc::Status Named(const char* state) {
    ++calls;
    ipc::Status s;
    s.State = state;
    s.CurrentVersion = "1.0.0";
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  RecordingHandler handler;
  handler.apply_fails = size % 2 == 1;
  int admissions = 0;
  ipc::LineAnswer answer = ipc::answerRequestLine(handler, kestrilo::Context::Background(), "fuzz-token", line, [&] {
    ++admissions;
    return size % 3 != 0;
  });
  const ipc::response& resp = answer.resp;

  // A refusal calls nothing and carries no status; an answer always does.
  FUZZ_CHECK(resp.Status.has_value() == (handler.calls > 0), "status and handler calls disagree");
  FUZZ_CHECK(resp.OK == resp.Error.empty(), "ok and error text disagree");
  FUZZ_CHECK(!answer.restart || resp.OK, "a restart after a failed answer");
  FUZZ_CHECK(admissions <= 1, "a command asks to be admitted twice");
  FUZZ_CHECK(admissions == 0 || size % 3 != 0 || (resp.Error == "launcher is busy" && handler.calls == 1),
             "a command turned away is run");

  // The answer goes out as one line that the client reads back.
  std::string out = kestrilo::json::Encode(resp);
  FUZZ_CHECK(out.find('\n') == std::string::npos, "an answer spans lines");
  kestrilo::Result<ipc::response> back = kestrilo::json::Decode<ipc::response>(out, ipc::kWireMaxDepth);
  FUZZ_CHECK(back.has_value(), "the client cannot read an answer");
  FUZZ_CHECK(back->OK == resp.OK && back->Error == resp.Error && back->Status.has_value() == resp.Status.has_value(),
             "an answer changes on its way");

  (void)kestrilo::json::Decode<ipc::response>(line, ipc::kWireMaxDepth);
  return 0;
}
