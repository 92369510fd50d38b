/*
 * Copies a directory tree by walking it with open directory descriptors, or hands the copy to an
 * external tool and turns its wait status into an error. The walk goes depth first: copyDir lists
 * a directory and copyEntry handles one name, calling copyDir again for a subdirectory. On the way
 * it collects the links and directories it made, because both need work that must wait until the
 * tree is complete. run then follows the links, sets the directory modes and flushes, in that
 * order.
 */
#include "platform/bundle_copier.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <string_view>
#include <vector>

#include "base/crash_point.h"
#include "base/files.h"
#include "base/path.h"
#include "base/quote.h"
#include "platform/bundle_copier_internal.h"
#include "platform/descriptor.h"
#include "platform/spawn.h"
#include "platform/tree_link.h"

namespace kestrilo::platform {

const Error ErrBundleSymlinkEscapes = Error::New("bundle symlink escapes app bundle");

namespace {

constexpr size_t kCopyBytes = 256 * 1024;
// Two descriptors stay open per level of the walk; a bundle is a few dozen
// levels deep at most, and the bound keeps a hostile tree from exhausting them.
constexpr size_t kMaxDepth = 128;

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// A link made by the copy: the directory it lies in and its text.
struct CopiedLink {
  std::vector<std::string> dir;
  std::string text;
  std::string rel;  // the link's own path below the root, for errors
};

// A directory made by the copy, and the mode it gets once the tree is done.
struct CopiedDir {
  std::string rel;
  mode_t mode;
};

// Gives the path below the root: {"a", "b"} becomes "a/b", and the empty list, which stands for
// the root itself, becomes "".
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += '/';
    out += n;
  }
  return out;
}

Error linkEscapes(const std::string& rel) {
  return Error::Wrap(Quote(rel) + ": " + ErrBundleSymlinkEscapes.text(), ErrBundleSymlinkEscapes);
}

// Holds the state of one copy. links_ and dirs_ only grow, so an object is meant for a single run.
class TreeCopy {
 public:
  TreeCopy(std::string source, std::string destination)
      : source_(std::move(source)),
        dest_(std::move(destination)),
        abs_dest_(path::Abs(dest_)),
        buf_(std::make_unique_for_overwrite<char[]>(kCopyBytes)) {}

  Error run() {
    // Without O_NOFOLLOW, unlike the opens further down, since the source root may itself be a
    // link.
    UniqueFd src(open(source_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!src.valid()) return Error::FromErrno("open", source_, errno);
    struct stat st;
    if (fstat(src.get(), &st) != 0) return Error::FromErrno("stat", source_, errno);
    // Made owner-only and writable, and given its own mode last, so that
    // nobody else sees it half made and a read-only directory can be filled.
    if (mkdir(dest_.c_str(), 0700) != 0) return Error::FromErrno("mkdir", dest_, errno);
    files::RecordStep("mkdir", abs_dest_, {}, 0700);
    // Opened before the writing, so that the flush reports write-back errors of all of it.
    UniqueFd dst(open(dest_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dst.valid()) return Error::FromErrno("open", dest_, errno);
    std::vector<std::string> at;
    if (Error err = copyDir(src.get(), dst.get(), at)) return err;
    // Links may lead through links that were copied after them, so they are
    // followed once the tree is complete.
    for (const CopiedLink& link : links_) {
      Result<bool> inside = LinkStaysInside(dst.get(), link.dir, link.text);
      if (!inside) return inside.error();
      if (!*inside) return linkEscapes(link.rel);
    }
    // A parent is recorded before its children, so going backwards sets "a/b" before "a". The
    // other way round, a mode on "a" without search permission would make the lookup of "a/b"
    // fail.
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
      if (fchmodat(dst.get(), it->rel.c_str(), it->mode, 0) != 0) {
        return Error::FromErrno("chmod", path::Join({dest_, it->rel}), errno);
      }
      files::RecordStep("chmod", path::Join({dest_, it->rel}), {}, it->mode);
    }
    if (fchmod(dst.get(), st.st_mode & 07777) != 0) return Error::FromErrno("chmod", dest_, errno);
    files::RecordStep("chmod", dest_, {}, st.st_mode & 07777);
    // Comes after the last mode change, so that success covers the modes as well as the contents.
    return files::SyncTree(dst.get(), dest_);
  }

 private:
  // Copies the entries of src_fd into dst_fd, both still owned by the caller. `at` holds the names
  // from the root down to this directory, so its size is the depth: 0 for the root, and 128 is
  // refused.
  Error copyDir(int src_fd, int dst_fd, std::vector<std::string>& at) {
    if (at.size() >= kMaxDepth) return Error::FromErrno("open", path::Join({source_, joinNames(at)}), ELOOP);
    // closedir closes the descriptor the stream was made from, so the stream gets a duplicate;
    // src_fd is still needed for the entries.
    int dup_fd = fcntl(src_fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return Error::FromErrno("open", path::Join({source_, joinNames(at)}), errno);
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(dup_fd));
    if (!dir) {
      int e = errno;
      close(dup_fd);
      return Error::FromErrno("open", path::Join({source_, joinNames(at)}), e);
    }
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart. It
      // is cleared every round because copying the previous entry may have left a value in it.
      errno = 0;
      struct dirent* ent = readdir(dir.get());
      if (ent == nullptr) {
        if (errno != 0) return Error::FromErrno("readdir", path::Join({source_, joinNames(at)}), errno);
        return {};
      }
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      at.emplace_back(name);
      Error err = copyEntry(src_fd, dst_fd, at);
      at.pop_back();
      if (err) return err;
    }
  }

  // `name` refers into `at`, and the nested copyDir adds to that vector, which may move its
  // strings. So `name` must not be used once that call has been made.
  Error copyEntry(int src_fd, int dst_fd, std::vector<std::string>& at) {
    const std::string& name = at.back();
    const std::string rel = joinNames(at);
    const std::string src_path = path::Join({source_, rel});
    const std::string dst_path = path::Join({dest_, rel});
    struct stat st;
    if (fstatat(src_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Error::FromErrno("stat", src_path, errno);

    if (S_ISDIR(st.st_mode)) {
      if (mkdirat(dst_fd, name.c_str(), 0700) != 0) return Error::FromErrno("mkdir", dst_path, errno);
      files::RecordStep("mkdir", dst_path, {}, 0700);
      dirs_.push_back({rel, static_cast<mode_t>(st.st_mode & 07777)});
      // O_NOFOLLOW makes the open fail if the name has become a link since the fstatat above.
      UniqueFd src(openat(src_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!src.valid()) return Error::FromErrno("open", src_path, errno);
      UniqueFd dst(openat(dst_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dst.valid()) return Error::FromErrno("open", dst_path, errno);
      return copyDir(src.get(), dst.get(), at);
    }

    if (S_ISLNK(st.st_mode)) {
      std::string text(PATH_MAX, '\0');
      ssize_t n = readlinkat(src_fd, name.c_str(), text.data(), text.size());
      if (n < 0) return Error::FromErrno("readlink", src_path, errno);
      // readlinkat cuts a long text without an error, so a completely filled buffer may hold only
      // part of it and counts as too long.
      if (static_cast<size_t>(n) >= text.size()) return Error::FromErrno("readlink", src_path, ENAMETOOLONG);
      text.resize(static_cast<size_t>(n));
      if (text.empty() || text[0] == '/') return linkEscapes(rel);
      std::vector<std::string> dir(at.begin(), at.end() - 1);
      // Judges the text alone, before the link is made. In directory "a", "../b" stays inside the
      // copy, while "../../b" lands beside it and is refused. A path through other links is
      // checked later, in run.
      if (!path::IsWithin(abs_dest_, path::Join({abs_dest_, joinNames(dir), text}))) return linkEscapes(rel);
      if (symlinkat(text.c_str(), dst_fd, name.c_str()) != 0) {
        return Error::FromErrno("symlink", text + " " + dst_path, errno);
      }
      files::RecordStep("symlink", dst_path, text);
      links_.push_back({std::move(dir), std::move(text), rel});
      return {};
    }

    if (!S_ISREG(st.st_mode)) return Error::New(Quote(rel) + ": unsupported file type");

    UniqueFd in(openat(src_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) return Error::FromErrno("open", src_path, errno);
    // O_EXCL refuses a name that already exists, and 0600 keeps the file private until its
    // contents are complete.
    UniqueFd out(openat(dst_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return Error::FromErrno("open", dst_path, errno);
    files::RecordStep("create", dst_path, {}, 0600);
    for (;;) {
      ssize_t n = read(in.get(), buf_.get(), kCopyBytes);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno("read", src_path, errno);
      }
      if (n == 0) break;
      if (Error err = files::WriteAll(out.get(), std::string_view(buf_.get(), static_cast<size_t>(n)), dst_path)) {
        return err;
      }
    }
    // fchmod is not reduced by the umask, so the copy has exactly the source's bits.
    if (fchmod(out.get(), st.st_mode & 07777) != 0) return Error::FromErrno("chmod", dst_path, errno);
    files::RecordStep("chmod", dst_path, {}, st.st_mode & 07777);
    // Closed by hand because some file systems report a failed write only here.
    if (out.Close() != 0) return Error::FromErrno("close", dst_path, errno);
    return {};
  }

  const std::string source_;
  const std::string dest_;
  const std::string abs_dest_;
  // One buffer serves all files, which works because copying a regular file never recurses.
  std::unique_ptr<char[]> buf_;
  std::vector<CopiedLink> links_;
  std::vector<CopiedDir> dirs_;
};

}  // namespace

Error copyBundleTree(const std::string& source, const std::string& destination) {
  return TreeCopy(source, destination).run();
}

Error runCopyTool(const std::string& tool, const std::string& source, const std::string& destination) {
  Result<pid_t> pid = StartProcess(tool, {.args = {source, destination}});
  if (!pid) return pid.error();
  int status = 0;
  // A signal handled by this process can interrupt the wait while the tool still runs, so EINTR
  // waits again.
  while (waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::FromErrno("wait", tool, errno);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error::New(tool + " exited with status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error::New(tool + " was killed by signal " + std::to_string(WTERMSIG(status)));
  return Error::New(tool + " ended with wait status " + std::to_string(status));
}

}  // namespace kestrilo::platform
