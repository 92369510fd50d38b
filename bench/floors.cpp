/*
 * Downloads, hashes, unpacks and durably renames with direct libcurl, OpenSSL, libzip and system
 * calls, as reference work for benchmarks. The rest sets up what a benchmark runs on: cached
 * Electron-like trees, temporary directories, child processes and a datagram socket on which a
 * started app reports its pid. The work functions report failure as false, an empty string or -1,
 * while the constructors abort. For processes the order is BecomeSubreaper, Spawn, KillAndReap,
 * then ReapOrphans.
 */
#include "floors.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unordered_set>

extern char** environ;

namespace kestrilo::bench {

namespace fs = std::filesystem;

namespace {

// libcurl fails the transfer when its callback returns a count other than the one it was handed,
// so returning 0 on a write error stops the download. Short writes are continued from where they
// ended.
size_t WriteToFd(char* data, size_t size, size_t count, void* fd) {
  size_t n = size * count;
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(*static_cast<int*>(fd), data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  return n;
}

// Creates parents first and remembers each directory, so a second file in the same one costs a set
// lookup instead of system calls. The recursion stops at an empty path or at the root, which is
// its own parent.
bool MakeDirs(std::unordered_set<std::string>& made, const std::string& dir) {
  if (dir.empty() || made.count(dir)) return true;
  std::string parent = fs::path(dir).parent_path().string();
  if (parent != dir && !MakeDirs(made, parent)) return false;
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  made.insert(dir);
  return true;
}

}  // namespace

bool LibcurlDownload(const std::string& url, const std::string& path, long buffer) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteToFd);
  // libcurl keeps only this pointer, so fd must stay alive and open until curl_easy_perform
  // returns.
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &fd);
  if (buffer > 0) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, buffer);
  CURLcode rc = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  bool ok = rc == CURLE_OK && fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is released even when the transfer
  // or fsync failed.
  return close(fd) == 0 && ok;
}

// Returns lowercase hex, or an empty string if the file can't be opened or read. buf_bytes must be
// above zero, since a read of zero bytes returns 0 and looks like the end of the file.
std::string EvpSha256(const std::string& path, size_t buf_bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(buf_bytes);
  ssize_t n;
  while ((n = read(fd, buf.get(), buf_bytes)) > 0) EVP_DigestUpdate(ctx, buf.get(), static_cast<size_t>(n));
  close(fd);
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, sum, &len);
  EVP_MD_CTX_free(ctx);
  if (n < 0) return "";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", sum[i]);
    hex += two;
  }
  return hex;
}

bool MinimalExtract(const std::string& zip_path, const std::string& dest) {
  int code = 0;
  zip_t* za = zip_open(zip_path.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) return false;
  std::unordered_set<std::string> made;
  auto buf = std::make_unique_for_overwrite<char[]>(256 * 1024);
  bool ok = true;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n && ok; ++i) {
    const char* name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    std::string target = dest + "/" + name;
    zip_uint8_t host = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(za, i, 0, &host, &attr);
    // The upper 16 bits hold the Unix mode: 0x81A40000 gives 0100644, a regular file with
    // permissions 0644.
    uint32_t mode = attr >> 16;
    if (target.back() == '/') {
      // Without the slash the path has the same form as a file's parent path, so both find the
      // same entry in made.
      target.pop_back();
      ok = MakeDirs(made, target);
      continue;
    }
    ok = MakeDirs(made, fs::path(target).parent_path().string());
    zip_file_t* zf = zip_fopen_index(za, i, 0);
    if (!ok || zf == nullptr) {
      ok = false;
      break;
    }
    // A symlink entry stores its target as its content, so the bytes read become the link's
    // target.
    if ((mode & 0170000) == 0120000) {
      zip_int64_t got = zip_fread(zf, buf.get(), 4096);
      ok = got >= 0 && symlink(std::string(buf.get(), got).c_str(), target.c_str()) == 0;
      ok = zip_fclose(zf) == 0 && ok;
      continue;
    }
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
    if (fd < 0) {
      zip_fclose(zf);
      ok = false;
      break;
    }
    zip_int64_t got;
    while ((got = zip_fread(zf, buf.get(), 256 * 1024)) > 0) {
      if (write(fd, buf.get(), got) != got) ok = false;
    }
    // zip_fread ends with 0 at the end of the entry and a negative value on an error, so only 0
    // counts as success.
    ok = got == 0 && ok;
    ok = close(fd) == 0 && ok;
    ok = zip_fclose(zf) == 0 && ok;
  }
  zip_discard(za);
  return ok;
}

// Flushes the whole file system with one syncfs before the rename, so the final name can't reach
// the disk ahead of the data. The fsync of parent, which must be the directory holding final, then
// makes the rename itself durable.
bool SyncRenameFlush(const std::string& staging, const std::string& final, const std::string& parent) {
  int fd = open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = syncfs(fd) == 0;
  close(fd);
  ok = ok && rename(staging.c_str(), final.c_str()) == 0;
  int dfd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  ok = ok && fsync(dfd) == 0;
  close(dfd);
  return ok;
}

namespace {

// The output of bench/make_electron_zip.py (`option` "" for the archive,
// "--tree" for the tree), cached as $TMPDIR/kestrilo-bench/`name`, or the
// path in the environment variable `given`.
std::string cachedElectron(const char* given, const char* name, const char* option) {
  // A variable that is set but empty counts as unset.
  if (const char* path = std::getenv(given); path && *path) return std::string(path);
  fs::path dir = fs::temp_directory_path() / "kestrilo-bench";
  fs::create_directories(dir);
  fs::path out = dir / name;
  // Existing output is reused as it is; after a change to the script it must be deleted to be made
  // again.
  if (!fs::exists(out)) {
    fs::path script = fs::path(__FILE__).parent_path() / "make_electron_zip.py";
    std::string cmd = "python3 '" + script.string() + "' " + option + " '" + out.string() + "'";
    if (std::system(cmd.c_str()) != 0) return std::string();
  }
  return out.string();
}

}  // namespace

std::string ElectronArchivePath() {
  // The static runs the lookup once per process, so a failure, kept as an empty string, is not
  // retried either.
  static const std::string path = cachedElectron("KESTRILO_BENCH_ZIP", "electron-v1.zip", "");
  return path;
}

std::string ElectronTreePath() {
  static const std::string path = cachedElectron("KESTRILO_BENCH_TREE", "electron-v1-tree", "--tree");
  return path;
}

std::string ElectronUpdateTreePath() {
  static const std::string path = cachedElectron("KESTRILO_BENCH_UPDATE_TREE", "electron-v2-tree", "--update-tree");
  return path;
}

std::string BuildDir() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().string();
}

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp writes the chosen name over the six X characters, hence the writable buffer.
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

AppNotifier::AppNotifier(const std::string& path) : path_(path) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, because the terminating zero needs the last byte.
  if (fd_ < 0 || path.size() >= sizeof addr.sun_path) std::abort();
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  // bind fails if the name exists, so a socket file left by an earlier run has to go first.
  unlink(path.c_str());
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
}

AppNotifier::~AppNotifier() {
  close(fd_);
  unlink(path_.c_str());
}

// Discards queued reports, so that a following Wait doesn't return the pid of an earlier start.
void AppNotifier::Drain() {
  pid_t pid;
  while (recv(fd_, &pid, sizeof pid, MSG_DONTWAIT) > 0) {
  }
}

// The deadline is fixed once: a wait of 500 ms interrupted after 200 polls again for about 300.
// Messages of another size than a pid are skipped, and a timeout gives -1.
pid_t AppNotifier::Wait(std::chrono::milliseconds within) {
  pollfd p{fd_, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() < 0) return -1;
    int rc = poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return -1;
    pid_t pid = -1;
    if (recv(fd_, &pid, sizeof pid, 0) == sizeof pid) return pid;
  }
}

// argv must not be empty: its first element is the program's path, used without a PATH search. env
// replaces the whole environment. The caller has to reap the returned pid.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& err_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.empty() ? "/dev/null" : err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<std::string> args = argv, vars = env;
  std::vector<char*> a, e;
  // These pointers lead into args and vars, which must stay unchanged until posix_spawn returns.
  for (std::string& s : args) a.push_back(s.data());
  a.push_back(nullptr);
  for (std::string& s : vars) e.push_back(s.data());
  e.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// On Linux, orphaned descendants are then handed to this process, which lets ReapOrphans wait for
// them. Elsewhere it does nothing.
void BecomeSubreaper() {
#ifdef __linux__
  prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
}

void KillAndReap(pid_t pid, bool group) {
  // Also covers the -1 of a failed Spawn: kill with -1 would signal every process it may, and with
  // 0 the caller's own group.
  if (pid <= 0) return;
  if (group) kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Blocks until no child is left, so the children must be ending or already killed. It also takes
// the exit status of children that other code may want to wait for.
void ReapOrphans() {
  for (;;) {
    if (waitpid(-1, nullptr, 0) < 0 && errno != EINTR) return;
  }
}

}  // namespace kestrilo::bench
