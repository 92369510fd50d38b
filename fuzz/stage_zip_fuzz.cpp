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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/files.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/run_dir.h"
#include "worker/stage_zip.h"

using kestrilo::fuzz::Names;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string root = kestrilo::fuzz::MakeRunDir("stage-zip-fuzz");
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

  kestrilo::Error err = kestrilo::worker::extractZipSafe(zip_path, dest);

  FUZZ_CHECK(Names(root) == std::set<std::string>({"in.zip", "outside", "box"}), "a name appeared beside the run");
  FUZZ_CHECK(Names(outside).empty(), "something was written outside the destination");
  std::set<std::string> in_box = Names(box);
  FUZZ_CHECK(in_box.empty() || in_box == std::set<std::string>({"dest"}), "something was written beside dest");
  if (!err) kestrilo::fuzz::CheckLinksStayInside(dest, "a link of a staged archive leads outside it");

  kestrilo::fuzz::RemoveRunDir(root);
  return 0;
}
