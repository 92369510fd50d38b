// The IPC server: accepts connections on the endpoint, reads one request line
// per connection under a size limit, refuses what is malformed, oversized or
// carries the wrong token, applies the command table through its
// CommandHandler, writes one response line and closes the connection.
//
// Refusals, each without a status: "malformed request", "payload too large",
// "bad token". Commands: "activate", "app-ready", "heartbeat", "check-now",
// "get-status", "apply-on-restart", "restart-and-apply"; any other word gets
// the status and "unknown command %q". A successful "restart-and-apply" calls
// RestartAndApply 250 ms after its reply was written, unless the server's
// context ends or Close comes first.
//
// Threads: Start leaves a closer task and an accepting task running. Every
// connection is served by a task of its own, and two counts, each capped at
// MaxConnections, bound them. `reading` counts the connections accepted and
// not waiting: those whose request is being read, and those being answered at
// once (a refusal, "app-ready", "heartbeat", "get-status", an unknown
// command). A connection accepted beyond that cap, or one whose task cannot
// be started, is closed at once without an answer, and accepting goes on.
// `waiting` counts the commands that can wait long in the handler
// ("activate", "check-now", "apply-on-restart", "restart-and-apply"): read,
// such a command leaves `reading` for `waiting` and stays there until its
// reply is written; one beyond that cap is not run but gets the status and
// "launcher is busy". So waiting commands never hold the places that the
// app's next "app-ready" or "heartbeat" needs, only idle peers do. A waiting
// command whose peer hangs up (a client that gave up on a long apply) gives
// its waiting place up at once: it moves to a third count, `abandoned`, also
// capped at MaxConnections, and its handler call runs on to its end (the work
// is shared; its reply finds nobody). One watching task, running while any
// command waits, polls the waiting connections for the hang-up; it never reads
// them. A peer that only shuts its sending side is still there and keeps its
// place. While `abandoned` is full, a gone peer's command keeps its waiting
// place until an abandoned one ends. So at most three times MaxConnections
// connections are served at once. A place is given
// back before its connection is closed, so a peer that has read its answer to
// the end finds it free. A peer has
// RequestReadTimeout to send its request line and ReplyWriteTimeout to take
// the reply; a peer that keeps its task longer is dropped. Threads are reused: the one
// that accepted a connection serves it and hands the accepting to an idle
// thread (or a new one); a thread idle for kWorkerIdleTimeout ends, so after
// a burst the server is back to two threads. Every delayed restart gets a task
// of its own. All belong to the server and end by Close (or the destructor).
// The server writes no log lines; its one lock (mu_, for handing the accepting
// over and for the two counts) is never held while it calls the handler or
// does I/O.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "ipc/contract.h"
#include "ipc/socket.h"
#include "platform/descriptor.h"

namespace kestrilo::ipc {

inline constexpr int64_t kDefaultMaxPayloadBytes = 65536;
// How long after the reply to "restart-and-apply" the restart begins.
inline constexpr Duration kRestartDelay = std::chrono::milliseconds(250);
// How long the rest of an oversized request is read and thrown away.
inline constexpr Duration kDrainTimeout = std::chrono::seconds(1);
// How long a connection worker waits for the next connection before it ends.
inline constexpr Duration kWorkerIdleTimeout = std::chrono::milliseconds(500);
// How long a peer may take to send its whole request line, and to take the
// whole reply. A local peer needs milliseconds; the generous bound only
// frees the task of a peer that connected and stalled.
inline constexpr Duration kRequestReadTimeoutDefault = std::chrono::seconds(10);
inline constexpr Duration kReplyWriteTimeoutDefault = std::chrono::seconds(10);
// How many connections may be reading their request (or getting an answer
// at once), and how many commands may wait in the handler, at one time. The
// app and a second launcher use one at a time each; the first cap keeps a
// crowd of idle peers from using up the threads or descriptors that the app's
// next "app-ready" needs, the second keeps a crowd of waiting commands from
// doing the same.
inline constexpr int kMaxConnectionsDefault = 64;

class Server {
 public:
  // Filled before Start and only read afterwards.
  std::string Endpoint;
  std::string Token;
  // The largest request line accepted, line feed included; 0 stands for
  // 65536 and is replaced by Start, any other value is used as it is.
  int64_t MaxPayloadBytes = 0;
  std::shared_ptr<CommandHandler> Handler;
  // The time a peer has to send its request line and to take the reply, and
  // the cap of each of the two counts (reading, waiting). A value of 0 selects
  // the default above and is replaced by Start; a negative time counts as
  // expired at once, a negative count as 0 (every connection is closed).
  Duration RequestReadTimeout{0};
  Duration ReplyWriteTimeout{0};
  int MaxConnections = 0;

  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Closes the server.
  ~Server();

  // Checks, in order: "ipc command handler is required", "ipc endpoint is
  // required", "ipc token is required"; then listens (listenLocal: its error,
  // ErrEndpointInUse among them, is returned unchanged), and fails with "ipc
  // server cannot start a thread" when its tasks cannot start. On failure no
  // task is left running. Does not block; a second call fails with "ipc server is
  // already started". Every handler call gets `ctx`. When ctx ends,
  // the listener is closed and the socket file removed; connections being
  // served run to their end and delayed restarts are dropped.
  Error Start(const Context& ctx);

  // Stops accepting, closes the listener and removes the socket file, drops
  // delayed restarts, interrupts connections waiting on their peer, and waits
  // for every task of the server (a handler call in progress included).
  // Idempotent; must not be called from a handler. Always succeeds.
  Error Close();

 private:
  // The next accepted connection, or -1 once the server stops accepting.
  int acceptLoop(const Context& ctx);
  void connectionWorker(const Context& ctx, bool accepting);
  // Starts a connection worker that takes up accepting; false when no thread
  // could be started.
  bool startAcceptingWorker();
  // Starts `task` in the server's group; false when no thread could be started.
  bool tryGo(std::function<void(const Context&)> task);
  // Serves one connection, which holds a reading place, and leaves it open
  // unless the answer asks for a restart. When it moved to a waiting place,
  // which it then holds, `watch` is set to the id of its hang-up watch.
  void handleConn(const Context& ctx, Conn& conn, uint64_t& watch);
  // Moves a connection from the reading count to the waiting count and has
  // its descriptor `fd` watched for a hang-up; the watch's id (above 0), or 0,
  // moving nothing, when the waiting count is full.
  uint64_t takeWaitingPlace(int fd) LOCKS_EXCLUDED(mu_);
  // Gives back the place of a connection served: the reading place for
  // `watch` 0, else the waiting or abandoned place of that watch.
  void givePlaceBack(uint64_t watch) LOCKS_EXCLUDED(mu_);
  // The watching task: ends once nothing is watched or the server stops.
  void watchHangUps() LOCKS_EXCLUDED(mu_);
  void wakeWatcher();
  // Moves gone peers' commands from waiting to abandoned while there is room.
  void abandonGoneLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void drainOversizedRequest(Conn& conn, int64_t limit);
  Error writeResponse(Conn& conn, const response& resp);
  void delayedRestart(const Context& group_ctx);

  LocalListener listener_;
  bool started_ = false;
  Context start_ctx_;
  std::unique_ptr<WakePipe> accept_wake_;  // wakes the accept loop when the server stops
  std::unique_ptr<WakePipe> conn_wake_;    // interrupts connection waits on Close

  Mutex mu_;
  CondVar work_cv_;
  size_t idle_workers_ GUARDED_BY(mu_) = 0;
  bool hand_over_ GUARDED_BY(mu_) = false;  // an idle worker is to take up accepting
  bool stopping_ GUARDED_BY(mu_) = false;   // Close has begun
  int reading_ GUARDED_BY(mu_) = 0;         // connections accepted and not waiting
  int waiting_ GUARDED_BY(mu_) = 0;         // commands waiting in the handler, until their reply
  int abandoned_ GUARDED_BY(mu_) = 0;       // waiting commands whose peer has gone, until their end

  // A waiting command's connection. Listed while it holds a waiting place.
  struct watchedConn {
    uint64_t id = 0;
    int fd = -1;
    bool shut = false;  // its peer shut its sending side: only a hang-up is watched for
    bool gone = false;  // its peer hung up while the abandoned count was full
  };
  std::vector<watchedConn> watched_ GUARDED_BY(mu_);
  uint64_t last_watch_ GUARDED_BY(mu_) = 0;
  bool watching_ GUARDED_BY(mu_) = false;  // the watching task runs
  platform::Pipe watch_wake_;              // a byte in it makes the watcher look at watched_ again

  std::unique_ptr<TaskGroup> tasks_;
  CancelRegistration stop_accepting_;  // wakes the accepting worker when the group ends
};

}  // namespace kestrilo::ipc
