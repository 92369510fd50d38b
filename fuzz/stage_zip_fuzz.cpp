// Release archives unpacked into a fresh directory: each run writes the input
// as an archive into a new temporary directory, unpacks it below there, then
// checks that nothing was written anywhere but the destination, that no link
// the archive made leads out of it when the unpacking succeeded, and removes
// the whole directory again.
//
// Layout of one run's directory T:
//   T/in.zip       the input
//   T/outside/     stays empty
//   T/box/dest/    the destination; T/box holds nothing else
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/path.h"
#include "fuzz/fuzz_check.h"
#include "worker/stage_zip.h"

namespace {

std::string TempRoot() {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/stage-zip-fuzz-XXXXXX";
  FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr, "cannot make a temporary directory");
  return pattern;
}

// The names directly inside `dir`.
std::set<std::string> Names(const std::string& dir) {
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

std::string dest_real;  // for CheckLink, which nftw cannot pass it to

int CheckLink(const char* p, const struct stat*, int type, FTW*) {
  if (type != FTW_SL) return 0;
  char resolved[PATH_MAX];
  // A link that leads nowhere cannot be followed out either.
  if (realpath(p, resolved) == nullptr) return 0;
  FUZZ_CHECK(kestrilo::path::IsWithin(dest_real, resolved), "a link of a staged archive leads outside it");
  return 0;
}

int RemoveOne(const char* p, const struct stat*, int type, FTW*) {
  if (type == FTW_DP) {
    FUZZ_CHECK(rmdir(p) == 0, "cannot remove a directory of the run");
  } else {
    FUZZ_CHECK(unlink(p) == 0, "cannot remove a file of the run");
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string root = TempRoot();
  std::string zip_path = root + "/in.zip";
  std::string outside = root + "/outside";
  std::string box = root + "/box";
  std::string dest = box + "/dest";
  FUZZ_CHECK(mkdir(outside.c_str(), 0755) == 0 && mkdir(box.c_str(), 0755) == 0, "cannot lay out the run");
  // Written plainly: flushing it to disk would be most of a run's time.
  int fd = open(zip_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0, "cannot create the archive");
  FUZZ_CHECK(!kestrilo::files::WriteAll(fd, std::string_view(reinterpret_cast<const char*>(data), size), zip_path),
             "cannot write the archive");
  close(fd);

  kestrilo::Error err = kestrilo::update::extractZipSafe(zip_path, dest);

  FUZZ_CHECK(Names(root) == std::set<std::string>({"in.zip", "outside", "box"}), "a name appeared beside the run");
  FUZZ_CHECK(Names(outside).empty(), "something was written outside the destination");
  std::set<std::string> in_box = Names(box);
  FUZZ_CHECK(in_box.empty() || in_box == std::set<std::string>({"dest"}), "something was written beside dest");
  if (!err) {
    char resolved[PATH_MAX];
    FUZZ_CHECK(realpath(dest.c_str(), resolved) != nullptr, "no destination after a successful unpacking");
    dest_real = resolved;
    nftw(dest.c_str(), CheckLink, 16, FTW_PHYS);
  }

  // Directories may have been left without write or search permission.
  nftw(
      root.c_str(),
      [](const char* p, const struct stat* st, int type, FTW*) {
        if (type == FTW_D) chmod(p, (st->st_mode & 07777) | 0700);
        return 0;
      },
      16, FTW_PHYS);
  FUZZ_CHECK(nftw(root.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS) == 0, "cannot remove the run's directory");
  return 0;
}
