// Opening directories under a root one name at a time, from the root's
// descriptor, never through a symbolic link. Whatever unpacks a tree that came
// from outside (a release archive, a delta) writes through it, so that no
// entry lands outside its destination by way of a link the tree itself made,
// and whatever reads an installed tree on a delta's behalf reads through it,
// so that no link leads the reading out of that tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrilo::worker {

class DirWalker {
 public:
  // Descriptors of the directories along the latest path are kept open, so
  // the usual run of entries in one directory costs no walk; deeper levels
  // are walked afresh each time, so a hostile depth cannot run the process
  // out of descriptors.
  static constexpr size_t kMaxHeldDirs = 64;

  // `root_fd` is the root, open as a directory; it stays the caller's.
  // `root` is its path, for messages. With `create`, missing directories are
  // made (0755, less the umask). `through_link` is the error for a name that
  // is a symbolic link.
  DirWalker(int root_fd, std::string root, Error through_link, bool create);
  ~DirWalker();
  DirWalker(const DirWalker&) = delete;
  DirWalker& operator=(const DirWalker&) = delete;

  // The directory made of the first `count` of `names` below the root, as a
  // descriptor that stays valid until the next call (the root's own with
  // `count` 0). Fails with `through_link` when one of them is a symbolic
  // link, with "mkdir <path>: not a directory" ("open ..." without
  // `create`) when one is something else, and with the system's error
  // ("open <path>: ...") otherwise; without `create`, a missing one reads
  // "open <path>: no such file or directory".
  Result<int> Enter(const std::vector<std::string_view>& names, size_t count);

 private:
  void release(size_t keep);
  Result<int> step(int parent_fd, const std::vector<std::string_view>& names, size_t i);
  std::string pathOf(const std::vector<std::string_view>& names, size_t i) const;

  const int root_fd_;
  const std::string root_;
  const Error through_link_;
  const bool create_;
  std::vector<std::string> held_names_;
  std::vector<int> held_fds_;  // held_fds_[k] is the directory held_names_[0..k]
  int deep_fd_ = -1;
};

}  // namespace kestrilo::worker
