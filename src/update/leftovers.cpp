#include "update/leftovers.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/crash_point.h"
#include "base/file_names.h"
#include "base/files.h"
#include "base/path.h"
#include "platform/app_paths.h"
#include "update/resume_record.h"

namespace kestrilo::update {

namespace {

// The names in `dir`; none when it cannot be listed. Listed before anything
// is removed, so that a removal does not disturb the listing.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return found;
  while (struct dirent* ent = readdir(d)) {
    std::string_view name(ent->d_name);
    if (name != "." && name != "..") found.emplace_back(name);
  }
  closedir(d);
  return found;
}

}  // namespace

platform::LiveSet LiveSetOf(const std::string& app_root, const CurrentPointer& pointer) {
  platform::LiveSet live;
  live.Add(app_root, pointer.CurrentAppPath, pointer.CurrentVersion);
  live.Add(app_root, pointer.PreviousAppPath, pointer.PreviousVersion);
  // A rollback and a switch go to these versions' own directories.
  live.Add(app_root, "", pointer.LastKnownGoodVersion);
  live.Add(app_root, "", pointer.PendingVersion);
  return live;
}

Error RemoveLeftovers(const std::string& update_root, const std::vector<std::string>& named) {
  platform::LiveSet live;
  for (const std::string& v : named) {
    if (!v.empty()) live.versions.insert(v);
  }
  return RemoveLeftovers(update_root, live);
}

Error RemoveLeftovers(const std::string& update_root, const platform::LiveSet& live) {
  using platform::EntryKind;
  using platform::LayoutDir;
  Error first;
  const std::string versions = platform::VersionsDirIn(update_root);
  for (const std::string& name : namesIn(versions)) {
    const EntryKind kind = platform::Classify(LayoutDir::kVersions, name).kind;
    if (live.Holds(update_root, name)) continue;
    if (kind != EntryKind::kStaging && kind != EntryKind::kBootstrapStaging) continue;
    Error err = files::RemoveTree(path::Join({versions, name}));
    if (err && !first) first = err;
  }
  const std::string downloads = platform::DownloadsDir(update_root);
  for (const std::string& name : namesIn(downloads)) {
    // The artifact whose download the entry belongs to: a partial file, a
    // resume record, or a temporary of a record write.
    const platform::LayoutEntry entry = platform::Classify(LayoutDir::kDownloads, name);
    std::string artifact;
    bool temporary = false;
    if (entry.kind == EntryKind::kPartialDownload || entry.kind == EntryKind::kResumeRecord) {
      artifact = entry.of;
    } else if (entry.kind == EntryKind::kTemporary) {
      const platform::LayoutEntry owner = platform::Classify(LayoutDir::kDownloads, entry.of);
      if (owner.kind != EntryKind::kResumeRecord) continue;
      artifact = owner.of;
      temporary = true;
    } else {
      continue;
    }
    if (live.versions.contains(name)) continue;
    // Each file of a pair asks about the pair: a good pair keeps both, and
    // once one file of a bad pair is gone the other makes no pair either.
    if (!temporary && ReadResumablePartial(path::Join({downloads, artifact}))) continue;
    const std::string p = path::Join({downloads, name});
    if (unlink(p.c_str()) != 0) {
      if (errno != ENOENT && !first) first = Error::FromErrno("remove", p, errno);
    } else {
      files::RecordStep("unlink", p);
    }
  }
  return first;
}

}  // namespace kestrilo::update
