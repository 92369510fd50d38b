// Test helper: what a directory tree holds, to compare two trees (a packed
// one and what the launcher made of it, say). Header-only.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "testing/zip.h"

namespace kestrilo::update::testing {

// Relative path -> kind, links not followed: "dir", "link <text>", or "file
// <permission bits in octal> <content>", the content as its size and hash
// when it is longer than 64 bytes. Directories are made 0755 whatever their
// recorded mode, so their bits are left out.
inline std::map<std::string, std::string> TreeSnapshot(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    const fs::file_status st = e.symlink_status();
    if (fs::is_symlink(st)) {
      out[rel] = "link " + fs::read_symlink(e.path()).string();
    } else if (fs::is_directory(st)) {
      out[rel] = "dir";
    } else {
      std::ostringstream mode;
      mode << std::oct << static_cast<unsigned>(st.permissions());
      const std::string content = ReadBytes(e.path().string());
      out[rel] = "file " + mode.str() + " " +
                 (content.size() <= 64 ? content
                                       : std::to_string(content.size()) + " bytes, hash " +
                                             std::to_string(std::hash<std::string>()(content)));
    }
  }
  return out;
}

}  // namespace kestrilo::update::testing
