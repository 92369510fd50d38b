// Unix-domain stream sockets for the launcher's endpoint: listening under the
// single-instance lock, connecting within a context, and connections whose
// reads and writes wait with poll, bounded by optional deadlines and by an
// optional wake descriptor that interrupts them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/sync.h"
#include "platform/descriptor.h"

namespace kestrilo::ipc {

// Another live listener holds the endpoint's lock file.
extern const Error ErrEndpointInUse;
// A read or write passed its deadline ("i/o timeout").
extern const Error ErrTimeout;
// A read or write was interrupted through the wake descriptor.
extern const Error ErrInterrupted;
// The peer closed its sending side ("end of stream").
extern const Error ErrEndOfStream;
// A dial reached nobody: no listener at the endpoint (none there, refused, a
// name too long), or none that took the connection before the context
// ended. Is(err, ErrUnreachable) holds for such a dial's error, whose text
// and cause stay its own ("dial <endpoint>: connection refused").
extern const Error ErrUnreachable;

// What waitFd saw first.
enum class Readiness { kReady, kTimeout, kWoken, kFailed };

// Waits until `fd` reports one of `events` (fd -1 waits for nothing), the
// wake descriptor `wake_fd` becomes readable (-1 for none) or the deadline
// passes. kFailed leaves errno set.
Readiness waitFd(int fd, short events, const std::optional<TimePoint>& deadline, int wake_fd);

// The lock file that guards an endpoint: the endpoint's path with ".lock".
std::string lockPathFor(const std::string& endpoint);

// A pipe that becomes readable, for good, once Wake is called. Any number of
// threads may poll fd() while one calls Wake.
class WakePipe {
 public:
  static Result<std::unique_ptr<WakePipe>> New();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  void Wake();
  int fd() const { return pipe_.read.get(); }

 private:
  explicit WakePipe(platform::Pipe pipe) : pipe_(std::move(pipe)) {}
  platform::Pipe pipe_;
};

// One connected stream; closes its descriptor when destroyed. Not for use by
// two threads at once.
class Conn {
 public:
  struct ReadResult {
    size_t n = 0;
    Error err;  // ErrEndOfStream at the end, ErrTimeout, ErrInterrupted, or an errno error
  };

  Conn() = default;
  // Takes ownership of a non-blocking descriptor. `name` (the endpoint, or
  // empty) goes into error texts.
  Conn(int fd, std::string name);
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  ~Conn();

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // Deadlines for later reads and writes; nullopt waits without end.
  void SetReadDeadline(std::optional<TimePoint> deadline) { read_deadline_ = deadline; }
  void SetWriteDeadline(std::optional<TimePoint> deadline) { write_deadline_ = deadline; }
  // While waiting, also watch `fd` (not owned); once it is readable, waits end
  // with ErrInterrupted. -1 watches nothing.
  void SetWakeFd(int fd) { wake_fd_ = fd; }
  // Keeps `owner` alive as long as the connection (the owner of the wake fd).
  void KeepAlive(std::shared_ptr<void> owner) { keep_ = std::move(owner); }

  // Reads what is there, up to `cap` bytes, waiting for at least one byte.
  ReadResult Read(char* buf, size_t cap);
  // Writes all of `data`, waiting as needed.
  Error WriteAll(std::string_view data);
  void Close();

 private:
  // Waits until the descriptor reports `events`, the deadline passes or the
  // wake descriptor becomes readable.
  Error WaitFor(short events, const std::optional<TimePoint>& deadline, const char* op);

  platform::UniqueFd fd_;
  std::string name_;
  std::optional<TimePoint> read_deadline_;
  std::optional<TimePoint> write_deadline_;
  int wake_fd_ = -1;
  std::shared_ptr<void> keep_;
};

// A listening socket at an endpoint, together with the endpoint's lock.
class LocalListener {
 public:
  LocalListener() = default;
  LocalListener(LocalListener&& other) noexcept;
  LocalListener& operator=(LocalListener&& other) noexcept;
  ~LocalListener();

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Accepts one pending connection without waiting; the result is
  // non-blocking. Returns -1 with errno set when there is none or on failure.
  int Accept() const;
  // Closes the socket, removes the socket file and only then releases the
  // lock, so that no later listener's file is ever removed by this one.
  void Close();

 private:
  friend Result<LocalListener> listenLocal(const std::string& endpoint);
  platform::UniqueFd fd_;
  files::LockFile lock_;
  std::string path_;
};

// Listens at `endpoint`: creates its directory (mode 0700, with parents),
// takes an exclusive advisory lock on the lock file beside it without waiting,
// and only while holding it removes whatever stands at the path and binds
// there. The socket file gets mode 0600, whatever the umask, before anyone can
// connect. Fails with ErrEndpointInUse when another listener (in this process or
// another) holds the lock; otherwise the first failure unchanged. The lock
// lives as long as the listener.
Result<LocalListener> listenLocal(const std::string& endpoint);

// Connects to `endpoint`, giving up when `ctx` ends ("dial <endpoint>: "
// followed by the context's error). A connection that nobody took is
// ErrUnreachable (see there). The connection's waits are not bounded by
// anything yet.
Result<Conn> dialLocal(const Context& ctx, const std::string& endpoint);

}  // namespace kestrilo::ipc
