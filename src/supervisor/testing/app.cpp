// A stand-in for the app in tests: started by the launcher as a version's
// executable, it speaks the app's side of the protocol in one of a few ways.
//
//   kestrilo-test-app MODE LOG
//
// It appends "start VERSION PID" to LOG, then per MODE:
//   ready        reports ready, sends a heartbeat, and runs until signalled
//   never        never reports ready and runs until signalled
//   ignore-term  never reports ready and ignores SIGTERM
//   exit-N       exits with status N at once
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "ipc/client.h"
#include "ipc/contract.h"
#include "ipc/line_reader.h"
#include "ipc/socket.h"

namespace {

using namespace kestrilo;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void Log(const std::string& path, const std::string& line) {
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Sends one request and returns the answer line, or the error's text.
std::string Send(const std::string& command, const json::Value& payload) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  Result<ipc::Conn> conn = ipc::dialLocal(ctx, Env(ipc::kEnvEndpoint));
  if (!conn) return conn.error().text();
  conn->SetReadDeadline(ctx.Deadline());
  conn->SetWriteDeadline(ctx.Deadline());
  ipc::request req{Env(ipc::kEnvToken), command, payload};
  if (Error err = conn->WriteAll(json::Encode(req) + "\n")) return err.text();
  return ipc::ReadLine(*conn, ipc::kMaxResponseBytes).line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::string log = argv[2];
  const std::string version = Env(ipc::kEnvExpectedVersion);
  Log(log, "start " + version + " " + std::to_string(getpid()));
  if (mode.rfind("exit-", 0) == 0) return std::atoi(mode.c_str() + 5);
  if (mode == "ignore-term") signal(SIGTERM, SIG_IGN);
  if (mode == "ready") {
    ipc::AppReadyEvent ready{version, getpid(), "", Time::Now()};
    Log(log, "ready " + Send(ipc::kCommandAppReady, json::Parse(json::Encode(ready)).value()));
    ipc::HeartbeatEvent beat{version, getpid(), "", Time::Now()};
    Log(log, "heartbeat " + Send(ipc::kCommandHeartbeat, json::Parse(json::Encode(beat)).value()));
  }
  for (;;) pause();
}
