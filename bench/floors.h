// The minimal reference implementations that several benchmarks hold our code
// against, and the helpers for benchmarks that start an app and wait for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace kestrilo::bench {

// ---- floors

// The least a download to disk can do with libcurl: one easy transfer, each
// chunk written as it comes, then fsync and close. `buffer` is the receive
// buffer size (0: libcurl's default of 16 KiB).
bool LibcurlDownload(const std::string& url, const std::string& path, long buffer);

// Open, read through a buffer of `buf_bytes`, EVP SHA-256, close. Returns the
// digest in hexadecimal, or "" on failure.
std::string EvpSha256(const std::string& path, size_t buf_bytes);

// A minimal libzip extractor: each directory made once, 256 KiB write
// buffers, the archive opened without libzip's consistency checks, nothing
// checked about names or links.
bool MinimalExtract(const std::string& zip_path, const std::string& dest);

// The durability work of staging after its extraction: syncfs of the file
// system, the rename into place and an fsync of the parent directory.
bool SyncRenameFlush(const std::string& staging, const std::string& final, const std::string& parent);

// The Electron-like release archive of bench/make_electron_zip.py, cached as
// $TMPDIR/kestrilo-bench/electron-v1.zip or taken from $KESTRILO_BENCH_ZIP;
// "" when it cannot be made.
std::string ElectronArchivePath();

// The same release as a directory tree (make_electron_zip.py --tree), cached
// as $TMPDIR/kestrilo-bench/electron-v1-tree or taken from
// $KESTRILO_BENCH_TREE; "" when it cannot be made.
std::string ElectronTreePath();

// The next release of that tree (make_electron_zip.py --update-tree: its
// app code changed, a file added and one removed), cached as
// $TMPDIR/kestrilo-bench/electron-v2-tree or taken from
// $KESTRILO_BENCH_UPDATE_TREE; "" when it cannot be made.
std::string ElectronUpdateTreePath();

// ---- starting apps

// The directory of the running benchmark executable, where the build puts
// the launcher, the floor launcher and the benchmark apps.
std::string BuildDir();

// A fresh directory under the system's temporary directory; removed with
// everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The Unix datagram socket the benchmark apps report to: they send their
// process id once they run (see bench/launch_app.cpp).
class AppNotifier {
 public:
  explicit AppNotifier(const std::string& path);
  ~AppNotifier();
  AppNotifier(const AppNotifier&) = delete;
  AppNotifier& operator=(const AppNotifier&) = delete;
  const std::string& path() const { return path_; }
  // Drops reports still queued.
  void Drain();
  // The process id of the next app that reports, or -1 when none does within `within`.
  pid_t Wait(std::chrono::milliseconds within);

 private:
  std::string path_;
  int fd_ = -1;
};

// posix_spawn of `argv` with `env`, standard error to `err_path` ("": /dev/null);
// -1 on failure.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& err_path = "");

// Makes this process the reaper of its orphaned descendants, so that apps
// left behind by a killed launcher can be waited for here.
void BecomeSubreaper();

// SIGKILL to `pid` (and to its process group when `group`), then waits for it.
void KillAndReap(pid_t pid, bool group);
// Waits until every child of this process has ended: what a killed launcher
// left (its update worker, which ends once its launcher is gone) is reparented
// here by BecomeSubreaper, and must not run on into the next sample.
void ReapOrphans();

}  // namespace kestrilo::bench
