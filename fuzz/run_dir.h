// What the fuzz targets that write trees share: a fresh directory per run,
// the names in a directory, the check that every link of a written tree stays
// inside it, and the removal of the run's directory, whatever permissions the
// code under test left on its directories.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/path.h"
#include "fuzz/fuzz_check.h"

namespace kestrilo::fuzz {

// A new directory named `name`-XXXXXX under TMPDIR, else /tmp.
inline std::string MakeRunDir(std::string_view name) {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + std::string(name) + "-XXXXXX";
  FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr, "cannot make a temporary directory");
  return pattern;
}

// The names directly inside `dir`.
inline std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace(n);
    }
    closedir(d);
  }
  return names;
}

namespace internal {
// For the walk's callbacks, which nftw gives no argument of ours.
inline std::string walk_root;
inline const char* walk_failure = "";
}  // namespace internal

// Stops the run with `failure` when a symbolic link under `dest` leads
// outside it. A link that leads nowhere cannot be followed out either.
inline void CheckLinksStayInside(const std::string& dest, const char* failure) {
  char resolved[PATH_MAX];
  FUZZ_CHECK(realpath(dest.c_str(), resolved) != nullptr, "no destination to check");
  internal::walk_root = resolved;
  internal::walk_failure = failure;
  nftw(
      dest.c_str(),
      [](const char* p, const struct stat*, int type, FTW*) {
        char target[PATH_MAX];
        if (type != FTW_SL || realpath(p, target) == nullptr) return 0;
        FUZZ_CHECK(kestrilo::path::IsWithin(internal::walk_root, target), internal::walk_failure);
        return 0;
      },
      16, FTW_PHYS);
}

// Removes the run's directory `root` and everything in it, making every
// directory writable and searchable first.
inline void RemoveRunDir(const std::string& root) {
  nftw(
      root.c_str(),
      [](const char* p, const struct stat* st, int type, FTW*) {
        if (type == FTW_D) chmod(p, (st->st_mode & 07777) | 0700);
        return 0;
      },
      16, FTW_PHYS);
  const int removed = nftw(
      root.c_str(),
      [](const char* p, const struct stat*, int type, FTW*) {
        if (type == FTW_DP) {
          FUZZ_CHECK(rmdir(p) == 0, "cannot remove a directory of the run");
        } else {
          FUZZ_CHECK(unlink(p) == 0, "cannot remove a file of the run");
        }
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
  FUZZ_CHECK(removed == 0, "cannot remove the run's directory");
}

}  // namespace kestrilo::fuzz
