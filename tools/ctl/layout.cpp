// What the doctor and prune share about the layout on disk: its directories,
// the sizes of what is there, and the live set they keep.
#include <algorithm>
#include <cstdio>
#include <system_error>

#include "tools/ctl/ctl_internal.h"
#include "update/leftovers.h"
#include "update/prune.h"
#include "update/service.h"

namespace kestrilo::ctl {

namespace fs = std::filesystem;

// Gives 0 for a missing path, a file or a symlink: symlink_status does not follow a link, so a
// tree that is only linked from here is not counted. The error code is dropped, since a failed
// status is no directory either.
uintmax_t DiskUsed(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return 0;
  return update::EntryBytes(dir.string());
}

// Divides by 1024 until the value is below 1024 or the units run out, so 1536 gives "1.5 KiB", 512
// gives "512 B" and huge sizes stay in TiB.
std::string HumanBytes(uintmax_t n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return buf;
}

// A directory that is missing or cannot be read gives an empty list, and an error on the way ends
// the walk with what was found so far. Sorting is needed because directory iteration has no
// defined order.
std::vector<fs::path> Entries(const std::string& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) found.push_back(it->path());
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<LayoutDirPath> LayoutDirs(const platform::AppPaths& paths) {
  using platform::LayoutDir;
  return {{LayoutDir::kAppRoot, paths.AppRoot},
          {LayoutDir::kVersions, paths.VersionsDir},
          {LayoutDir::kDownloads, platform::DownloadsDir(paths.AppRoot)},
          {LayoutDir::kState, paths.StateDir},
          {LayoutDir::kLauncher, paths.LauncherDir}};
}

bool IsDownloading(const std::optional<ipc::Status>& status) {
  return status && status->State == update::kStateDownloading;
}

// A named staging version counts in whatever state the launcher reports; without a status the
// answer is false.
bool IsStaging(const std::optional<ipc::Status>& status) {
  return status && (status->State == update::kStateVerifying || !status->StagingVersion.empty());
}

// Joins two sources: what the pointer keeps, or an empty set when `pointer` is null, and the
// versions the launcher reports, when there is a report.
platform::LiveSet LiveSetOf(const platform::AppPaths& paths, const update::CurrentPointer* pointer,
                            const std::optional<ipc::Status>& launcher) {
  platform::LiveSet live = pointer ? update::LiveSetOf(paths.AppRoot, *pointer) : platform::LiveSet{};
  if (launcher) {
    for (const std::string& v :
         {launcher->CurrentVersion, launcher->PendingVersion, launcher->LatestVersion, launcher->StagingVersion}) {
      live.Add(paths.AppRoot, "", v);
    }
  }
  return live;
}

}  // namespace kestrilo::ctl
