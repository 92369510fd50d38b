// Deltas applied into a fresh directory: each run writes the input as a delta
// file into a new temporary directory, applies it against a small fixed base
// tree (fuzz/delta_base.h, made once per process), then checks that nothing
// was written anywhere but the destination, that the base is as it was, that
// no link the delta made leads out of the destination when applying
// succeeded, and removes the run's directory again.
//
// Layout:
//   B/             the base, made once; compared with its first listing after every run
//   T/in.delta     the input
//   T/outside/     stays empty
//   T/box/stage/   the destination; T/box holds nothing else
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/files.h"
#include "fuzz/delta_base.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/run_dir.h"
#include "worker/delta.h"

namespace {

using kestrilo::fuzz::Names;

// What the base holds: path -> mode, size and modification time, or a
// link's text. Content changes show in the size or the time.
std::map<std::string, std::string> listing;

int ListOne(const char* p, const struct stat* st, int type, FTW*) {
  std::string what = std::to_string(st->st_mode) + " " + std::to_string(st->st_size) + " " +
                     std::to_string(st->st_mtim.tv_sec) + "." + std::to_string(st->st_mtim.tv_nsec);
  if (type == FTW_SL) {
    char text[PATH_MAX];
    ssize_t n = readlink(p, text, sizeof text);
    what += " -> " + std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
  }
  listing[p] = what;
  return 0;
}

std::map<std::string, std::string> List(const std::string& dir) {
  listing.clear();
  nftw(dir.c_str(), ListOne, 16, FTW_PHYS);
  return listing;
}

const std::string& Base() {
  static const std::string base = [] {
    std::string root = kestrilo::fuzz::MakeRunDir("delta-fuzz-base");
    std::string dir = root + "/1.0.0";
    FUZZ_CHECK(mkdir(dir.c_str(), 0755) == 0 && kestrilo::fuzz::MakeDeltaFuzzBase(dir), "cannot make the base");
    return dir;
  }();
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& base = Base();
  static const std::map<std::string, std::string> base_listing = List(base);

  std::string root = kestrilo::fuzz::MakeRunDir("delta-fuzz");
  std::string delta_path = root + "/in.delta";
  std::string outside = root + "/outside";
  std::string box = root + "/box";
  std::string dest = box + "/stage";
  FUZZ_CHECK(mkdir(outside.c_str(), 0755) == 0 && mkdir(box.c_str(), 0755) == 0, "cannot lay out the run");
  // Written plainly: flushing it to disk would be most of a run's time.
  int fd = open(delta_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0, "cannot create the delta");
  FUZZ_CHECK(!kestrilo::files::WriteAll(fd, std::string_view(reinterpret_cast<const char*>(data), size), delta_path),
             "cannot write the delta");
  close(fd);

  // Small limits keep a run's memory and disk bounded whatever the input
  // declares.
  kestrilo::Error err = kestrilo::worker::ApplyDelta(delta_path, base, dest, {.MaxBytes = 1 << 20, .MaxEntries = 4096});

  FUZZ_CHECK(Names(root) == std::set<std::string>({"in.delta", "outside", "box"}), "a name appeared beside the run");
  FUZZ_CHECK(Names(outside).empty(), "something was written outside the destination");
  FUZZ_CHECK(Names(box) == std::set<std::string>({"stage"}), "something was written beside the destination");
  FUZZ_CHECK(List(base) == base_listing, "the base changed");
  if (!err) kestrilo::fuzz::CheckLinksStayInside(dest, "a link of an applied delta leads outside it");

  kestrilo::fuzz::RemoveRunDir(root);
  return 0;
}
