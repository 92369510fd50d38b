#include "worker/stage_zip.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/ascii.h"
#include "base/crash_point.h"
#include "base/file_names.h"
#include "base/files.h"
#include "base/path.h"
#include "base/quote.h"
#include "platform/app_paths.h"
#include "platform/tree_link.h"
#include "worker/dir_walker.h"
#include "worker/work_progress.h"

namespace kestrilo::worker {

const Error ErrStageArgumentsRequired = Error::New("app root and version are required");
const Error ErrZipPathEscapes = Error::New("zip path escapes staging dir", ErrorCode::kVerification);
const Error ErrZipSymlinkEscapes = Error::New("zip symlink escapes staging dir", ErrorCode::kVerification);
const Error ErrZipEntryTooLarge = Error::New("zip entry exceeds allowed size", ErrorCode::kVerification);

namespace {

// Large enough that a read and a write per chunk cost little next to the
// inflating, small enough to stay in the processor's cache.
constexpr size_t kCopyBytes = 256 * 1024;

// Modes as zip archives record them, the same on every system.
constexpr uint32_t kUnixTypeMask = 0170000;
constexpr uint32_t kUnixDirectory = 0040000;
constexpr uint32_t kUnixSymlink = 0120000;
constexpr uint32_t kUnixPermissionMask = 07777;  // permissions, set-user-ID, set-group-ID, sticky
constexpr uint32_t kDosReadOnly = 0x01;
constexpr uint32_t kDosDirectory = 0x10;

// ---- libzip errors: the one place where its codes become Error values.

std::string zipErrorText(zip_error_t* ze) {
  // libzip writes "CRC error", "Read error: Input/output error"; ours are lower case.
  return ascii::ToLower(zip_error_strerror(ze));
}

// A failure to read or write the files is the disk's; anything else libzip
// finds is the archive's.
ErrorCode zipErrorCode(zip_error_t* ze) {
  switch (zip_error_code_zip(ze)) {
    case ZIP_ER_READ:
    case ZIP_ER_WRITE:
    case ZIP_ER_SEEK:
    case ZIP_ER_OPEN:
    case ZIP_ER_CLOSE:
    case ZIP_ER_TMPOPEN:
    case ZIP_ER_REMOVE:
    case ZIP_ER_TELL:
      return ErrorCode::kDisk;
    case ZIP_ER_MEMORY:
      return ErrorCode::kOther;
    default:
      return ErrorCode::kVerification;
  }
}

Error zipArchiveError(const std::string& zip_path, zip_error_t* ze) {
  if (zip_error_code_zip(ze) == ZIP_ER_EXISTS) {
    // Reading, libzip has this code only for two entries of the same name,
    // which its consistency checks refuse; its own words are about adding.
    return Error::New("open " + zip_path + ": zip archive holds two entries with the same name",
                      ErrorCode::kVerification);
  }
  return Error::New("open " + zip_path + ": " + zipErrorText(ze), zipErrorCode(ze));
}

Error zipEntryError(std::string_view stored, zip_error_t* ze) {
  return Error::New("zip entry " + QuoteShort(stored) + ": " + zipErrorText(ze), zipErrorCode(ze));
}

Error zipEntryErrorCode(std::string_view stored, int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  Error err = zipEntryError(stored, &ze);
  zip_error_fini(&ze);
  return err;
}

Error zipEntrySizeMismatch(std::string_view stored) {
  // libzip checks the CRC-32 but not the length of the data against the record.
  return Error::New("zip entry " + QuoteShort(stored) + ": size mismatch", ErrorCode::kVerification);
}

struct ArchiveDiscarder {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, ArchiveDiscarder>;

// Opening the file here rather than in libzip keeps the system's error
// (libzip's zip_open reports a missing file without its errno).
Result<Archive> openArchive(const std::string& zip_path) {
  int fd = open(zip_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", zip_path, errno));
  FILE* fp = fdopen(fd, "rb");
  if (fp == nullptr) {
    int e = errno;
    close(fd);
    return Fail(Error::FromErrno("open", zip_path, e));
  }
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* source = zip_source_filep_create(fp, 0, -1, &ze);
  if (source == nullptr) {
    fclose(fp);
    Error err = zipArchiveError(zip_path, &ze);
    zip_error_fini(&ze);
    return Fail(err);
  }
  // The consistency checks compare every local header with the central
  // directory, which plain opening lets disagree.
  zip_t* za = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &ze);
  if (za == nullptr) {
    zip_source_free(source);  // closes fp
    Error err = zipArchiveError(zip_path, &ze);
    zip_error_fini(&ze);
    return Fail(err);
  }
  zip_error_fini(&ze);
  return Archive(za);
}

// ---- entry modes

enum class EntryType { kFile, kDirectory, kSymlink };

struct EntryMode {
  EntryType type = EntryType::kFile;
  mode_t permissions = 0;
};

EntryMode entryMode(zip_uint8_t host, zip_uint32_t attributes, std::string_view stored) {
  EntryMode mode;
  switch (host) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X: {
      uint32_t unixMode = attributes >> 16;
      // Without type bits the entry is a regular file.
      if ((unixMode & kUnixTypeMask) == kUnixDirectory) {
        mode.type = EntryType::kDirectory;
      } else if ((unixMode & kUnixTypeMask) == kUnixSymlink) {
        mode.type = EntryType::kSymlink;
      }
      mode.permissions = static_cast<mode_t>(unixMode & kUnixPermissionMask);
      break;
    }
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT:
      if (attributes & kDosDirectory) {
        mode.type = EntryType::kDirectory;
        mode.permissions = 0777;
      } else {
        mode.permissions = (attributes & kDosReadOnly) ? 0444 : 0666;
      }
      break;
    default:
      break;
  }
  if (!stored.empty() && stored.back() == '/') mode.type = EntryType::kDirectory;
  return mode;
}

// ---- writing under the destination without ever passing a link

// A link made by this extraction: where it is and what it says.
struct MadeLink {
  std::vector<std::string> dir;  // its directory, as names under the destination
  std::string text;
};

Result<std::string> readEntry(zip_t* za, uint64_t index, std::string_view stored, size_t limit) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0) return Fail(zipEntryError(stored, zip_get_error(za)));
  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (zf == nullptr) return Fail(zipEntryError(stored, zip_get_error(za)));
  std::string content;
  Error err;
  char chunk[8192];
  for (;;) {
    size_t left = limit - content.size();
    size_t ask = left >= sizeof chunk ? sizeof chunk : left + 1;
    zip_int64_t n = zip_fread(zf, chunk, ask);
    if (n < 0) {
      err = zipEntryError(stored, zip_file_get_error(zf));
      break;
    }
    if (n == 0) break;
    content.append(chunk, static_cast<size_t>(n));
    if (content.size() > limit) {
      err = ErrZipEntryTooLarge;
      break;
    }
  }
  int closed = zip_fclose(zf);
  if (err) return Fail(err);
  if ((st.valid & ZIP_STAT_SIZE) && content.size() != st.size) return Fail(zipEntrySizeMismatch(stored));
  if (closed != 0) return Fail(zipEntryErrorCode(stored, closed));
  return content;
}

// Copies the entry's data into fd. libzip reports a CRC-32 mismatch only at
// the last read or at zip_fclose, after all data was delivered, so the file
// counts as written only when both succeed (the caller checks zip_fclose).
Error copyEntry(zip_file_t* zf, int fd, std::string_view stored, const std::string& target, const zip_stat_t& st,
                char* buf) {
  const bool sized = (st.valid & ZIP_STAT_SIZE) != 0;
  uint64_t copied = 0;
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf, kCopyBytes);
    if (n < 0) return zipEntryError(stored, zip_file_get_error(zf));
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
    // More data than recorded is refused before it is written.
    if (sized && copied > st.size) return zipEntrySizeMismatch(stored);
    if (Error err = files::WriteAll(fd, std::string_view(buf, static_cast<size_t>(n)), target)) return err;
    NoteWorkMoved();
  }
  if (sized && copied != st.size) return zipEntrySizeMismatch(stored);
  return {};
}

// Where an entry goes: its stored name (for messages), its path, and the
// names under the destination that lead to it.
struct EntryPlace {
  zip_uint64_t index;
  std::string_view stored;
  std::string target;                   // absolute
  std::vector<std::string_view> parts;  // every name of the clean path
  size_t dirCount;                      // the leading parts that are its directory
  std::string last;                     // its own name; "." for the destination itself
};

Error extractDirectory(DirWalker& walker, const EntryPlace& at) {
  Result<int> parent = walker.Enter(at.parts, at.dirCount);
  if (!parent) return parent.error();
  files::CrashPoint("mkdir", at.target);
  if (mkdirat(*parent, at.last.c_str(), 0755) != 0) {
    int e = errno;
    struct stat st;
    // An existing directory is fine; an existing link is never followed.
    if (e != EEXIST || fstatat(*parent, at.last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      return Error::FromErrno("mkdir", at.target, e);
    }
  } else {
    files::RecordStep("mkdir", at.target, {}, 0755);
  }
  return {};
}

// Makes the link and records it in `links`: whether it stays inside can be
// known only once the whole tree is made.
Error extractLink(zip_t* za, DirWalker& walker, const EntryPlace& at, const std::string& dest,
                  std::vector<MadeLink>& links) {
  Result<std::string> text = readEntry(za, at.index, at.stored, kMaxZipSymlinkBytes);
  if (!text) return text.error();
  // A NUL byte would end the text that the system sees early, after the
  // check below has looked at all of it.
  if (text->empty() || (*text)[0] == '/' || text->find('\0') != std::string::npos) {
    return Error::New("unsafe zip symlink " + QuoteShort(at.stored), ErrorCode::kVerification);
  }
  if (!path::IsWithin(dest, path::Join({path::Dir(at.target), *text}))) return ErrZipSymlinkEscapes;
  Result<int> parent = walker.Enter(at.parts, at.dirCount);
  if (!parent) return parent.error();
  files::CrashPoint("symlink", at.target);
  int rc;
  do {
    rc = symlinkat(text->c_str(), *parent, at.last.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Error::FromErrno("symlink", *text + " " + at.target, errno);
  files::RecordStep("symlink", at.target, *text);
  MadeLink link;
  link.dir.assign(at.parts.begin(), at.parts.begin() + static_cast<std::ptrdiff_t>(at.dirCount));
  link.text = std::move(*text);
  links.push_back(std::move(link));
  return {};
}

// Regular files, and device, pipe and socket entries, which become files.
// With `durable`, the file gets SyncWrittenFile before it is closed.
Error extractFile(zip_t* za, DirWalker& walker, const EntryPlace& at, mode_t permissions, bool durable, char* buf) {
  Result<int> parent = walker.Enter(at.parts, at.dirCount);
  if (!parent) return parent.error();
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, at.index, 0, &st) != 0) return zipEntryError(at.stored, zip_get_error(za));
  zip_file_t* zf = zip_fopen_index(za, at.index, 0);
  if (zf == nullptr) return zipEntryError(at.stored, zip_get_error(za));
  files::CrashPoint("create", at.target);
  int fd;
  do {
    fd = openat(*parent, at.last.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, permissions);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int e = errno;
    zip_fclose(zf);
    return Error::FromErrno("open", at.target, e);
  }
  files::RecordStep("create", at.target, {}, permissions);
  files::CrashPoint("write", at.target);
  Error err = copyEntry(zf, fd, at.stored, at.target, st, buf);
  if (!err && durable) {
    files::CrashPoint("flush", at.target);
    err = files::SyncWrittenFile(fd, at.target);
  }
  int closedTarget = close(fd);
  int closeErrno = errno;
  int closedEntry = zip_fclose(zf);
  if (err) return err;
  if (closedEntry != 0) return zipEntryErrorCode(at.stored, closedEntry);
  if (closedTarget != 0) return Error::FromErrno("close", at.target, closeErrno);
  return {};
}

// Writes the archive's entries under `dest` (absolute, open as dest_fd). With
// `durable`, each file gets SyncWrittenFile before it is closed.
Error extractArchive(zip_t* za, const std::string& dest, int dest_fd, bool durable) {
  DirWalker walker(dest_fd, dest, ErrZipPathEscapes, true);
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBytes);
  std::vector<MadeLink> links;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t signedIndex = 0; signedIndex < count; ++signedIndex) {
    const auto index = static_cast<zip_uint64_t>(signedIndex);
    NoteWorkMoved();
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return zipEntryError("#" + std::to_string(index), zip_get_error(za));
    const std::string_view stored(raw);

    std::string name(stored);
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    const std::string clean = path::Clean(name);
    if (name.empty() || name[0] == '/' || clean == ".." || clean.starts_with("../") ||
        clean.find(':') != std::string::npos) {
      return Error::New("unsafe zip path " + QuoteShort(stored), ErrorCode::kVerification);
    }
    EntryPlace at;
    at.index = index;
    at.stored = stored;
    at.target = path::Join({dest, clean});
    if (!path::IsWithin(dest, at.target)) return ErrZipPathEscapes;
    // The clean name has no "." or ".." left, so its parts are its depth.
    // They point into `clean`, which outlives `at`.
    if (clean != ".") at.parts = path::Names(clean);
    if (at.parts.size() > kMaxZipDepth) {
      return Error::New(
          "zip entry " + QuoteShort(stored) + " is nested deeper than " + std::to_string(kMaxZipDepth) + " levels",
          ErrorCode::kVerification);
    }
    // What a path-based walk could not reach could not be removed by one either.
    if (at.target.size() >= PATH_MAX) return Error::FromErrno("open", at.target, ENAMETOOLONG);

    zip_uint8_t host = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, index, 0, &host, &attributes) != 0) {
      return zipEntryError(stored, zip_get_error(za));
    }
    const EntryMode mode = entryMode(host, attributes, stored);

    // The clean name "." (no parts) is the destination itself.
    at.dirCount = at.parts.empty() ? 0 : at.parts.size() - 1;
    at.last = at.parts.empty() ? std::string(".") : std::string(at.parts.back());

    Error err;
    switch (mode.type) {
      case EntryType::kDirectory:
        err = extractDirectory(walker, at);
        break;
      case EntryType::kSymlink:
        err = extractLink(za, walker, at, dest, links);
        break;
      case EntryType::kFile:
        err = extractFile(za, walker, at, mode.permissions, durable, buf.get());
        break;
    }
    if (err) return err;
  }

  // Links may lead through links made after them, so they are followed once
  // the tree is complete.
  for (const MadeLink& link : links) {
    Result<bool> inside = platform::LinkStaysInside(dest_fd, link.dir, link.text);
    if (!inside) return inside.error();
    if (!*inside) return ErrZipSymlinkEscapes;
  }
  return {};
}

// Unpacks into the existing directory `staging` and makes the tree durable.
Error unpackDurably(const std::string& zip_path, const std::string& staging) {
  Result<Archive> archive = openArchive(zip_path);
  if (!archive) return archive.error();
  const std::string dest = path::Abs(staging);
  // Opened before the writing, so that the flush reports write-back errors of
  // everything written through it.
  int fd = open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", dest, errno);
  Error err = extractArchive(archive->get(), dest, fd, true);
  archive->reset();
  if (!err) {
    files::CrashPoint("dirsync", dest);
    err = files::SyncTree(fd, dest, {.files_flushed = true});
  }
  close(fd);
  return err;
}

}  // namespace

Result<std::string> readZipEntry(zip* archive, uint64_t index, size_t limit) {
  const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (raw == nullptr) return Fail(zipEntryError("#" + std::to_string(index), zip_get_error(archive)));
  return readEntry(archive, index, raw, limit);
}

Error extractZipSafe(const std::string& zip_path, const std::string& dest) {
  Result<Archive> archive = openArchive(zip_path);
  if (!archive) return archive.error();
  const std::string absDest = path::Abs(dest);
  if (Error err = files::MakeDirs(absDest, 0755)) return err;
  int fd = open(absDest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", absDest, errno);
  Error err = extractArchive(archive->get(), absDest, fd, false);
  close(fd);
  return err;
}

Result<std::string> StageVersion(const std::string& update_root, const std::string& version,
                                 const std::function<Error(const std::string& staging)>& unpack) {
  if (update_root.empty() || version.empty()) return Fail(ErrStageArgumentsRequired);
  if (!platform::IsVersionName(version)) {
    return Fail(Error::New("version " + QuoteShort(version) + " is not a single directory name", ErrorCode::kServer));
  }
  auto disk = [](Error err) { return Error::WithCode(ErrorCode::kDisk, std::move(err)); };
  const std::string staging = platform::StagingDir(update_root, version);
  const std::string finalDir = platform::VersionDir(update_root, version);

  files::CrashPoint("remove", staging);
  if (Error err = files::RemoveTree(staging)) return Fail(disk(err));
  files::CrashPoint("mkdir", staging);
  if (Error err = files::MakeDirs(staging, 0755)) return Fail(disk(err));
  // The tree is made durable before it gets its final name, and that name
  // before we return: the caller then records the version as pending, and
  // the pointer must never name a directory that a power loss could leave
  // half written. One flush of the whole tree replaces a flush per file.
  if (Error err = unpack(staging)) {
    // A staging directory left here would make every later staging of this
    // version fail on it, so a failure to remove it must be seen.
    if (Error removeErr = files::RemoveTree(staging)) {
      return Fail(Error::Wrap(err.text() + "; and " + removeErr.text(), err));
    }
    return Fail(err);
  }
  files::CrashPoint("remove", finalDir);
  if (Error err = files::RemoveTree(finalDir)) return Fail(disk(err));
  files::CrashPoint("rename", finalDir);
  if (rename(staging.c_str(), finalDir.c_str()) != 0) {
    return Fail(Error::FromErrno("rename", staging + " " + finalDir, errno, ErrorCode::kDisk));
  }
  files::RecordStep("rename", staging, finalDir);
  if (Error err = files::SyncDir(platform::VersionsDirIn(update_root))) return Fail(disk(err));
  return finalDir;
}

Result<std::string> StageZip(const std::string& update_root, const std::string& version, const std::string& zip_path) {
  return StageVersion(update_root, version, [&zip_path](const std::string& staging) {
    // What the archive's content is to blame for says so where it is found;
    // the rest is the unpacking's files, the disk's.
    Error err = unpackDurably(zip_path, staging);
    return err && err.code() == ErrorCode::kNone ? Error::WithCode(ErrorCode::kDisk, std::move(err)) : err;
  });
}

}  // namespace kestrilo::worker
