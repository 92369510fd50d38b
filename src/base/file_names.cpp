#include "base/file_names.h"

namespace kestrilo::files {

namespace {
constexpr std::string_view kTempMark = ".tmp-";
}  // namespace

std::string TempFileTemplate(std::string_view path) { return TempFilePrefix(path) + "XXXXXX"; }

std::string TempFilePrefix(std::string_view path) { return std::string(path).append(kTempMark); }

bool IsTempFileOf(std::string_view name, std::string_view base) {
  return name.size() > base.size() + kTempMark.size() && name.starts_with(base) &&
         name.substr(base.size()).starts_with(kTempMark);
}

std::string BackupFileName(std::string_view path) { return std::string(path).append(".bak"); }

std::string LockFileName(std::string_view path) { return std::string(path).append(".lock"); }

std::string PartialFileName(std::string_view path) { return std::string(path).append(".partial"); }

}  // namespace kestrilo::files
