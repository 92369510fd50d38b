#include "worker/dir_walker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crash_point.h"
#include "base/path.h"

namespace kestrilo::worker {

namespace {

std::string joinParts(const std::vector<std::string_view>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace

DirWalker::DirWalker(int root_fd, std::string root, Error through_link, bool create)
    : root_fd_(root_fd), root_(std::move(root)), through_link_(std::move(through_link)), create_(create) {}

DirWalker::~DirWalker() {
  release(0);
  if (deep_fd_ >= 0) close(deep_fd_);
}

// The lexical checks of a path cannot see links that the tree itself made:
// "d/l" with text ".." looks harmless, yet "d/l/m" with text "../y", made
// through it, would point outside, and "d/l/m/x" would be written outside.
// Walking by descriptor with O_NOFOLLOW also holds on case-insensitive file
// systems, where "D/L" and "d/l" are the same link.
Result<int> DirWalker::Enter(const std::vector<std::string_view>& names, size_t count) {
  size_t same = 0;
  while (same < count && same < held_names_.size() && held_names_[same] == names[same]) ++same;
  release(same);
  if (deep_fd_ >= 0) {
    close(deep_fd_);
    deep_fd_ = -1;
  }
  int fd = same == 0 ? root_fd_ : held_fds_[same - 1];
  for (size_t i = same; i < count; ++i) {
    Result<int> next = step(fd, names, i);
    if (!next) return next;
    if (i < kMaxHeldDirs) {
      held_names_.emplace_back(names[i]);
      held_fds_.push_back(*next);
    } else {
      if (deep_fd_ >= 0) close(deep_fd_);
      deep_fd_ = *next;
    }
    fd = *next;
  }
  return fd;
}

void DirWalker::release(size_t keep) {
  while (held_fds_.size() > keep) {
    close(held_fds_.back());
    held_fds_.pop_back();
    held_names_.pop_back();
  }
}

Result<int> DirWalker::step(int parent_fd, const std::vector<std::string_view>& names, size_t i) {
  const std::string name(names[i]);
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(parent_fd, name.c_str(), kFlags);
  if (fd >= 0) return fd;
  int e = errno;
  if (e == ENOENT && create_) {
    if (mkdirat(parent_fd, name.c_str(), 0755) != 0) {
      if (errno != EEXIST) return Fail(Error::FromErrno("mkdir", pathOf(names, i), errno));
    } else {
      files::RecordStep("mkdir", pathOf(names, i), {}, 0755);
    }
    fd = openat(parent_fd, name.c_str(), kFlags);
    if (fd >= 0) return fd;
    e = errno;
  }
  struct stat st;
  if (fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return Fail(through_link_);
    if (!S_ISDIR(st.st_mode)) return Fail(Error::FromErrno(create_ ? "mkdir" : "open", pathOf(names, i), ENOTDIR));
  }
  return Fail(Error::FromErrno("open", pathOf(names, i), e));
}

std::string DirWalker::pathOf(const std::vector<std::string_view>& names, size_t i) const {
  return path::Join({root_, joinParts(names, i + 1)});
}

}  // namespace kestrilo::worker
