// The app of the launcher benchmarks: as small as a program gets. It sends its
// process id as one datagram to the Unix socket named by KESTRILO_BENCH_NOTIFY
// (the launcher gives the app null standard streams and closes every other
// descriptor, so a named socket is how it says that it runs) and waits to be
// killed.
//
// Built as `bench-app-ready` it first reports ready to the launcher over IPC
// when the launcher's endpoint is in its environment, and sends no heartbeat.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#ifdef KESTRILO_BENCH_APP_READY
#include "base/context.h"
#include "base/json.h"
#include "ipc/client.h"
#include "ipc/contract.h"
#include "ipc/line_reader.h"
#include "ipc/socket.h"

namespace {

using namespace kestrilo;

// One "app-ready" request; the answer is read and dropped.
void ReportReady(const std::string& endpoint) {
  const char* token = std::getenv(ipc::kEnvToken);
  const char* version = std::getenv(ipc::kEnvExpectedVersion);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  Result<ipc::Conn> conn = ipc::dialLocal(ctx, endpoint);
  if (!conn) return;
  conn->SetReadDeadline(ctx.Deadline());
  conn->SetWriteDeadline(ctx.Deadline());
  ipc::AppReadyEvent ready{version ? version : "", getpid(), "", Time::Now()};
  ipc::request req{token ? token : "", ipc::kCommandAppReady, json::Parse(json::Encode(ready)).value()};
  if (conn->WriteAll(json::Encode(req) + "\n")) return;
  ipc::ReadLine(*conn, ipc::kMaxResponseBytes);
}

}  // namespace
#endif

int main() {
#ifdef KESTRILO_BENCH_APP_READY
  if (const char* endpoint = std::getenv(kestrilo::ipc::kEnvEndpoint); endpoint && *endpoint) {
    ReportReady(endpoint);
  }
#endif
  if (const char* path = std::getenv("KESTRILO_BENCH_NOTIFY"); path && *path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    const pid_t pid = getpid();
    if (fd >= 0) sendto(fd, &pid, sizeof pid, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (fd >= 0) close(fd);
  }
  for (;;) pause();
}
