#include "ipc/server.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/constant_time.h"
#include "base/quote.h"
#include "ipc/line_reader.h"
#include "ipc/server_internal.h"

namespace kestrilo::ipc {

namespace {

const Error ErrPayloadTooLarge = Error::New("payload too large");
constexpr const char* kMalformedRequest = "malformed request";
constexpr const char* kBadToken = "bad token";
constexpr const char* kLauncherBusy = "launcher is busy";
const Error ErrMalformedAppReady = Error::New("malformed app-ready payload");
const Error ErrMalformedHeartbeat = Error::New("malformed heartbeat payload");
const Error ErrMalformedSetChannel = Error::New("malformed set-channel payload");
const Error ErrMalformedCheckNow = Error::New("malformed check-now payload");
const Error ErrThreadStart = Error::New("ipc server cannot start a thread");

// A failing accept (out of descriptors, say) usually keeps failing for a
// while; the pause between attempts grows so the loop does not spin a core.
constexpr Duration kAcceptPauseMin = std::chrono::milliseconds(5);
constexpr Duration kAcceptPauseMax = std::chrono::milliseconds(200);

// One more than `limit`, without overflowing.
int64_t PlusOne(int64_t limit) { return limit == std::numeric_limits<int64_t>::max() ? limit : limit + 1; }

// A request line taken apart: the request without its payload, and the
// payload on its own (absent when the line has none).
struct parsedRequest {
  request req;
  std::optional<json::Value> payload;
};

// The payload is moved out of the parsed tree, never copied, so that a
// request is kept only after its token has been checked and a refused one
// costs no more than its parse.
Result<parsedRequest> parseRequest(std::string_view line) {
  Result<json::Value> doc = json::Parse(line, kWireMaxDepth);
  if (!doc) return Fail(doc.error());
  parsedRequest parsed;
  if (doc->is_object()) {
    auto is_payload = [](const json::Value::Member& m) { return json::EqualFold(m.first, "payload"); };
    // The last of several payload members wins, as for any member.
    for (json::Value::Member& m : doc->members()) {
      if (is_payload(m)) parsed.payload = std::move(m.second);
    }
    std::erase_if(doc->members(), is_payload);
  }
  if (Error err = json::DecodeValue(*doc, parsed.req)) return Fail(err);
  return parsed;
}

// The commands that can keep their connection in the handler for long (an
// activation, a check, an apply, a channel change that waits for the
// pointer's lock); the others are answered at once.
bool commandWaits(std::string_view command) {
  return command == kCommandActivate || command == kCommandCheckNow || command == kCommandApplyOnRestart ||
         command == kCommandRestartAndApply || command == kCommandSetChannel;
}

// What dispatch gives: the status to answer with and the command's error.
struct reply {
  ipc::Status status;
  Error err;
};

reply dispatch(CommandHandler& handler, const Context& ctx, const request& req) {
  const std::string& command = req.Command;
  if (command == kCommandActivate) return {handler.Activate(ctx), {}};
  if (command == kCommandAppReady) {
    AppReadyEvent event;
    if (!req.Payload || json::DecodeValue(*req.Payload, event) || event.HeartbeatIntervalMs < 0 ||
        event.HeartbeatIntervalMs > kMaxHeartbeatIntervalMs) {
      return {handler.Status(), ErrMalformedAppReady};
    }
    Error err = handler.NotifyAppReady(event);
    return {handler.Status(), err};
  }
  if (command == kCommandHeartbeat) {
    HeartbeatEvent event;
    if (!req.Payload || json::DecodeValue(*req.Payload, event)) return {handler.Status(), ErrMalformedHeartbeat};
    Error err = handler.Heartbeat(event);
    return {handler.Status(), err};
  }
  if (command == kCommandSetChannel) {
    SetChannelRequest change;
    if (!req.Payload || req.Payload->is_null() || json::DecodeValue(*req.Payload, change)) {
      return {handler.Status(), ErrMalformedSetChannel};
    }
    Error err = handler.SetChannel(change.Channel);
    return {handler.Status(), err};
  }
  if (command == kCommandCheckNow) {
    // A payload is optional: an older client sends {} or nothing.
    CheckNowRequest check;
    if (req.Payload && !req.Payload->is_null() && json::DecodeValue(*req.Payload, check)) {
      return {handler.Status(), ErrMalformedCheckNow};
    }
    return {handler.CheckNow(ctx, check), {}};
  }
  if (command == kCommandGetStatus) return {handler.Status(), {}};
  if (command == kCommandApplyOnRestart) {
    ipc::Status status = handler.ApplyOnRestart(ctx);
    if (status.State == kStateError) {
      Error err = Error::New(status.LastError);
      return {std::move(status), err};
    }
    return {std::move(status), {}};
  }
  return {handler.Status(), Error::New("unknown command " + QuoteShort(command))};
}

// A refusal: no status, only the error text.
LineAnswer refusal(const std::string& text) {
  LineAnswer answer;
  answer.resp.Error = text;
  return answer;
}

LineAnswer answerWith(bool ok, ipc::Status status, const std::string& error_text) {
  LineAnswer answer;
  answer.resp.OK = ok;
  answer.resp.Status = std::move(status);
  answer.resp.Error = error_text;
  return answer;
}

// Cuts every text of the status to `max_bytes`; the field table names them
// all, those a later launcher adds included.
void shortenTexts(ipc::Status& status, size_t max_bytes) {
  std::apply(
      [&](const auto&... field) {
        auto shorten = [&](const auto& f) {
          auto& member = status.*(f.member);
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, std::string>) {
            member = Shorten(member, max_bytes);
          }
        };
        (shorten(field), ...);
      },
      ipc::Status::JsonFields());
}

}  // namespace

std::string EncodeAnswer(response resp) {
  std::string line = json::Encode(resp) + '\n';
  // At 64 bytes a text writes at most 6 bytes each (an escape), so the
  // status's two dozen texts fit well within the limit.
  for (const size_t max_bytes : {size_t{4096}, size_t{512}, size_t{64}}) {
    if (static_cast<int64_t>(line.size()) <= kMaxResponseBytes) return line;
    if (resp.Status) shortenTexts(*resp.Status, max_bytes);
    resp.Error = Shorten(resp.Error, max_bytes);
    if (max_bytes == 64) resp.Data = json::Value();
    line = json::Encode(resp) + '\n';
  }
  return line;
}

LineAnswer answerRequestLine(CommandHandler& handler, const Context& ctx, const std::string& token,
                             std::string_view line, const std::function<bool()>& admit) {
  Result<parsedRequest> parsed = parseRequest(line);
  if (!parsed) return refusal(kMalformedRequest);
  if (!ConstantTimeEqual(parsed->req.Token, token)) return refusal(kBadToken);
  request* req = &parsed->req;
  req->Payload = std::move(parsed->payload);
  if (commandWaits(req->Command) && !admit()) return answerWith(false, handler.Status(), kLauncherBusy);

  if (req->Command == kCommandRestartAndApply) {
    ipc::Status status = handler.ApplyOnRestart(ctx);
    if (status.State == kStateError) {
      std::string text = status.LastError;
      return answerWith(false, std::move(status), text);
    }
    LineAnswer answer = answerWith(true, std::move(status), "");
    answer.restart = true;
    return answer;
  }

  reply r = dispatch(handler, ctx, *req);
  return answerWith(!r.err, std::move(r.status), r.err.text());
}

Server::~Server() { (void)Close(); }  // nobody is left to tell

Error Server::Start(const Context& ctx) {
  if (!Handler) return Error::New("ipc command handler is required");
  if (Endpoint.empty()) return Error::New("ipc endpoint is required");
  if (Token.empty()) return Error::New("ipc token is required");
  if (started_) return Error::New("ipc server is already started");
  if (MaxPayloadBytes == 0) MaxPayloadBytes = kDefaultMaxPayloadBytes;
  if (RequestReadTimeout == Duration(0)) RequestReadTimeout = kRequestReadTimeoutDefault;
  if (ReplyWriteTimeout == Duration(0)) ReplyWriteTimeout = kReplyWriteTimeoutDefault;
  if (MaxConnections == 0) MaxConnections = kMaxConnectionsDefault;

  // Everything that can fail comes before listening, so a failed start leaves
  // no socket and no task behind.
  Result<std::unique_ptr<WakePipe>> accept_wake = WakePipe::New();
  if (!accept_wake) return accept_wake.error();
  Result<std::unique_ptr<WakePipe>> conn_wake = WakePipe::New();
  if (!conn_wake) return conn_wake.error();
  platform::Pipe watch_wake = platform::OpenPipe(platform::Blocking::kNonBlocking);
  if (!watch_wake.read.valid()) return Error::FromErrno("pipe", "", errno);
  Result<LocalListener> l = listenLocal(Endpoint);
  if (!l) return l.error();

  started_ = true;
  listener_ = std::move(*l);
  accept_wake_ = std::move(*accept_wake);
  conn_wake_ = std::move(*conn_wake);
  watch_wake_ = std::move(watch_wake);
  start_ctx_ = ctx;
  // The group's context ends with ctx or with Close.
  tasks_ = std::make_unique<TaskGroup>(ctx);
  // The end of the group's context wakes the accepting worker, which then
  // closes the listener itself: no other thread uses that descriptor, so it
  // cannot be closed under a running accept and handed out again.
  stop_accepting_ = tasks_->context().OnCancel([this] { accept_wake_->Wake(); });
  if (!startAcceptingWorker()) {
    (void)Close();  // the caller needs to hear that no thread started, not this
    return ErrThreadStart;
  }
  return {};
}

bool Server::tryGo(std::function<void(const Context&)> task) { return tasks_->Go(std::move(task)); }

bool Server::startAcceptingWorker() {
  // Go runs the task even once the group has ended, so the accepting is
  // never lost: a worker that starts late finds the end and closes the
  // listener.
  return tryGo([this](const Context& group_ctx) { connectionWorker(group_ctx, /*accepting=*/true); });
}

Error Server::Close() {
  if (!tasks_) return {};
  conn_wake_->Wake();
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  work_cv_.NotifyAll();
  tasks_->Cancel();
  tasks_->Wait();
  stop_accepting_.Reset();
  tasks_.reset();
  listener_.Close();
  return {};
}

int Server::acceptLoop(const Context& ctx) {
  Duration pause{0};
  // A worker that has just taken up accepting usually finds nothing pending,
  // so it waits before it tries.
  bool wait_first = true;
  while (!ctx.Done().Raised()) {
    if (wait_first) {
      Readiness r = waitFd(listener_.fd(), POLLIN, std::nullopt, accept_wake_->fd());
      if (r == Readiness::kWoken) return -1;
    }
    int fd = listener_.Accept();
    if (fd >= 0) return fd;
    int e = errno;
    wait_first = true;
    if (e == EINTR || e == ECONNABORTED) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      pause = Duration(0);
      continue;
    }
    // A failure that persists (out of descriptors, say) must not spin a core.
    pause = std::clamp(pause * 2, kAcceptPauseMin, kAcceptPauseMax);
    if (waitFd(-1, 0, DeadlineFromNow(pause), accept_wake_->fd()) == Readiness::kWoken) return -1;
    wait_first = false;
  }
  return -1;
}

// Workers take turns at accepting: the one that accepted a connection first
// hands the accepting on (to an idle worker, else to a new one) and then
// serves the connection itself. Accepting never waits for a handler, the
// connection is not passed between threads, and a steady stream of requests
// starts no threads at all.
void Server::connectionWorker(const Context& ctx, bool accepting) {
  for (;;) {
    if (accepting) {
      int fd = acceptLoop(ctx);
      if (fd < 0) {
        // Nobody accepts from here on.
        listener_.Close();
        accepting = false;
      } else {
        Conn conn(fd, "");
        bool serve = false;
        bool start_worker = false;
        {
          MutexLock lock(mu_);
          if (reading_ < MaxConnections) {
            serve = true;
            ++reading_;
            if (idle_workers_ > 0) {
              hand_over_ = true;
            } else {
              start_worker = true;
            }
          }
        }
        if (!serve) continue;  // over the cap: closed at once, and this worker accepts on
        if (start_worker) {
          if (!startAcceptingWorker()) {
            // The connection is dropped rather than the accepting: a peer
            // that retries later is served.
            MutexLock lock(mu_);
            --reading_;
            continue;
          }
        } else {
          work_cv_.NotifyOne();
        }
        uint64_t watch = 0;
        handleConn(ctx, conn, watch);
        givePlaceBack(watch);
        // Closed once its place is free, so a peer that has seen the end of
        // its answer finds the place free for its next request.
        conn.Close();
        accepting = false;
      }
    }
    MutexLock lock(mu_);
    ++idle_workers_;
    // The hand-over is checked before stopping or the time-out, so the
    // accepting always finds a taker.
    TimePoint idle_until = DeadlineFromNow(kWorkerIdleTimeout);
    while (!hand_over_ && !stopping_) {
      if (!work_cv_.WaitUntil(mu_, idle_until)) break;
    }
    --idle_workers_;
    if (!hand_over_) return;
    hand_over_ = false;
    accepting = true;
  }
}

uint64_t Server::takeWaitingPlace(int fd) {
  uint64_t id = 0;
  bool start_watcher = false;
  {
    MutexLock lock(mu_);
    if (waiting_ >= MaxConnections) return 0;
    --reading_;
    ++waiting_;
    id = ++last_watch_;
    watched_.push_back({.id = id, .fd = fd});
    start_watcher = !watching_;
    watching_ = true;
  }
  if (!start_watcher) {
    wakeWatcher();
  } else if (!tryGo([this](const Context&) { watchHangUps(); })) {
    // Unwatched, the command keeps its place to its end, as a live peer's.
    MutexLock lock(mu_);
    watching_ = false;
  }
  return id;
}

void Server::givePlaceBack(uint64_t watch) {
  {
    MutexLock lock(mu_);
    if (watch == 0) {
      --reading_;
    } else if (auto it = std::ranges::find(watched_, watch, &watchedConn::id); it != watched_.end()) {
      watched_.erase(it);
      --waiting_;
    } else {
      --abandoned_;
      abandonGoneLocked();
    }
  }
  // The watcher must not go on polling a descriptor about to be closed.
  if (watch != 0) wakeWatcher();
}

void Server::abandonGoneLocked() {
  while (abandoned_ < MaxConnections) {
    auto it = std::ranges::find(watched_, true, &watchedConn::gone);
    if (it == watched_.end()) return;
    watched_.erase(it);
    --waiting_;
    ++abandoned_;
  }
}

void Server::wakeWatcher() {
  // A full pipe (EAGAIN) wakes the watcher just as well.
  char byte = 1;
  while (write(watch_wake_.write.get(), &byte, 1) < 0 && errno == EINTR) {
  }
}

// The watcher only polls, never reads: the bytes after the request line are
// not the server's to take, and a descriptor polled after its connection was
// closed (the watcher is woken, but may not have looked again yet) costs a
// wasted round at worst. A restart's connection is closed before its place
// is given back: polled closed, it counts as gone, which moves its place to
// the abandoned count that it then gives back. Linux and macOS report a hang-up (POLLHUP) once the
// peer has closed its end; a peer that only shut its sending side makes the
// connection readable, after which only a hang-up is asked for, so the loop
// does not spin on it.
void Server::watchHangUps() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  for (;;) {
    {
      MutexLock lock(mu_);
      if (stopping_ || watched_.empty()) {
        watching_ = false;
        return;
      }
      fds.clear();
      ids.clear();
      fds.push_back({.fd = watch_wake_.read.get(), .events = POLLIN, .revents = 0});
      fds.push_back({.fd = conn_wake_->fd(), .events = POLLIN, .revents = 0});
      for (const watchedConn& w : watched_) {
        if (w.gone) continue;
        fds.push_back({.fd = w.fd, .events = static_cast<short>(w.shut ? 0 : POLLIN), .revents = 0});
        ids.push_back(w.id);
      }
    }
    if (poll(fds.data(), static_cast<nfds_t>(fds.size()), -1) < 0) {
      if (errno == EINTR) continue;
      // Unwatched from here on; the next waiting command starts a watcher anew.
      MutexLock lock(mu_);
      watching_ = false;
      return;
    }
    if (fds[0].revents != 0) {
      char buf[64];
      while (read(watch_wake_.read.get(), buf, sizeof buf) > 0) {
      }
    }
    MutexLock lock(mu_);
    for (size_t i = 0; i < ids.size(); ++i) {
      const short revents = fds[i + 2].revents;
      if (revents == 0) continue;
      auto it = std::ranges::find(watched_, ids[i], &watchedConn::id);
      if (it == watched_.end()) continue;  // served meanwhile
      if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        it->gone = true;
      } else {
        it->shut = true;
      }
    }
    abandonGoneLocked();
  }
}

// Handler calls get the context given to Start, never the task's own.
void Server::handleConn(const Context& /*ctx*/, Conn& conn, uint64_t& watch) {
  conn.SetWakeFd(conn_wake_->fd());

  // The reply's deadline is set when the reply is written.
  conn.SetReadDeadline(DeadlineFromNow(RequestReadTimeout));
  const LineRead request = ReadLine(conn, PlusOne(MaxPayloadBytes));
  if (request.err && request.line.empty()) {
    (void)writeResponse(conn, refusal(kMalformedRequest).resp);  // a peer that cannot take it has gone
    return;
  }
  if (static_cast<int64_t>(request.line.size()) > MaxPayloadBytes) {
    // Unread bytes at close would reset the connection and could destroy the
    // reply before the peer reads it.
    drainOversizedRequest(conn, MaxPayloadBytes);
    (void)writeResponse(conn, refusal(ErrPayloadTooLarge.text()).resp);  // likewise
    return;
  }
  LineAnswer answer = answerRequestLine(*Handler, start_ctx_, Token, request.line, [&] {
    watch = takeWaitingPlace(conn.fd());
    return watch != 0;
  });
  Error write_err = writeResponse(conn, answer.resp);
  if (answer.restart) {
    // The peer has its whole answer before the restart begins.
    conn.Close();
    // A restart whose task cannot start is lost, as when the reply fails.
    if (!write_err) tryGo([this](const Context& group_ctx) { delayedRestart(group_ctx); });
  }
}

void Server::drainOversizedRequest(Conn& conn, int64_t limit) {
  conn.SetReadDeadline(DeadlineFromNow(kDrainTimeout));
  // However the drain ends, the refusal is written next.
  (void)SkipLine(conn, PlusOne(limit));
  conn.SetReadDeadline(std::nullopt);
}

Error Server::writeResponse(Conn& conn, const response& resp) {
  const std::string line = EncodeAnswer(resp);
  conn.SetWriteDeadline(DeadlineFromNow(ReplyWriteTimeout));
  return conn.WriteAll(line);
}

void Server::delayedRestart(const Context& group_ctx) {
  if (group_ctx.Done().WaitFor(kRestartDelay)) return;
  Handler->RestartAndApply(start_ctx_);
}

}  // namespace kestrilo::ipc
