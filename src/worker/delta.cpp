#include "worker/delta.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "base/ascii.h"
#include "base/crash_point.h"
#include "base/files.h"
#include "base/path.h"
#include "base/quote.h"
#include "platform/descriptor.h"
#include "platform/tree_link.h"
#include "worker/dir_walker.h"
#include "worker/sha256.h"
#include "worker/work_progress.h"

namespace kestrilo::worker {

const Error ErrDeltaBaseChanged = Error::New("delta base does not match the installed version");
const Error ErrDeltaPathEscapes = Error::New("delta path escapes staging dir");
const Error ErrDeltaSymlinkEscapes = Error::New("delta symlink escapes staging dir");
const Error ErrDeltaTruncated = Error::New("delta is truncated");

bool DeltaPathLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

int DeltaWindowLog(uint64_t base_size, uint64_t size) {
  const ZSTD_bounds c = ZSTD_cParam_getBounds(ZSTD_c_windowLog);
  const ZSTD_bounds d = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
  const int wanted = static_cast<int>(std::bit_width(std::max({base_size, size, uint64_t{1}})));
  return std::clamp(wanted, std::max(c.lowerBound, d.lowerBound), std::min(c.upperBound, d.upperBound));
}

namespace {

// Reads and writes go through buffers of this size: large enough that the
// system calls cost little next to hashing and decompressing, small enough
// to stay in the processor's cache.
constexpr size_t kBufferBytes = 256 * 1024;

using Digest = Sha256Sum;

std::string hex(const Digest& d) { return ascii::HexEncode(std::span<const unsigned char>(d.data(), d.size())); }

std::string quoted(std::string_view s) { return QuoteShort(s); }

using Hasher = Sha256;

struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// The delta file, read front to back through one buffer. Its size is taken
// once, so a declared length can be compared with what is left before any
// of it is read or allocated.
class Input {
 public:
  Input(int fd, std::string path, uint64_t size)
      : fd_(fd), path_(std::move(path)), unread_(size), buf_(std::make_unique_for_overwrite<char[]>(kBufferBytes)) {}

  uint64_t left() const { return unread_ + (end_ - pos_); }

  // Between 1 and `max` bytes (max > 0), valid until the next call.
  Result<std::string_view> Some(size_t max) {
    if (pos_ == end_) {
      if (Error err = fill()) return Fail(err);
    }
    const size_t n = std::min(max, end_ - pos_);
    std::string_view out(buf_.get() + pos_, n);
    pos_ += n;
    return out;
  }

  Error Exact(void* dst, size_t n) {
    if (n > left()) return ErrDeltaTruncated;
    auto* out = static_cast<char*>(dst);
    while (n > 0) {
      Result<std::string_view> got = Some(n);
      if (!got) return got.error();
      std::memcpy(out, got->data(), got->size());
      out += got->size();
      n -= got->size();
    }
    return {};
  }

  template <typename T>
  Result<T> Uint() {
    unsigned char b[sizeof(T)];
    if (Error err = Exact(b, sizeof b)) return Fail(err);
    T v = 0;
    for (size_t i = sizeof b; i-- > 0;) v = static_cast<T>((v << 8) | b[i]);
    return v;
  }

  Result<std::string> Text(size_t n) {
    std::string s(n, '\0');
    if (Error err = Exact(s.data(), n)) return Fail(err);
    return s;
  }

 private:
  Error fill() {
    if (unread_ == 0) return ErrDeltaTruncated;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kBufferBytes, unread_));
    ssize_t n;
    do {
      n = read(fd_, buf_.get(), want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Error::FromErrno("read", path_, errno);
    // The file shrank since its size was taken.
    if (n == 0) return ErrDeltaTruncated;
    NoteWorkMoved();
    pos_ = 0;
    end_ = static_cast<size_t>(n);
    unread_ -= static_cast<uint64_t>(n);
    return {};
  }

  const int fd_;
  const std::string path_;
  uint64_t unread_;  // bytes of the file not yet in the buffer
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Clean relative names only: the writer never makes anything else, so
// nothing needs cleaning and every path has exactly one spelling.
Error checkPath(std::string_view p) {
  auto unsafe = [p] { return Error::New("unsafe delta path " + quoted(p)); };
  if (p.empty() || p.size() > kMaxDeltaPathBytes) return unsafe();
  if (p.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return unsafe();
  size_t depth = 0;
  for (size_t start = 0;;) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view name = p.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return unsafe();
    ++depth;
    if (end == p.size()) break;
    start = end + 1;
  }
  if (depth > kMaxZipDepth) {
    return Error::New("delta entry " + quoted(p) + " is nested deeper than " + std::to_string(kMaxZipDepth) +
                      " levels");
  }
  return {};
}

// One record per entry of the tree, the same whether it comes from the delta
// or from listing the staged tree: kind, path and, for a file its size, for
// a link its text.
void addListing(Hasher& listing, char kind, std::string_view p, std::string_view detail) {
  listing.Update(&kind, 1);
  listing.Update(p);
  listing.Update("\0", 1);
  listing.Update(detail);
  listing.Update("\0", 1);
}

// Tells why a base file cannot be used; the walk of the base reports a link
// on the way with this.
const Error kBaseThroughLink = Error::New("base through link");

Error baseError(std::string_view p, const std::string& what) {
  return Error::Wrap("delta base file " + quoted(p) + " " + what, ErrDeltaBaseChanged);
}

class Applier {
 public:
  Applier(Input& in, int dest_fd, std::string dest, int base_fd, std::string base, const DeltaLimits& limits)
      : in_(in),
        dest_fd_(dest_fd),
        dest_(std::move(dest)),
        out_(dest_fd, dest_, ErrDeltaPathEscapes, true),
        base_(base_fd, std::move(base), kBaseThroughLink, false),
        limits_(limits),
        buf_(std::make_unique_for_overwrite<char[]>(kBufferBytes)),
        dctx_(ZSTD_createDCtx()) {}

  Error Run() {
    if (!listing_.ok() || !hasher_.ok() || !dctx_) return Error::New("delta reader unavailable: out of memory");
    char magic[kDeltaMagic.size()];
    if (Error err = in_.Exact(magic, sizeof magic)) return err == ErrDeltaTruncated ? notDelta() : err;
    if (std::string_view(magic, sizeof magic) != kDeltaMagic) return notDelta();
    Result<uint32_t> version = in_.Uint<uint32_t>();
    if (!version) return version.error();
    if (*version != kDeltaFormatVersion) {
      return Error::New("unsupported delta format version " + std::to_string(*version));
    }
    Result<uint32_t> count = in_.Uint<uint32_t>();
    if (!count) return count.error();
    if (*count > limits_.MaxEntries) {
      return Error::New("delta declares " + std::to_string(*count) + " entries, more than " +
                        std::to_string(limits_.MaxEntries));
    }
    for (uint32_t i = 0; i < *count; ++i) {
      if (Error err = entry(i)) return err;
    }
    if (in_.left() != 0) return Error::New("delta holds data after its last entry");
    // Links may lead through links made after them, so they are followed once
    // the tree is complete: by the listing's walk, which holds the names of
    // one directory at a time, not a record of every link.
    return checkListing();
  }

 private:
  static Error notDelta() { return Error::New("not a delta file"); }

  Error entry(uint32_t index) {
    Result<uint8_t> kind = in_.Uint<uint8_t>();
    if (!kind) return kind.error();
    if (*kind < static_cast<uint8_t>(DeltaKind::kDirectory) || *kind > static_cast<uint8_t>(DeltaKind::kWhole)) {
      return Error::New("delta entry #" + std::to_string(index) + " has unknown kind " + std::to_string(*kind));
    }
    Result<uint16_t> mode = in_.Uint<uint16_t>();
    if (!mode) return mode.error();
    Result<uint16_t> pathLen = in_.Uint<uint16_t>();
    if (!pathLen) return pathLen.error();
    Result<std::string> p = in_.Text(*pathLen);
    if (!p) return p.error();
    if (Error err = place(*p)) return err;
    if (*mode > 07777) {
      char octal[16];
      std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(*mode));
      return Error::New("delta entry " + quoted(*p) + " has mode " + octal);
    }
    const auto k = static_cast<DeltaKind>(*kind);
    switch (k) {
      case DeltaKind::kDirectory:
        return directory();
      case DeltaKind::kLink:
        return link();
      case DeltaKind::kUnchanged:
      case DeltaKind::kPatched:
      case DeltaKind::kWhole:
        return file(k, static_cast<mode_t>(*mode));
    }
    return {};
  }

  // Checks the entry's path, its order and its directory, and sets where it
  // goes.
  Error place(std::string p) {
    if (Error err = checkPath(p)) return err;
    if (!prev_.empty() && !DeltaPathLess(prev_, p)) return Error::New("delta entry " + quoted(p) + " is out of order");
    // The directories still open are those that lead to the new path.
    while (!dirs_.empty()) {
      const size_t len = dirs_.back();
      if (p.size() > len && p[len] == '/' && p.compare(0, len, prev_, 0, len) == 0) break;
      dirs_.pop_back();
    }
    const size_t slash = p.rfind('/');
    if (slash != std::string::npos && (dirs_.empty() || dirs_.back() != slash)) {
      return Error::New("delta entry " + quoted(p) + " lies in " + quoted(std::string_view(p).substr(0, slash)) +
                        ", which the delta does not list as a directory");
    }
    path_ = std::move(p);
    prev_ = path_;
    names_ = path::Names(path_);
    target_ = dest_ + "/" + path_;
    // What a path-based walk could not reach could not be removed by one either.
    if (target_.size() >= PATH_MAX) return Error::FromErrno("open", target_, ENAMETOOLONG);
    return {};
  }

  std::string last() const { return std::string(names_.back()); }

  Error directory() {
    Result<int> parent = out_.Enter(names_, names_.size() - 1);
    if (!parent) return parent.error();
    files::CrashPoint("mkdir", target_);
    if (mkdirat(*parent, last().c_str(), 0755) != 0) return Error::FromErrno("mkdir", target_, errno);
    files::RecordStep("mkdir", target_, {}, 0755);
    dirs_.push_back(path_.size());
    addListing(listing_, 'd', path_, "");
    return {};
  }

  Error link() {
    Result<uint16_t> len = in_.Uint<uint16_t>();
    if (!len) return len.error();
    Result<std::string> text = in_.Text(*len);
    if (!text) return text.error();
    // A NUL byte would end the text that the system sees early, after the
    // checks below have looked at all of it.
    if (text->empty() || text->size() > kMaxZipSymlinkBytes || (*text)[0] == '/' ||
        text->find('\0') != std::string::npos) {
      return Error::New("unsafe delta symlink " + quoted(path_));
    }
    if (!path::IsWithin(dest_, path::Join({path::Dir(target_), *text}))) return ErrDeltaSymlinkEscapes;
    Result<int> parent = out_.Enter(names_, names_.size() - 1);
    if (!parent) return parent.error();
    files::CrashPoint("symlink", target_);
    int rc;
    do {
      rc = symlinkat(text->c_str(), *parent, last().c_str());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Error::FromErrno("symlink", *text + " " + target_, errno);
    files::RecordStep("symlink", target_, *text);
    addListing(listing_, 'l', path_, *text);
    return {};
  }

  Error tooLarge(uint64_t n) const {
    return Error::New("delta entry " + quoted(path_) + " is " + std::to_string(n) + " bytes, more than the limit of " +
                      std::to_string(limits_.MaxBytes));
  }

  Error readSize(uint64_t& n) {
    Result<uint64_t> v = in_.Uint<uint64_t>();
    if (!v) return v.error();
    if (*v > static_cast<uint64_t>(limits_.MaxBytes)) return tooLarge(*v);
    n = *v;
    return {};
  }

  Error file(DeltaKind kind, mode_t mode) {
    uint64_t baseSize = 0;
    Digest baseDigest{};
    if (kind == DeltaKind::kPatched) {
      if (Error err = readSize(baseSize)) return err;
      if (Error err = in_.Exact(baseDigest.data(), baseDigest.size())) return err;
    }
    uint64_t size = 0;
    Digest digest{};
    if (Error err = readSize(size)) return err;
    if (Error err = in_.Exact(digest.data(), digest.size())) return err;
    uint64_t dataLen = 0;
    if (kind != DeltaKind::kUnchanged) {
      Result<uint64_t> len = in_.Uint<uint64_t>();
      if (!len) return len.error();
      if (*len > in_.left()) return ErrDeltaTruncated;
      dataLen = *len;
      if (size > static_cast<uint64_t>(limits_.MaxBytes) - decompressed_) {
        return Error::New("delta decompresses to more than " + std::to_string(limits_.MaxBytes) + " bytes");
      }
      decompressed_ += size;
    }

    Error err;
    if (kind == DeltaKind::kUnchanged) {
      err = copyBase(size, digest, mode);
    } else {
      std::unique_ptr<char[]> base;
      ZSTD_DCtx_reset(dctx_.get(), ZSTD_reset_session_and_parameters);
      if (kind == DeltaKind::kPatched) {
        Result<std::unique_ptr<char[]>> read = readBase(baseSize, baseDigest);
        if (!read) return read.error();
        base = std::move(*read);
        if (ZSTD_isError(ZSTD_DCtx_refPrefix(dctx_.get(), base.get(), baseSize))) {
          return Error::New("delta entry " + quoted(path_) + ": bad data: cannot use the base");
        }
      }
      ZSTD_DCtx_setParameter(dctx_.get(), ZSTD_d_windowLogMax, DeltaWindowLog(baseSize, size));
      err = decode(dataLen, size, digest, mode);
    }
    if (err) return err;
    addListing(listing_, 'f', path_, std::to_string(size));
    return {};
  }

  // The file's target, created (never replaced, never through a link) with
  // `mode` less the umask.
  Result<int> create(mode_t mode) {
    Result<int> parent = out_.Enter(names_, names_.size() - 1);
    if (!parent) return parent;
    files::CrashPoint("create", target_);
    int fd;
    do {
      fd = openat(*parent, last().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(Error::FromErrno("open", target_, errno));
    files::RecordStep("create", target_, {}, mode);
    return fd;
  }

  // Flushes what must be flushed while the file is open (SyncTree does the
  // rest) and closes it.
  Error finish(platform::UniqueFd& fd) {
    files::CrashPoint("flush", target_);
    Error err = files::SyncWrittenFile(fd.get(), target_);
    const int closeErr = fd.Close() == 0 ? 0 : errno;
    if (err) return err;
    if (closeErr != 0) return Error::FromErrno("close", target_, closeErr);
    return {};
  }

  // The base file at the entry's path, opened for reading without following
  // any link, and its size.
  Result<int> openBase(uint64_t& size) {
    Result<int> dir = base_.Enter(names_, names_.size() - 1);
    if (!dir) {
      if (Is(dir.error(), kBaseThroughLink)) return Fail(baseError(path_, "lies behind a symbolic link"));
      const int e = dir.error().sys_errno();
      if (e == ENOENT || e == ENOTDIR) return Fail(baseError(path_, "is missing"));
      return Fail(baseError(path_, "cannot be read: " + dir.error().text()));
    }
    // Without blocking, so that a pipe in its place is refused rather than
    // waited on.
    int fd;
    do {
      fd = openat(*dir, last().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int e = errno;
      if (e == ENOENT || e == ENOTDIR) return Fail(baseError(path_, "is missing"));
      if (e == ELOOP || e == EMLINK) return Fail(baseError(path_, "is not a regular file"));
      return Fail(baseError(path_, "cannot be read: " + Error::FromErrno("open", path_, e).text()));
    }
    platform::UniqueFd owned(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) return Fail(baseError(path_, "cannot be read: " + ErrnoText(errno)));
    if (!S_ISREG(st.st_mode)) return Fail(baseError(path_, "is not a regular file"));
    size = static_cast<uint64_t>(st.st_size);
    return owned.Release();
  }

  Error baseSizeMismatch(uint64_t got, uint64_t want) const {
    return baseError(path_, "has changed: size mismatch: got " + std::to_string(got) + " want " + std::to_string(want));
  }

  Error readBaseChunk(int fd, size_t& n) {
    ssize_t r;
    do {
      r = read(fd, buf_.get(), kBufferBytes);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return baseError(path_, "cannot be read: " + ErrnoText(errno));
    n = static_cast<size_t>(r);
    return {};
  }

  // An unchanged file: the base's bytes, hashed as they are copied. The bytes
  // written are the bytes hashed, so one digest proves both the base and the
  // copy.
  Error copyBase(uint64_t size, const Digest& want, mode_t mode) {
    uint64_t found = 0;
    Result<int> opened = openBase(found);
    if (!opened) return opened.error();
    platform::UniqueFd base(*opened);
    if (found != size) return baseSizeMismatch(found, size);
    Result<int> created = create(mode);
    if (!created) return created.error();
    platform::UniqueFd out(*created);
    files::CrashPoint("write", target_);
    uint64_t copied = 0;
    for (;;) {
      size_t n = 0;
      if (Error err = readBaseChunk(base.get(), n)) return err;
      if (n == 0) break;
      copied += n;
      // The file grew since it was looked at.
      if (copied > size) return baseSizeMismatch(copied, size);
      hasher_.Update(buf_.get(), n);
      if (Error err = files::WriteAll(out.get(), std::string_view(buf_.get(), n), target_)) return err;
      NoteWorkMoved();
    }
    if (copied != size) return baseSizeMismatch(copied, size);
    Result<Digest> got = hasher_.Final();
    if (!got) return got.error();
    if (*got != want) return baseError(path_, "has changed: sha256 mismatch: got " + hex(*got));
    return finish(out);
  }

  // A patched file's base, read whole and checked before it is used.
  Result<std::unique_ptr<char[]>> readBase(uint64_t size, const Digest& want) {
    uint64_t found = 0;
    Result<int> opened = openBase(found);
    if (!opened) return Fail(opened.error());
    platform::UniqueFd base(*opened);
    if (found != size) return Fail(baseSizeMismatch(found, size));
    auto bytes = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(size));
    uint64_t got = 0;
    while (got < size) {
      ssize_t r;
      do {
        r = read(base.get(), bytes.get() + got, static_cast<size_t>(std::min<uint64_t>(size - got, SSIZE_MAX)));
      } while (r < 0 && errno == EINTR);
      if (r < 0) return Fail(baseError(path_, "cannot be read: " + ErrnoText(errno)));
      if (r == 0) return Fail(baseSizeMismatch(got, size));
      got += static_cast<uint64_t>(r);
    }
    // One byte more means the file grew since it was looked at.
    size_t more = 0;
    if (Error err = readBaseChunk(base.get(), more)) return Fail(err);
    if (more != 0) return Fail(baseSizeMismatch(size + more, size));
    hasher_.Update(bytes.get(), static_cast<size_t>(size));
    Result<Digest> digest = hasher_.Final();
    if (!digest) return Fail(digest.error());
    if (*digest != want) return Fail(baseError(path_, "has changed: sha256 mismatch: got " + hex(*digest)));
    return bytes;
  }

  Error badData(std::string_view why) const {
    return Error::New("delta entry " + quoted(path_) + ": bad data: " + std::string(why));
  }

  // The entry's data, `len` bytes of one zstd frame, decompressed into the
  // new file while it is hashed.
  Error decode(uint64_t len, uint64_t size, const Digest& want, mode_t mode) {
    Result<int> created = create(mode);
    if (!created) return created.error();
    platform::UniqueFd out(*created);
    files::CrashPoint("write", target_);
    uint64_t left = len;
    uint64_t produced = 0;
    bool done = false;
    if (len == 0) return badData("no frame");
    while (!done) {
      std::string_view chunk;
      if (left > 0) {
        Result<std::string_view> got = in_.Some(static_cast<size_t>(std::min<uint64_t>(left, kBufferBytes)));
        if (!got) return got.error();
        chunk = *got;
        left -= chunk.size();
      }
      ZSTD_inBuffer zin{chunk.data(), chunk.size(), 0};
      for (;;) {
        ZSTD_outBuffer zout{buf_.get(), kBufferBytes, 0};
        const size_t ret = ZSTD_decompressStream(dctx_.get(), &zout, &zin);
        if (ZSTD_isError(ret)) return badData(ascii::ToLower(ZSTD_getErrorName(ret)));
        if (zout.pos > 0) {
          produced += zout.pos;
          if (produced > size) return badData("more than the " + std::to_string(size) + " bytes recorded");
          hasher_.Update(buf_.get(), zout.pos);
          if (Error err = files::WriteAll(out.get(), std::string_view(buf_.get(), zout.pos), target_)) return err;
        }
        if (ret == 0) {
          done = true;
          break;
        }
        // Everything given was taken and nothing more is waiting: the next
        // chunk is needed.
        if (zin.pos == zin.size && zout.pos < zout.size) break;
      }
      if (done && (zin.pos < zin.size || left > 0)) return badData("data after its frame");
      if (!done && left == 0 && zin.pos == zin.size && chunk.empty()) return badData("its frame is cut short");
    }
    if (produced != size) {
      return Error::New("delta entry " + quoted(path_) + ": size mismatch: got " + std::to_string(produced) + " want " +
                        std::to_string(size));
    }
    Result<Digest> got = hasher_.Final();
    if (!got) return got.error();
    if (*got != want) return Error::New("delta entry " + quoted(path_) + ": sha256 mismatch: got " + hex(*got));
    return finish(out);
  }

  // Lists the staged tree in the delta's order, never following a link, and
  // compares it with what the delta declared.
  Error checkListing() {
    Result<Digest> declared = listing_.Final();
    if (!declared) return declared.error();
    DirWalker walker(dest_fd_, dest_, ErrDeltaPathEscapes, false);
    std::vector<std::string> at;
    if (Error err = listDir(walker, at)) return err;
    if (escapes_) return ErrDeltaSymlinkEscapes;
    Result<Digest> found = listing_.Final();
    if (!found) return found.error();
    if (*found != *declared) return Error::New("staged tree differs from the delta's listing");
    return {};
  }

  Error listDir(DirWalker& walker, std::vector<std::string>& at) {
    auto views = [&at] { return std::vector<std::string_view>(at.begin(), at.end()); };
    Result<int> fd = walker.Enter(views(), at.size());
    if (!fd) return fd.error();
    std::string dirPath = dest_;
    for (const std::string& name : at) dirPath += "/" + name;
    std::vector<std::string> names;
    {
      const int copy = fcntl(*fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return Error::FromErrno("open", dirPath, errno);
      DIR* dir = fdopendir(copy);
      if (dir == nullptr) {
        const int e = errno;
        close(copy);
        return Error::FromErrno("open", dirPath, e);
      }
      // The duplicate shares its position with the walker's descriptor.
      rewinddir(dir);
      errno = 0;
      while (const dirent* ent = readdir(dir)) {
        const std::string_view name(ent->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
      }
      const int e = errno;
      closedir(dir);
      if (e != 0) return Error::FromErrno("read directory", dirPath, e);
    }
    std::sort(names.begin(), names.end());
    std::string prefix;
    for (const std::string& name : at) prefix += name + "/";
    for (const std::string& name : names) {
      fd = walker.Enter(views(), at.size());
      if (!fd) return fd.error();
      const std::string rel = prefix + name;
      struct stat st;
      if (fstatat(*fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Error::FromErrno("stat", dest_ + "/" + rel, errno);
      }
      if (S_ISDIR(st.st_mode)) {
        addListing(listing_, 'd', rel, "");
        at.push_back(name);
        Error err = listDir(walker, at);
        at.pop_back();
        if (err) return err;
      } else if (S_ISLNK(st.st_mode)) {
        std::string text(kMaxZipSymlinkBytes + 1, '\0');
        const ssize_t n = readlinkat(*fd, name.c_str(), text.data(), text.size());
        if (n < 0) return Error::FromErrno("readlink", dest_ + "/" + rel, errno);
        text.resize(static_cast<size_t>(n));
        addListing(listing_, 'l', rel, text);
        // Every link in the tree is one the delta made.
        Result<bool> inside = platform::LinkStaysInside(dest_fd_, at, text);
        if (!inside) return inside.error();
        escapes_ = escapes_ || !*inside;
      } else if (S_ISREG(st.st_mode)) {
        addListing(listing_, 'f', rel, std::to_string(st.st_size));
      } else {
        addListing(listing_, 'x', rel, "");
      }
    }
    return {};
  }

  Input& in_;
  const int dest_fd_;
  const std::string dest_;
  DirWalker out_;
  DirWalker base_;
  const DeltaLimits limits_;
  std::unique_ptr<char[]> buf_;
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx_;
  Hasher hasher_;   // each file's bytes
  Hasher listing_;  // the declared tree, then the staged one
  uint64_t decompressed_ = 0;

  // The current entry.
  std::string path_;
  std::vector<std::string_view> names_;  // into path_
  std::string target_;

  std::string prev_;          // the previous entry's path
  std::vector<size_t> dirs_;  // directories that lead to prev_ (or are it), as lengths of prefixes of prev_
  bool escapes_ = false;      // a link of the staged tree leads out of it
};

DeltaLimits clamped(DeltaLimits limits) {
  if (limits.MaxBytes < 0) limits.MaxBytes = 0;
  return limits;
}

// Applies into the existing directory `dest` (absolute) and makes the tree
// durable.
Error applyInto(const std::string& delta_path, const std::string& base_dir, const std::string& dest,
                const DeltaLimits& limits) {
  platform::UniqueFd delta(open(delta_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!delta.valid()) return Error::FromErrno("open", delta_path, errno);
  struct stat st;
  if (fstat(delta.get(), &st) != 0) return Error::FromErrno("stat", delta_path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("open " + delta_path + ": not a regular file");
  platform::UniqueFd base(open(base_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base.valid()) return Error::FromErrno("open", base_dir, errno);
  // Opened before the writing, so that the flush reports write-back errors of
  // everything written through it.
  platform::UniqueFd destFd(open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!destFd.valid()) return Error::FromErrno("open", dest, errno);
  Input in(delta.get(), delta_path, static_cast<uint64_t>(st.st_size));
  Applier applier(in, destFd.get(), dest, base.get(), path::Clean(base_dir), clamped(limits));
  if (Error err = applier.Run()) return err;
  files::CrashPoint("dirsync", dest);
  return files::SyncTree(destFd.get(), dest, {.files_flushed = true});
}

}  // namespace

Error ApplyDelta(const std::string& delta_path, const std::string& base_dir, const std::string& staging_dir,
                 const DeltaLimits& limits) {
  const std::string dest = path::Abs(staging_dir);
  if (Error err = files::MakeDirs(dest, 0755)) return err;
  return applyInto(delta_path, base_dir, dest, limits);
}

Result<std::string> StageDelta(const std::string& update_root, const std::string& version,
                               const std::string& delta_path, const std::string& base_dir, const DeltaLimits& limits) {
  return StageVersion(update_root, version, [&](const std::string& staging) {
    return applyInto(delta_path, base_dir, path::Abs(staging), limits);
  });
}

}  // namespace kestrilo::worker
