// kestrilo-ctl install: the first install of a layout without a bundle, as a
// developer makes one on a machine of their own. The version goes through
// the same unpacking as a downloaded release, so whatever the launcher would
// refuse to stage is refused here too.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/files.h"
#include "base/path.h"
#include "base/quote.h"
#include "platform/app_paths.h"
#include "platform/executable.h"
#include "tools/ctl/ctl_internal.h"
#include "tools/release/archive.h"
#include "tools/release/tree.h"
#include "update/pointer.h"
#include "update/service.h"
#include "worker/stage_zip.h"

namespace kestrilo::ctl {

namespace {

// A version directory packed the way the packer packs it, so that it is read
// with the packer's refusals and unpacked with the launcher's.
Result<std::string> packDirectory(const std::string& dir, const std::string& scratch_dir) {
  Result<std::vector<release::Entry>> entries = release::ReadVersionDir(dir);
  if (!entries) return Fail(entries.error());
  if (Error err = files::MakeDirs(scratch_dir, 0700)) return Fail(err);
  const std::string zip = path::Join({scratch_dir, "install.zip"});
  // WriteArchive replaces an existing file.
  if (Error err = files::WriteFileAtomic(zip, "", {.mode = 0600, .sync = false})) return Fail(err);
  if (Error err = release::WriteArchive(*entries, zip, Time::Now().UnixSeconds())) {
    unlink(zip.c_str());
    return Fail(err);
  }
  return zip;
}

}  // namespace

int Install(const std::vector<std::string>& args, const platform::AppPaths& paths, std::ostream& out,
            std::ostream& err) {
  const std::string& source = args[0];
  const std::string& version = args[1];
  auto refuse = [&](const std::string& why) {
    err << "kestrilo-ctl: install refused: " << why << "\n";
    return kExitFailure;
  };
  if (!platform::IsVersionName(version)) {
    return refuse(QuoteShort(version) + " is not a version name");
  }
  struct stat st{};
  if (source.find('\0') != std::string::npos || stat(source.c_str(), &st) != 0) {
    if (source.find('\0') != std::string::npos) return refuse(QuoteShort(source) + ": invalid argument");
    return refuse(source + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return refuse(source + " is neither a directory nor a zip archive");

  // The install tree has one owner at a time: held from the decision that
  // this is a first install until the pointer names the version.
  Result<update::LayoutLock> layout = update::LayoutLock::Acquire(paths.CurrentPointerPath);
  if (!layout) return refuse(layout.error().text());
  Result<update::CurrentPointer> pointer = update::ReadCurrentPointer(paths.CurrentPointerPath);
  if (pointer) {
    return refuse("the layout has a current version already (" + pointer->CurrentVersion +
                  "); later versions come through the release manifest");
  }
  if (!IsNotExist(pointer.error())) return refuse(pointer.error().text());
  // With no pointer, nothing names the version directory and nothing can
  // start it: one that is there was left by an install that a kill or a
  // power cut stopped before its pointer was on disk, and may be incomplete.
  // It is installed again rather than trusted; anything else of that name
  // (a file, a link) is not ours to remove.
  const std::string dir = platform::VersionDir(paths.AppRoot, version);
  struct stat existing{};
  if (lstat(dir.c_str(), &existing) == 0) {
    if (!S_ISDIR(existing.st_mode)) return refuse(dir + " exists already");
    if (Error removed = files::RemoveTree(dir)) return refuse(removed.text());
    out << "replacing " << dir << ", left by an install that did not finish\n";
  }

  std::string zip = source;
  // Under the layout lock no other install uses it: what is there was left
  // by a killed one.
  const std::string scratch = path::Join({paths.StateDir, "install.tmp"});
  (void)files::RemoveTree(scratch);
  if (S_ISDIR(st.st_mode)) {
    Result<std::string> packed = packDirectory(source, scratch);
    if (!packed) return refuse(packed.error().text());
    zip = *packed;
  }
  Result<std::string> staged = worker::StageZip(paths.AppRoot, version, zip);
  if (zip != source) (void)files::RemoveTree(scratch);
  if (!staged) return refuse(staged.error().text());
  // An archive may hold anything; the launcher starts only a version with
  // its executable.
  Result<std::string> exe = platform::ResolveExecutable(paths.AppRoot, "", *staged, version);
  if (!exe) {
    (void)files::RemoveTree(*staged);
    return refuse(exe.error().text());
  }

  update::CurrentPointer first;
  first.CurrentVersion = version;
  first.CurrentAppPath = path::Join({"versions", version});  // relative, as a first install records it
  const char* channel = std::getenv("KESTRILO_UPDATE_CHANNEL");
  first.Channel = channel != nullptr && *channel != '\0' ? channel : update::kChannelDefault;
  first.UpdatedAt = Time::Now().UTC();
  Error written = update::UpdateCurrentPointer(
      *layout, [&](const Result<update::CurrentPointer>& current) -> Result<std::optional<update::CurrentPointer>> {
        if (current) return Fail(Error::New("the layout got a current version meanwhile"));
        return std::optional<update::CurrentPointer>(first);
      });
  if (written) {
    (void)files::RemoveTree(*staged);
    return refuse(written.text());
  }
  out << "installed " << version << " into " << *staged << "; current.json names it, and kestrilo-launcher starts "
      << *exe << "\n";
  return kExitOK;
}

}  // namespace kestrilo::ctl
