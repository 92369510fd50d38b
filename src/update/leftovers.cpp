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

// The names in `dir` that `wanted` picks; none when it cannot be listed.
template <typename F>
std::vector<std::string> namesIn(const std::string& dir, F wanted) {
  std::vector<std::string> found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return found;
  while (struct dirent* ent = readdir(d)) {
    std::string_view name(ent->d_name);
    if (name != "." && name != ".." && wanted(name)) found.emplace_back(name);
  }
  closedir(d);
  return found;
}

}  // namespace

Error RemoveLeftovers(const std::string& update_root, const std::vector<std::string>& named) {
  auto isNamed = [&](std::string_view name) {
    for (const std::string& n : named) {
      if (name == n) return true;
    }
    return false;
  };
  Error first;
  const std::string versions = platform::VersionsDirIn(update_root);
  for (const std::string& name :
       namesIn(versions, [&](std::string_view n) { return platform::IsStagingName(n) && !isNamed(n); })) {
    Error err = files::RemoveTree(path::Join({versions, name}));
    if (err && !first) first = err;
  }
  const std::string downloads = platform::DownloadsDir(update_root);
  // The artifact a partial file, a resume record or a record's temporary
  // belongs to.
  auto downloadOf = [](std::string_view n) -> std::optional<std::string_view> {
    if (auto owner = files::PartialFileOwner(n)) return owner;
    if (auto owner = files::ResumeRecordOwner(n)) return owner;
    if (auto temp = files::TempFileOwner(n)) {
      if (files::ResumeRecordOwner(*temp)) return files::ResumeRecordOwner(*temp);
    }
    return std::nullopt;
  };
  for (const std::string& name :
       namesIn(downloads, [&](std::string_view n) { return downloadOf(n).has_value() && !isNamed(n); })) {
    const bool temporary = !files::PartialFileOwner(name) && !files::ResumeRecordOwner(name);
    // Each file of a pair asks about the pair: a good pair keeps both, and
    // once one file of a bad pair is gone the other makes no pair either.
    if (!temporary && ReadResumablePartial(path::Join({downloads, *downloadOf(name)}))) continue;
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
