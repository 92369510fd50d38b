// Test helpers: an app bundle tree shaped like the real one, with nested
// frameworks and relative links, made in a test's temporary directory.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/path.h"
#include "platform/app_paths.h"

namespace kestrilo::platform::testing {

// Writes `content` to `p` (parents made) with exactly `mode`. False on failure.
inline bool PutFile(const std::string& p, const std::string& content, mode_t mode = 0644) {
  if (files::MakeDirs(path::Dir(p), 0755)) return false;
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = files::WriteAll(fd, content, p).ok() && fchmod(fd, mode) == 0;
  return close(fd) == 0 && ok;
}

// Makes a link at `p` (parents made) with the text `text`.
inline bool PutLink(const std::string& p, const std::string& text) {
  return !files::MakeDirs(path::Dir(p), 0755) && symlink(text.c_str(), p.c_str()) == 0;
}

inline std::string FileText(const std::string& p) {
  Result<std::string> data = files::ReadFile(p);
  return data ? *data : "<unreadable: " + data.error().text() + ">";
}

inline mode_t ModeOf(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

inline std::string LinkText(const std::string& p) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::read_symlink(p, ec);
  return ec ? "<no link>" : target.string();
}

// The launcher inside `bundle` (a bundle of any name), and the update worker
// beside it.
inline std::string LauncherInBundle(const std::string& bundle) {
  return path::Join({bundle, "Contents", "Resources", "launcher", "kestrilo-launcher"});
}
inline std::string UpdateWorkerInBundle(const std::string& bundle) {
  return UpdateWorkerBeside(LauncherInBundle(bundle));
}

// The entries of a framework and the app beside it, as the build of the real
// bundle lays them out, with `launcher_text` as the bundled launcher and
// `worker_text` as the update worker beside it. Returns false when any part
// could not be made.
inline bool MakeBundle(const std::string& bundle, const std::string& launcher_text = "#!/bin/sh\nexit 0\n",
                       const std::string& worker_text = "#!/bin/sh\nexit 0\n") {
  const std::string fw = path::Join({bundle, "Contents", "Frameworks", "Kestrilo Framework.framework"});
  return PutFile(path::Join({bundle, "Contents", "Info.plist"}), "<plist/>\n") &&
         PutFile(path::Join({bundle, "Contents", "MacOS", "Kestrilo"}), "#!/bin/sh\nexit 0\n", 0755) &&
         PutFile(LauncherInBundle(bundle), launcher_text, 0755) &&
         PutFile(UpdateWorkerInBundle(bundle), worker_text, 0755) &&
         PutFile(path::Join({bundle, "Contents", "Resources", "app.asar"}), std::string(300000, 'a'), 0444) &&
         PutFile(path::Join({fw, "Versions", "A", "Kestrilo Framework"}), "framework code", 0755) &&
         PutFile(path::Join({fw, "Versions", "A", "Resources", "Info.plist"}), "<plist/>", 0600) &&
         PutFile(path::Join({fw, "Versions", "A", "Helpers", "chrome_crashpad_handler"}), "helper", 0750) &&
         PutLink(path::Join({fw, "Versions", "Current"}), "A") &&
         PutLink(path::Join({fw, "Kestrilo Framework"}), "Versions/Current/Kestrilo Framework") &&
         PutLink(path::Join({fw, "Resources"}), "Versions/Current/Resources") &&
         PutLink(path::Join({fw, "Helpers"}), "Versions/Current/Helpers") &&
         PutLink(path::Join({bundle, "Contents", "Frameworks", "Current Framework"}),
                 "Kestrilo Framework.framework/Versions/Current") &&
         chmod(path::Join({fw, "Versions", "A", "Resources"}).c_str(), 0555) == 0;
}

}  // namespace kestrilo::platform::testing
