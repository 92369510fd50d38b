// A real squid for the proxy tests: started by the test on 127.0.0.1 with a
// free port, a configuration of its own in the test's directory, no cache,
// and either open to every client or behind basic authentication of one user
// (squid's basic_ncsa_auth helper over an htpasswd file made with
// `openssl passwd -apr1`). Its access log shows what went through it.
// Header-only, like the loopback server.
#pragma once

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/loopback_server.h"
#include "testing/temp_dir.h"

namespace kestrilo::update::testing {

class SquidProxy {
 public:
  struct Options {
    std::string User;  // empty: no authentication
    std::string Password;
  };

  // Starts squid in a temporary directory of its own. installed() tells
  // whether squid is on this machine at all, ok() whether it listens; why()
  // says what went wrong when not.
  explicit SquidProxy(const Options& options) : dir_(temp_.path()) {
    const std::string squid = "/usr/sbin/squid";
    const std::string helper = "/usr/lib/squid/basic_ncsa_auth";
    if (!Exists(squid)) {
      why_ = squid + " is missing";
      return;
    }
    installed_ = true;
    if (!options.User.empty()) {
      if (!Exists(helper)) {
        why_ = helper + " is missing";
        return;
      }
      const std::string hash_out = dir_ + "/passwd.out";
      pid_t pid = SpawnCommand({"openssl", "passwd", "-apr1", options.Password}, hash_out);
      int status = 0;
      if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why_ = "openssl passwd failed";
        return;
      }
      std::string hash = ReadWholeFile(hash_out);
      while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
      WriteFile(dir_ + "/passwd", options.User + ":" + hash + "\n");
    }
    // The port is taken free from the kernel and handed to squid; another
    // process may take it meanwhile, so a start that does not listen is tried
    // again on another port.
    for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
      const int port = FreePort();
      if (port <= 0) break;
      WriteFile(dir_ + "/squid.conf", Config(port, options.User.empty() ? "" : helper));
      GiveToSquidsUser();
      pid_ = SpawnCommand({squid, "-N", "-f", dir_ + "/squid.conf"}, dir_ + "/squid.out");
      if (pid_ < 0) break;
      if (WaitListening(port)) {
        port_ = port;
        break;
      }
      stopSquid();
    }
    if (port_ == 0 && why_.empty()) why_ = "squid did not start: " + ReadWholeFile(dir_ + "/squid.out");
  }

  ~SquidProxy() { stopSquid(); }
  SquidProxy(const SquidProxy&) = delete;
  SquidProxy& operator=(const SquidProxy&) = delete;

  bool installed() const { return installed_; }
  bool ok() const { return port_ > 0; }
  const std::string& why() const { return why_; }
  int port() const { return port_; }

  // The proxy's URL with the given user information ("user:password"),
  // none when empty.
  std::string URL(const std::string& userinfo = "") const {
    return "http://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(port_);
  }

  std::string AccessLog() const { return ReadWholeFile(dir_ + "/access.log"); }

  // Waits until the access log holds `text` (squid writes a line once the
  // request is done).
  bool WaitForLog(const std::string& text, std::chrono::milliseconds within = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (AccessLog().find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::string Config(int port, const std::string& helper) const {
    std::string c = "http_port 127.0.0.1:" + std::to_string(port) + "\n" + "pid_filename " + dir_ + "/squid.pid\n" +
                    "access_log stdio:" + dir_ + "/access.log\n" + "cache_log " + dir_ + "/cache.log\n" +
                    "coredump_dir " + dir_ + "\n" +
                    "cache_store_log none\n"
                    "netdb_filename none\n"
                    "cache deny all\n"
                    "cache_mem 0 MB\n"
                    "logfile_rotate 0\n"
                    "shutdown_lifetime 0 seconds\n"
                    "pinger_enable off\n"
                    "visible_hostname kestrilo-test\n"
                    // Tests name servers by address; a name lookup stays on this machine.
                    "dns_nameservers 127.0.0.1\n";
    if (helper.empty()) {
      c += "http_access allow all\n";
    } else {
      c += "auth_param basic program " + helper + " " + dir_ + "/passwd\n" +
           "auth_param basic children 2 startup=1\n"
           "auth_param basic realm kestrilo-test\n"
           "acl authenticated proxy_auth REQUIRED\n"
           "http_access allow authenticated\n"
           "http_access deny all\n";
    }
    return c;
  }

  // Started as root, squid runs as its own user, which must reach the test's
  // directory and write its logs there.
  void GiveToSquidsUser() const {
    if (geteuid() != 0) return;
    const passwd* pw = getpwnam("proxy");
    if (pw == nullptr) return;
    (void)chmod(dir_.c_str(), 0755);
    for (const char* name : {"", "/squid.conf", "/passwd"}) {
      const std::string path = dir_ + name;
      if (Exists(path)) (void)chown(path.c_str(), pw->pw_uid, pw->pw_gid);
    }
  }

  static int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
  }

  // Until a connection to the port succeeds, squid exits, or 30 s pass.
  bool WaitListening(int port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port));
      const bool up = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      if (fd >= 0) close(fd);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // SIGTERM, and SIGKILL when it has not ended within 10 s.
  void stopSquid() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }

  test::TempDir temp_{"kestrilo-squid"};
  std::string dir_;
  std::string why_;
  bool installed_ = false;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kestrilo::update::testing
