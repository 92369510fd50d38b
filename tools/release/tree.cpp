#include "tools/release/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "base/path.h"
#include "base/quote.h"
#include "platform/executable.h"
#include "platform/tree_link.h"
#include "worker/stage_zip.h"

namespace kestrilo::release {

namespace {

// The names of the app executable inside a version directory, by system.
constexpr std::string_view kExecutableSystems[] = {"linux", "windows", "darwin"};

std::string quoted(std::string_view s) { return QuoteShort(s); }

class TreeReader {
 public:
  explicit TreeReader(std::string root) : root_(std::move(root)) {}

  Result<std::vector<Entry>> Read() {
    struct stat st;
    if (stat(root_.c_str(), &st) != 0) {
      if (errno == ENOENT) return Fail(Error::New("version directory " + root_ + " does not exist"));
      return Fail(Error::FromErrno("read version directory", root_, errno));
    }
    if (!S_ISDIR(st.st_mode)) return Fail(Error::New("version directory " + root_ + " is not a directory"));
    if (Error err = readDir("", 0)) return Fail(err);
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return std::move(entries_);
  }

 private:
  // Reads the directory `rel` below the root (depth names deep), closing it
  // before going down, so one descriptor is open at a time at any depth.
  Error readDir(const std::string& rel, size_t depth) {
    const std::string dirPath = rel.empty() ? root_ : root_ + "/" + rel;
    DIR* dir = opendir(dirPath.c_str());
    if (dir == nullptr) return Error::FromErrno("read directory", dirPath, errno);
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* ent = readdir(dir)) {
      std::string_view name(ent->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    int readErr = errno;
    closedir(dir);
    if (readErr != 0) return Error::FromErrno("read directory", dirPath, readErr);

    for (const std::string& name : names) {
      const std::string entryRel = rel.empty() ? name : rel + "/" + name;
      if (Error err = addEntry(entryRel, depth + 1)) return err;
    }
    return {};
  }

  Error addEntry(const std::string& rel, size_t depth) {
    const std::string full = root_ + "/" + rel;
    // The launcher reads "\" as a separator and refuses ":" anywhere, so such
    // a name would never unpack as it is here.
    if (rel.find_first_of(":\\") != std::string::npos) {
      return Error::New(quoted(rel) + " holds \":\" or \"\\\", which the launcher refuses in a name: rename it");
    }
    if (depth > worker::kMaxZipDepth) {
      return Error::New(quoted(rel) + " is nested deeper than " + std::to_string(worker::kMaxZipDepth) +
                        " levels, which the launcher refuses");
    }
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) return Error::FromErrno("stat", full, errno);
    Entry entry;
    entry.permissions = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      entry.name = rel + "/";
      entry.kind = EntryKind::kDirectory;
      entries_.push_back(std::move(entry));
      return readDir(rel, depth);
    }
    entry.name = rel;
    if (S_ISLNK(st.st_mode)) {
      Result<std::string> text = readLink(full);
      if (!text) return text.error();
      entry.kind = EntryKind::kLink;
      entry.text = std::move(*text);
    } else if (S_ISREG(st.st_mode)) {
      // Checked here so that an unreadable file is named before any writing
      // starts, rather than by the archive writer without its path.
      int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) return Error::FromErrno("open", full, errno);
      close(fd);
      entry.source = full;
      entry.size = st.st_size;
    } else {
      return Error::New(quoted(rel) + " is not a regular file, directory or symbolic link");
    }
    entries_.push_back(std::move(entry));
    return {};
  }

  Result<std::string> readLink(const std::string& full) {
    std::string buf(worker::kMaxZipSymlinkBytes + 1, '\0');
    ssize_t n = readlink(full.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(Error::FromErrno("readlink", full, errno));
    if (static_cast<size_t>(n) > worker::kMaxZipSymlinkBytes) {
      return Fail(Error::New("symbolic link " + full + " is longer than " +
                             std::to_string(worker::kMaxZipSymlinkBytes) + " bytes"));
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  const std::string root_;
  std::vector<Entry> entries_;
};

// Every link must lead inside the tree when followed the way the launcher
// follows it after unpacking: lexically, as its own check reads the text,
// and through the other links of the tree.
Error checkLinks(const std::string& root, const std::vector<Entry>& entries) {
  int rootFd = -1;
  Error err;
  for (const Entry& e : entries) {
    if (e.kind != EntryKind::kLink) continue;
    const std::string what = "symbolic link " + quoted(e.name) + " -> " + quoted(e.text);
    if (e.text.empty() || e.text[0] == '/') {
      err = Error::New(what + " is absolute: make it relative to its directory");
      break;
    }
    if (rootFd < 0) {
      rootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (rootFd < 0) return Error::FromErrno("open", root, errno);
    }
    std::vector<std::string> at;
    const std::string dir = path::Dir(e.name);
    if (dir != ".") {
      for (size_t i = 0; i <= dir.size();) {
        size_t j = std::min(dir.find('/', i), dir.size());
        at.emplace_back(dir.substr(i, j - i));
        i = j + 1;
      }
    }
    bool lexicallyInside = path::IsWithin("/r", path::Join({"/r", dir, e.text}));
    Result<bool> inside = platform::LinkStaysInside(rootFd, at, e.text);
    if (!inside) {
      err = inside.error();
      break;
    }
    if (!lexicallyInside || !*inside) {
      err = Error::New(what + " leads outside the version directory");
      break;
    }
  }
  if (rootFd >= 0) close(rootFd);
  return err;
}

// The launcher switches only to a version whose executable it finds.
Error checkExecutable(const std::string& root) {
  std::string names;
  for (std::string_view os : kExecutableSystems) {
    const std::string exe = platform::ExecutableInVersionDir(root, os);
    struct stat st;
    if (stat(exe.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return {};
    names += (names.empty() ? "" : ", ") + platform::ExecutableInVersionDir("", os);
  }
  return Error::New("version directory " + root + " holds no app executable (" + names + ")");
}

// Where `p` lies on the disk: as much of it as exists resolved through every
// link, the rest (which the packer may create) appended as written.
std::string realLocation(const std::string& p) {
  char buf[PATH_MAX];
  if (realpath(path::IsAbs(p) ? "/" : ".", buf) == nullptr) return path::Abs(p);
  std::string resolved = buf;
  const std::vector<std::string_view> names = path::Names(p);
  size_t i = 0;
  for (; i < names.size(); ++i) {
    const std::string next = resolved + "/" + std::string(names[i]);
    if (realpath(next.c_str(), buf) == nullptr) break;
    resolved = buf;
  }
  for (; i < names.size(); ++i) resolved += "/" + std::string(names[i]);
  return path::Clean(resolved);
}

}  // namespace

Result<std::vector<Entry>> ReadVersionDir(const std::string& root) {
  Result<std::vector<Entry>> entries = TreeReader(root).Read();
  if (!entries) return entries;
  if (Error err = checkLinks(root, *entries)) return Fail(err);
  if (Error err = checkExecutable(root)) return Fail(err);
  return entries;
}

Error CheckOutputOutside(const std::string& dir, const std::string& out) {
  // Else each release would carry the ones packed before it.
  if (path::IsWithin(realLocation(dir), realLocation(out))) {
    return Error::New("output directory " + path::Clean(out) + " lies inside the version directory " +
                      path::Clean(dir));
  }
  return {};
}

}  // namespace kestrilo::release
