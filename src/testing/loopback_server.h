// Test and benchmark helpers for the network side of the update service:
// a loopback HTTP server whose behaviour per path is scripted by the test
// (stalls, trickles, redirects, wrong lengths), an HTTPS server run by the
// `openssl s_server` command, and test certificates made with the `openssl`
// command. Header-only: nothing here is part of the update library.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace kestrilo::update::testing {

// Writes to a peer that has gone must fail the write, not end the process.
#ifdef MSG_NOSIGNAL
inline constexpr int kSendFlags = MSG_NOSIGNAL;
#else
inline constexpr int kSendFlags = 0;
#endif

// Descriptors of the test servers must not leak into spawned commands, and
// writes to a vanished peer must not raise SIGPIPE where MSG_NOSIGNAL is missing.
inline void PrepareSocket(int fd) {
  fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An HTTP/1.1 server on 127.0.0.1 with an ephemeral port. Each connection is
// served on its own thread by the handler registered for the request's path
// (query excluded), once, and then closed; unknown paths get 404. All
// threads belong to the server and are joined by Stop or the destructor; the
// waits of a handler (Send, Pause, WaitForClose) end as soon as the server
// stops or the client goes away.
class LoopbackServer {
 public:
  struct Request {
    std::string method;
    std::string target;  // as sent: origin form, or absolute form through a proxy
    std::string path;    // the path of the target, query excluded
    std::vector<std::pair<std::string, std::string>> headers;
  };

  class Conn {
   public:
    Conn(int fd, int wake) : fd_(fd), wake_(wake) {}

    // Sends all of `data`; false when the peer went away or the server stops.
    bool Send(std::string_view data) {
      while (!data.empty()) {
        ssize_t n = send(fd_, data.data(), data.size(), kSendFlags | MSG_DONTWAIT);
        if (n > 0) {
          data.remove_prefix(static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
          if (poll(fds, 2, 30000) <= 0 || fds[1].revents != 0) return false;
          continue;
        }
        return false;
      }
      return true;
    }

    // The status line and headers; a negative content_length sends none (the
    // body then ends when the connection closes). Always "Connection: close".
    bool SendHead(int status, int64_t content_length,
                  const std::vector<std::pair<std::string, std::string>>& extra = {}) {
      std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
      if (content_length >= 0) head += "Content-Length: " + std::to_string(content_length) + "\r\n";
      for (const auto& [k, v] : extra) head += k + ": " + v + "\r\n";
      head += "Connection: close\r\n\r\n";
      return Send(head);
    }

    // A complete response with Content-Length.
    bool Respond(int status, std::string_view body,
                 const std::vector<std::pair<std::string, std::string>>& extra = {}) {
      return SendHead(status, static_cast<int64_t>(body.size()), extra) && Send(body);
    }

    bool Redirect(int status, const std::string& location) {
      return SendHead(status, 0, {{"Location", location}});
    }

    // Waits for `d`; false at once when the peer closed or the server stops.
    bool Pause(std::chrono::nanoseconds d) {
      auto until = std::chrono::steady_clock::now() + d;
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        int rc = poll(fds, 2, static_cast<int>(left.count()) + 1);
        if (rc < 0 && errno != EINTR) return false;
        if (fds[1].revents != 0) return false;
        if (fds[0].revents != 0) {
          char scratch[4096];
          ssize_t n = recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
        }
      }
    }

    // Until the peer closes the connection or the server stops (at most a
    // minute, so that a broken test cannot hang forever).
    void WaitForClose() { Pause(std::chrono::minutes(1)); }

   private:
    static std::string Reason(int status) {
      switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        case 500: return "Internal Server Error";
        default: return "Status";
      }
    }
    int fd_;
    int wake_;
  };

  using Handler = std::function<void(Conn&, const Request&)>;

  LoopbackServer() {
    if (pipe(wake_) != 0) std::abort();
    PrepareSocket(wake_[0]);
    PrepareSocket(wake_[1]);
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    PrepareSocket(listen_);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_, 64) != 0) std::abort();
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~LoopbackServer() {
    Stop();
    close(listen_);
    close(wake_[0]);
    close(wake_[1]);
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void Handle(const std::string& path, Handler handler) {
    MutexLock lock(mu_);
    handlers_[path] = std::move(handler);
  }

  int port() const { return port_; }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string URL(const std::string& path) const { return Origin() + path; }

  int Hits(const std::string& path) const {
    MutexLock lock(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }

  // Waits until `path` was requested at least `n` times; false on timeout.
  bool WaitForHits(const std::string& path, int n, std::chrono::nanoseconds timeout) const {
    TimePoint until = DeadlineFromNow(timeout);
    MutexLock lock(mu_);
    for (;;) {
      auto it = hits_.find(path);
      if (it != hits_.end() && it->second >= n) return true;
      if (!cv_.WaitUntil(mu_, until)) return false;
    }
  }

  std::vector<Request> Requests() const {
    MutexLock lock(mu_);
    return requests_;
  }

  // Waits until every connection accepted so far has been closed; false on timeout.
  bool WaitForIdle(std::chrono::nanoseconds timeout) const {
    TimePoint until = DeadlineFromNow(timeout);
    MutexLock lock(mu_);
    while (open_ != 0) {
      if (!cv_.WaitUntil(mu_, until)) return open_ == 0;
    }
    return true;
  }

  void Stop() {
    if (stopped_.exchange(true)) return;
    char c = 1;
    // Never drained: every wait of every thread sees it from now on.
    (void)!write(wake_[1], &c, 1);
    if (accept_thread_.joinable()) accept_thread_.join();
    std::list<std::thread> threads;
    {
      MutexLock lock(mu_);
      threads.swap(conn_threads_);
    }
    for (std::thread& t : threads) t.join();
  }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      PrepareSocket(fd);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      MutexLock lock(mu_);
      ++open_;
      conn_threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  bool ReadRequest(int fd, Request& req) {
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (data.find("\r\n\r\n") == std::string::npos) {
      if (data.size() > 65536 || std::chrono::steady_clock::now() > deadline) return false;
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, 100) < 0 && errno != EINTR) return false;
      if (fds[1].revents != 0) return false;
      if (fds[0].revents == 0) continue;
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return false;
      }
      data.append(buf, static_cast<size_t>(n));
    }
    std::istringstream in(data.substr(0, data.find("\r\n\r\n")));
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream first(line);
    first >> req.method >> req.target;
    std::string target = req.target;
    if (size_t scheme = target.find("://"); scheme != std::string::npos) {
      size_t slash = target.find('/', scheme + 3);
      target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    req.path = target.substr(0, target.find('?'));
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(line.substr(0, colon), value);
    }
    return true;
  }

  void Serve(int fd) {
    Request req;
    if (ReadRequest(fd, req)) {
      Handler handler;
      {
        MutexLock lock(mu_);
        ++hits_[req.path];
        requests_.push_back(req);
        auto it = handlers_.find(req.path);
        if (it != handlers_.end()) handler = it->second;
      }
      cv_.NotifyAll();
      Conn conn(fd, wake_[0]);
      if (handler) {
        handler(conn, req);
      } else {
        conn.Respond(404, "not found\n");
      }
    }
    shutdown(fd, SHUT_WR);
    close(fd);
    {
      MutexLock lock(mu_);
      --open_;
    }
    cv_.NotifyAll();
  }

  int listen_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  std::thread accept_thread_;

  mutable Mutex mu_;
  mutable CondVar cv_;
  std::map<std::string, Handler> handlers_ GUARDED_BY(mu_);
  std::map<std::string, int> hits_ GUARDED_BY(mu_);
  std::vector<Request> requests_ GUARDED_BY(mu_);
  std::list<std::thread> conn_threads_ GUARDED_BY(mu_);
  int open_ GUARDED_BY(mu_) = 0;
};

// What a ServedFile serves and how.
struct ServedFileSettings {
  std::string body{};
  std::string etag{};           // sent as ETag when not empty
  std::string last_modified{};  // sent as Last-Modified when not empty
  bool ranges = true;           // false: Range is ignored
  bool if_range = true;         // false: If-Range is ignored, a Range answered from the file as it is now
  int range_status = 206;       // the status of the answer with the rest
  std::string content_range{};  // not empty: sent with the rest instead of the right one
  std::string trailing{};       // sent after the body; the response then has no Content-Length
  int64_t cut_at = -1;          // >= 0: a response stops at this offset of the file and the connection closes
  bool stall_at_cut = false;    // at the cut, fall silent until the client goes instead of closing
  int64_t pause_at = -1;        // >= 0: before this offset of the file a response falls silent for `pause`
  std::chrono::nanoseconds pause{0};
};

// A file served as a release server serves one: with its validators, a
// Range request ("bytes=N-") answered with the rest when its If-Range names
// the current validator (or is absent), and the whole file otherwise. A test
// can cut the body short, spoil the answer to a Range request, and count the
// body bytes sent. Settings may change between requests; the handler keeps
// what it needs alive, so it may outlive this object.
class ServedFile {
 public:
  using Settings = ServedFileSettings;

  explicit ServedFile(Settings settings = {}) : state_(std::make_shared<State>()) { Set(std::move(settings)); }

  void Set(Settings settings) {
    auto next = std::make_shared<const Settings>(std::move(settings));
    MutexLock lock(state_->mu);
    state_->settings = std::move(next);
  }

  // Body bytes handed to the connections since the last Reset (or ever).
  int64_t BodyBytesSent() const {
    MutexLock lock(state_->mu);
    return state_->sent;
  }
  void ResetCount() {
    MutexLock lock(state_->mu);
    state_->sent = 0;
  }

  LoopbackServer::Handler Handler() const {
    return [state = state_](LoopbackServer::Conn& c, const LoopbackServer::Request& req) { Serve(*state, c, req); };
  }

 private:
  struct State {
    Mutex mu;
    // Replaced whole, never changed: a response in flight keeps the one it began with.
    std::shared_ptr<const Settings> settings GUARDED_BY(mu);
    int64_t sent GUARDED_BY(mu) = 0;
  };

  static std::optional<std::string> HeaderOf(const LoopbackServer::Request& req, std::string_view name) {
    for (const auto& [k, v] : req.headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return std::nullopt;
  }

  static void Serve(State& state, LoopbackServer::Conn& c, const LoopbackServer::Request& req) {
    std::shared_ptr<const Settings> snapshot;
    {
      MutexLock lock(state.mu);
      snapshot = state.settings;
    }
    const Settings& s = *snapshot;
    const int64_t size = static_cast<int64_t>(s.body.size());
    int64_t from = 0;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> head;
    if (!s.etag.empty()) head.emplace_back("ETag", s.etag);
    if (!s.last_modified.empty()) head.emplace_back("Last-Modified", s.last_modified);
    std::optional<std::string> range = HeaderOf(req, "Range");
    std::optional<std::string> if_range = HeaderOf(req, "If-Range");
    const bool current = !s.if_range || !if_range || (!s.etag.empty() && *if_range == s.etag) ||
                         (!s.last_modified.empty() && *if_range == s.last_modified);
    if (s.ranges && range && range->starts_with("bytes=") && range->ends_with("-") && current) {
      from = std::atoll(range->c_str() + 6);
      if (from >= size) {
        c.Respond(416, "", {{"Content-Range", "bytes */" + std::to_string(size)}});
        return;
      }
      status = s.range_status;
      head.emplace_back("Content-Range", s.content_range.empty()
                                             ? "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" +
                                                   std::to_string(size)
                                             : s.content_range);
    }
    if (!c.SendHead(status, s.trailing.empty() ? size - from : -1, head)) return;
    const int64_t end = s.cut_at >= 0 ? std::max(from, std::min(s.cut_at, size)) : size;
    for (int64_t at = from; at < end;) {
      if (at == s.pause_at && !c.Pause(s.pause)) return;
      const int64_t stop = s.pause_at > at && s.pause_at < end ? s.pause_at : end;
      const size_t n = static_cast<size_t>(std::min<int64_t>(stop - at, 64 * 1024));
      if (!c.Send(std::string_view(s.body).substr(static_cast<size_t>(at), n))) return;
      at += static_cast<int64_t>(n);
      MutexLock lock(state.mu);
      state.sent += static_cast<int64_t>(n);
    }
    if (s.cut_at >= 0 && s.stall_at_cut) c.WaitForClose();
    if (s.cut_at < 0 && !s.trailing.empty()) c.Send(s.trailing);
  }

  std::shared_ptr<State> state_;
};

// Runs a command (looked up in PATH) with its output discarded, or sent to
// `out_file` when given, and returns its pid, or -1.
inline pid_t SpawnCommand(const std::vector<std::string>& argv, const std::string& out_file = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs a command to its end; true when it exited with status 0.
inline bool RunCommand(const std::vector<std::string>& argv) {
  pid_t pid = SpawnCommand(argv);
  if (pid < 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A certificate authority and a server certificate for 127.0.0.1 that it
// signed, made with the openssl command in `dir`. ok() is false when that
// failed (no openssl command, for instance).
class TestPKI {
 public:
  TestPKI(const std::string& dir, const std::string& name) {
    ca_cert_ = dir + "/" + name + "-ca.pem";
    ca_key_ = dir + "/" + name + "-ca.key";
    server_cert_ = dir + "/" + name + "-server.pem";
    server_key_ = dir + "/" + name + "-server.key";
    std::string csr = dir + "/" + name + "-server.csr";
    std::string ext = dir + "/" + name + "-server.ext";
    WriteFile(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    ok_ = RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", ca_key_, "-out", ca_cert_, "-days", "2", "-subj", "/CN=" + name + " test CA"}) &&
          RunCommand({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", server_key_, "-out", csr, "-subj", "/CN=127.0.0.1"}) &&
          RunCommand({"openssl", "x509", "-req", "-in", csr, "-CA", ca_cert_, "-CAkey", ca_key_, "-CAcreateserial",
                      "-out", server_cert_, "-days", "2", "-extfile", ext});
  }
  bool ok() const { return ok_; }
  const std::string& ca_cert() const { return ca_cert_; }
  const std::string& server_cert() const { return server_cert_; }
  const std::string& server_key() const { return server_key_; }

 private:
  bool ok_ = false;
  std::string ca_cert_, ca_key_, server_cert_, server_key_;
};

// Two authorities with a server certificate each, made once per process:
// `trusted` for a client given its CA file, `other` for a server that client
// must refuse. Check ok() of both before use.
struct TestCertificates {
  test::TempDir dir{"kestrilo-pki"};
  TestPKI trusted{dir.path(), "trusted"};
  TestPKI other{dir.path(), "other"};
  bool ok() const { return trusted.ok() && other.ok(); }
};

inline const TestCertificates& SharedTestCertificates() {
  static const TestCertificates certs;
  return certs;
}

// `openssl s_server -WWW` on 127.0.0.1 with an ephemeral port: serves the
// files of `doc_root` over HTTPS with the given certificate, one connection
// at a time. With `raw_responses` (s_server -HTTP) each file holds the whole
// response, status line and headers included, which is how a test makes an
// https redirect. ok() is false when it did not come up.
class OpenSSLServer {
 public:
  OpenSSLServer(const std::string& doc_root, const std::string& cert, const std::string& key,
                bool raw_responses = false) {
    std::string out = doc_root + (raw_responses ? "/.s_server-raw.out" : "/.s_server.out");
    // s_server serves paths relative to its working directory.
    pid_ = SpawnCommand({"sh", "-c", "cd \"$0\" && exec openssl s_server -accept 127.0.0.1:0 -cert \"$1\" -key \"$2\" $3",
                         doc_root, cert, key, raw_responses ? "-HTTP" : "-WWW"},
                        out);
    if (pid_ < 0) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string text = ReadWholeFile(out);
      size_t at = text.find("ACCEPT 127.0.0.1:");
      if (at != std::string::npos) {
        size_t end = text.find('\n', at);
        if (end != std::string::npos) {
          port_ = std::atoi(text.substr(at + 17, end - at - 17).c_str());
          return;
        }
      }
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~OpenSSLServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  OpenSSLServer(const OpenSSLServer&) = delete;
  OpenSSLServer& operator=(const OpenSSLServer&) = delete;

  bool ok() const { return port_ > 0; }
  std::string URL(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kestrilo::update::testing
