// Helpers shared by the ipc tests: a CommandHandler that records its calls,
// and a plain blocking client that speaks raw bytes.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "ipc/contract.h"

namespace kestrilo::ipc::testing {

// Test peers write to servers that may be gone; that must fail the write,
// not end the test binary.
#ifdef MSG_NOSIGNAL
inline constexpr int kSendFlags = MSG_NOSIGNAL;
#else
inline constexpr int kSendFlags = 0;
#endif

// A handler with a fixed status per operation that records every call.
class RecordingHandler : public CommandHandler {
 public:
  struct Call {
    std::string op;
    AppReadyEvent ready;
    HeartbeatEvent heartbeat;
    const Signal* ctx_done = nullptr;  // identifies the context the call got
    std::string channel = "";          // what SetChannel got
  };

  ipc::Status status;               // returned by Status
  ipc::Status activate_status;      // returned by Activate
  ipc::Status apply_status;         // returned by ApplyOnRestart
  ipc::Status check_status;         // returned by CheckNow
  kestrilo::Error ready_error;      // returned by NotifyAppReady
  kestrilo::Error heartbeat_error;  // returned by Heartbeat
  kestrilo::Error channel_error;    // returned by SetChannel
  // When set, these block until released.
  std::function<void()> before_activate;
  std::function<void()> before_apply;
  std::function<void()> before_check;

  ipc::Status Activate(const Context& ctx) override {
    Record({"Activate", {}, {}, &ctx.Done()});
    if (before_activate) before_activate();
    return activate_status;
  }
  ipc::Status ApplyOnRestart(const Context& ctx) override {
    Record({"ApplyOnRestart", {}, {}, &ctx.Done()});
    if (before_apply) before_apply();
    return apply_status;
  }
  ipc::Status CheckNow(const Context& ctx, const CheckNowRequest& request) override {
    // A user-initiated check is told apart by its name.
    Record({request.UserInitiated ? "CheckNow user-initiated" : "CheckNow", {}, {}, &ctx.Done()});
    if (before_check) before_check();
    return check_status;
  }
  kestrilo::Error Heartbeat(const HeartbeatEvent& event) override {
    Record({"Heartbeat", {}, event, nullptr});
    return heartbeat_error;
  }
  kestrilo::Error NotifyAppReady(const AppReadyEvent& event) override {
    Record({"NotifyAppReady", event, {}, nullptr});
    return ready_error;
  }
  ipc::Status RestartAndApply(const Context& ctx) override {
    Record({"RestartAndApply", {}, {}, &ctx.Done()});
    restarted_.Raise();
    return status;
  }
  kestrilo::Error SetChannel(const std::string& channel) override {
    Record({"SetChannel", {}, {}, nullptr, channel});
    return channel_error;
  }
  ipc::Status Status() override {
    Record({"Status", {}, {}, nullptr});
    return status;
  }

  std::vector<Call> Calls() const {
    MutexLock lock(mu_);
    return calls_;
  }
  std::vector<std::string> Ops() const {
    std::vector<std::string> ops;
    for (const Call& c : Calls()) ops.push_back(c.op);
    return ops;
  }
  void ClearCalls() {
    MutexLock lock(mu_);
    calls_.clear();
  }
  const Signal& Restarted() const { return restarted_; }

 private:
  void Record(Call call) {
    MutexLock lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable Mutex mu_;
  std::vector<Call> calls_ GUARDED_BY(mu_);
  Signal restarted_;
};

// A gate a handler can wait at until the test opens it.
class Gate {
 public:
  void Open() { open_.Raise(); }
  void Wait() const { open_.WaitFor(std::chrono::seconds(10)); }
  // Raised when someone arrives at the gate.
  const Signal& Arrived() const { return arrived_; }
  std::function<void()> Hook() {
    return [this] {
      arrived_.Raise();
      Wait();
    };
  }

 private:
  Signal open_;
  Signal arrived_;
};

// Leaves a socket file at `path` that nobody listens on, as a launcher that
// has exited does. True when the file was made.
inline bool MakeStaleSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    close(fd);
    return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A blocking unix socket connected to `path`, with receive and send time-outs
// so that a test never hangs; -1 on failure.
inline int RawConnect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
#ifdef SO_NOSIGPIPE
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

inline bool RawSend(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, kSendFlags);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Everything until the peer closes (or the time-out).
inline std::string RawReadAll(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends `data`, optionally shuts the sending side, and returns all that comes
// back.
inline std::string RoundTrip(const std::string& path, const std::string& data, bool shut_write = false) {
  int fd = RawConnect(path);
  if (fd < 0) return "<connect failed>";
  RawSend(fd, data);
  if (shut_write) shutdown(fd, SHUT_WR);
  std::string out = RawReadAll(fd);
  close(fd);
  return out;
}

// The request line for `command` with `token` and an optional raw payload.
inline std::string RequestLine(const std::string& token, const std::string& command, const std::string& payload = "") {
  std::string line = "{\"token\":\"" + token + "\",\"command\":\"" + command + "\"";
  if (!payload.empty()) line += ",\"payload\":" + payload;
  return line + "}\n";
}

// Counts the entries of a directory (not "." and ".."); -1 when it cannot be
// read.
inline int CountEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  closedir(d);
  return n;
}

// Open descriptors of this process (the one used for counting included).
inline int OpenDescriptors() { return CountEntries("/dev/fd"); }
// Threads of this process, where the system tells (-1 elsewhere).
inline int ThreadCount() { return CountEntries("/proc/self/task"); }

}  // namespace kestrilo::ipc::testing
