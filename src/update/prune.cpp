#include "update/prune.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/file_names.h"
#include "base/files.h"
#include "base/path.h"
#include "platform/app_paths.h"
#include "update/leftovers.h"
#include "update/resume_record.h"

namespace kestrilo::update {

namespace {

namespace fs = std::filesystem;
using platform::EntryKind;
using platform::LayoutDir;

// The names in the directory `dir`, sorted; a missing directory holds none.
// The directory itself is opened without following a link: a link planted
// in place of versions/ or downloads/ would have us remove what it leads to.
// Listed whole before anything is removed, so that a removal does not
// disturb the listing.
Result<std::vector<std::string>> namesIn(const std::string& dir) {
  std::vector<std::string> found;
  // Told apart before the open, which says "not a directory" of a link on
  // some systems and "too many levels of symbolic links" on others.
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return found;
    return std::unexpected(Error::FromErrno("open", dir, errno));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(Error::FromErrno("open", dir, ELOOP));
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::FromErrno("open", dir, errno));
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    const int e = errno;
    close(fd);
    return std::unexpected(Error::FromErrno("open", dir, e));
  }
  errno = 0;
  while (struct dirent* ent = readdir(d)) {
    std::string_view name(ent->d_name);
    if (name != "." && name != "..") found.emplace_back(name);
    errno = 0;
  }
  const int e = errno;
  closedir(d);
  if (e != 0) return std::unexpected(Error::FromErrno("open", dir, e));
  std::sort(found.begin(), found.end());
  return found;
}

// What one pass decided, and then did, in one directory.
class Pass {
 public:
  Pass(bool dry_run, PruneReport& report) : dry_run_(dry_run), report_(report) {}

  void Remove(const std::string& p) {
    const uintmax_t bytes = EntryBytes(p);
    if (!dry_run_) {
      if (Error err = files::RemoveTree(p)) {
        report_.Failures.push_back(std::move(err));
        return;
      }
      removed_ = true;
    }
    report_.Removed.push_back({p, bytes});
  }

  // What was said to be removed stays removed after a power cut.
  void Flush(const std::string& dir) {
    if (!removed_) return;
    if (Error err = files::SyncDir(dir); err && !IsNotExist(err)) report_.Failures.push_back(std::move(err));
  }

 private:
  const bool dry_run_;
  PruneReport& report_;
  bool removed_ = false;
};

bool isDirectory(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

uintmax_t PruneReport::BytesFreed() const {
  uintmax_t total = 0;
  for (const PrunedEntry& e : Removed) total += e.Bytes;
  return total;
}

uintmax_t EntryBytes(const std::string& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec) return 0;
  if (fs::is_regular_file(st)) {
    const uintmax_t size = fs::file_size(p, ec);
    return ec ? 0 : size;
  }
  if (!fs::is_directory(st)) return 0;
  uintmax_t total = 0;
  for (fs::recursive_directory_iterator it(p, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code sec;
    if (fs::is_regular_file(it->symlink_status(sec))) {
      const uintmax_t size = it->file_size(sec);
      if (!sec) total += size;
    }
  }
  return total;
}

Result<PruneReport> PruneLayout(const PruneOptions& options) {
  const std::string& root = options.AppRoot;
  // Held while the launcher is asked, the pointer read, and the decision
  // taken and carried out, so that a bootstrap's or a staging's new version
  // cannot appear unnamed in between, and neither can start while we remove.
  Result<LayoutLock> layout = LayoutLock::Acquire(platform::PointerPathIn(root), options.Lock);
  if (!layout) return std::unexpected(layout.error());

  LauncherNames launcher;
  if (options.RunningLauncher) {
    Result<LauncherNames> named = options.RunningLauncher();
    if (!named) return std::unexpected(named.error());
    launcher = std::move(*named);
  }
  Result<CurrentPointer> pointer = ReadCurrentPointer(layout->pointer_path());
  if (!pointer) return std::unexpected(pointer.error());

  platform::LiveSet live = LiveSetOf(root, *pointer);
  for (const std::string& v : launcher.Versions) live.Add(root, "", v);
  // An available release not installed yet may reuse an archive that is
  // already downloaded, or continue a download.
  const bool release_to_stage =
      !launcher.AvailableVersion.empty() && !fs::exists(platform::VersionDir(root, launcher.AvailableVersion));

  PruneReport report;
  // A version that nothing live names goes, as whatever it is: a link or a
  // FIFO under a version's name is removed as such. Staging directories are
  // left to the start-time clean-up.
  const std::string versions = platform::VersionsDirIn(root);
  if (Result<std::vector<std::string>> names = namesIn(versions); !names) {
    report.Failures.push_back(names.error());
  } else {
    Pass pass(options.DryRun, report);
    for (const std::string& name : *names) {
      const EntryKind kind = platform::Classify(LayoutDir::kVersions, name).kind;
      if (kind == EntryKind::kStaging || kind == EntryKind::kBootstrapStaging) continue;
      if (!live.Holds(root, name)) pass.Remove(path::Join({versions, name}));
    }
    pass.Flush(versions);
  }

  // An archive is needed only until its release is unpacked, and every
  // version the pointer records is unpacked already. Downloads still in
  // progress (or left by a killed launcher, which its next start removes),
  // resume records and temporaries are not archives. A download that a later
  // attempt could continue is no more needed than an archive: its partial
  // file goes with its record, the record first, so that what a failure
  // leaves is a plain leftover for the start-time clean-up.
  if (!release_to_stage) {
    const std::string downloads = platform::DownloadsDir(root);
    if (Result<std::vector<std::string>> names = namesIn(downloads); !names) {
      report.Failures.push_back(names.error());
    } else {
      Pass pass(options.DryRun, report);
      for (const std::string& name : *names) {
        const platform::LayoutEntry entry = platform::Classify(LayoutDir::kDownloads, name);
        const std::string p = path::Join({downloads, name});
        if (entry.kind == EntryKind::kArchive) {
          if (!isDirectory(p)) pass.Remove(p);
        } else if (entry.kind == EntryKind::kPartialDownload) {
          const std::string artifact = path::Join({downloads, entry.of});
          if (!ReadResumablePartial(artifact)) continue;
          pass.Remove(files::ResumeRecordName(artifact));
          pass.Remove(p);
        }
      }
      pass.Flush(downloads);
    }
  }
  return report;
}

}  // namespace kestrilo::update
