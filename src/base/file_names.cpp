/*
 * Makes companion names by appending a fixed mark to a path, and finds the owner again by cutting
 * the mark off, as pure string work that never asks the disk. Partial and resume marks close a
 * name and are matched as suffixes, while the temporary mark has more characters after it and is
 * searched for.
 */
#include "base/file_names.h"

namespace kestrilo::files {

namespace {
constexpr std::string_view kTempMark = ".tmp-";
constexpr std::string_view kPartialMark = ".partial";
constexpr std::string_view kResumeMark = ".resume";

// A name that is nothing but the mark has no owner: ".partial" gives nothing, "app.zip.partial"
// gives "app.zip". The result is a view into name and must not outlive its storage.
std::optional<std::string_view> ownerBefore(std::string_view name, std::string_view mark) {
  if (name.size() <= mark.size() || !name.ends_with(mark)) return std::nullopt;
  return name.substr(0, name.size() - mark.size());
}
}  // namespace

std::string TempFileTemplate(std::string_view path) { return TempFilePrefix(path) + "XXXXXX"; }

std::string TempFilePrefix(std::string_view path) { return std::string(path).append(kTempMark); }

bool IsTempFileOf(std::string_view name, std::string_view base) {
  return name.size() > base.size() + kTempMark.size() && name.starts_with(base) &&
         name.substr(base.size()).starts_with(kTempMark);
}

std::optional<std::string_view> TempFileOwner(std::string_view name) {
  // Searching from the end peels one layer only: "a.tmp-b.tmp-1" belongs to "a.tmp-b".
  const size_t at = name.rfind(kTempMark);
  if (at == std::string_view::npos || at == 0 || at + kTempMark.size() == name.size()) return std::nullopt;
  return name.substr(0, at);
}

std::string BackupFileName(std::string_view path) { return std::string(path).append(".bak"); }

std::string LockFileName(std::string_view path) { return std::string(path).append(".lock"); }

std::string PartialFileName(std::string_view path) { return std::string(path).append(kPartialMark); }

std::optional<std::string_view> PartialFileOwner(std::string_view name) { return ownerBefore(name, kPartialMark); }

std::string ResumeRecordName(std::string_view path) { return std::string(path).append(kResumeMark); }

std::optional<std::string_view> ResumeRecordOwner(std::string_view name) { return ownerBefore(name, kResumeMark); }

}  // namespace kestrilo::files
