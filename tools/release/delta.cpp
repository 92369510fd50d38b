/*
 * Writes a delta that turns a previous release into a new tree. DeltaBase opens the previous
 * release, either an unpacked version directory or a release zip, and maps each file's path to
 * where its bytes are; ReadFile hides which of the two it is. WriteDelta sorts the new entries and
 * writes one record for each: directories and links as they are, files as unchanged, patched
 * against the base's file of the same path, or whole. Each file is held in memory in full,
 * together with its base and its compressed forms. Output buffers the records and must be closed
 * explicitly for the last of them to reach the disk.
 */
#include "tools/release/delta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/ascii.h"
#include "base/files.h"
#include "base/path.h"
#include "base/quote.h"
#include "tools/release/release.h"
#include "worker/delta.h"
#include "worker/sha256.h"

namespace kestrilo::release {

namespace {

using worker::DeltaKind;

// Separates the file type from the permission bits of a Unix mode: 0120777 & 0170000 is 0120000, a
// symlink.
constexpr uint32_t kUnixTypeMask = 0170000;
constexpr uint32_t kUnixDirectory = 0040000;
constexpr uint32_t kUnixSymlink = 0120000;

// Writes go to the file in pieces of about this size.
constexpr size_t kFlushBytes = 1 << 20;

std::string quoted(std::string_view s) { return QuoteShort(s); }

// The raw digest of `data`; empty when libcrypto failed.
std::string sha256(std::string_view data) {
  Result<worker::Sha256Sum> sum = worker::Sha256::Of(data);
  if (!sum) return {};
  return std::string(reinterpret_cast<const char*>(sum->data()), sum->size());
}

// Lets a unique_ptr own the context, so every return from WriteDelta frees it.
struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// One zstd frame of `data`, with `prefix` as the history it may refer to.
Result<std::string> compress(ZSTD_CCtx* cctx, std::string_view data, std::string_view prefix) {
  // The context serves many frames in turn. Resetting both session and parameters keeps the
  // settings and the prefix of one frame from leaking into the next.
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  const int window = worker::DeltaWindowLog(prefix.size(), data.size());
  // The larger of the two inputs decides, so a small file with a large base also gets the level
  // for large data.
  const int level = std::max(prefix.size(), data.size()) <= kDeltaLevelBytes ? kDeltaLevel : kDeltaLargeLevel;
  const std::pair<ZSTD_cParameter, int> params[] = {
      {ZSTD_c_compressionLevel, level}, {ZSTD_c_windowLog, window}, {ZSTD_c_enableLongDistanceMatching, 1},
      {ZSTD_c_contentSizeFlag, 1},      {ZSTD_c_checksumFlag, 0},  // every file carries its SHA-256
  };
  for (auto [param, value] : params) {
    if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx, param, value))) return Fail(Error::New("zstd: bad parameter"));
  }
  // zstd keeps a reference to the prefix instead of copying it, and only for the next frame:
  // `prefix` must stay unchanged until ZSTD_compress2 returns. The reader needs the same bytes to
  // decompress the frame.
  if (!prefix.empty() && ZSTD_isError(ZSTD_CCtx_refPrefix(cctx, prefix.data(), prefix.size()))) {
    return Fail(Error::New("zstd: cannot use the base"));
  }
  // The bound is the worst case for one-pass compression, so incompressible data cannot run out of
  // room; the string is cut to the real size afterwards.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t n = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(n)) return Fail(Error::New(std::string("zstd: ") + ascii::ToLower(ZSTD_getErrorName(n))));
  out.resize(n);
  return out;
}

// A buffered little-endian writer. Call Open first, then the writers, then Close. The integer
// writers only append and cannot fail; Bytes flushes once the buffer holds kFlushBytes, so write
// errors appear there or in Close. The destructor closes the descriptor without flushing, which
// leaves a partial file after an early return.
class Output {
 public:
  explicit Output(std::string path) : path_(std::move(path)) {}
  ~Output() {
    if (fd_ >= 0) close(fd_);
  }
  Error Open() {
    // There is no O_CREAT: the file must exist already, and its old content is cut off.
    fd_ = open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd_ < 0) return Error::FromErrno("open", path_, errno);
    return {};
  }
  void U8(uint8_t v) { buf_ += static_cast<char>(v); }
  void U16(uint16_t v) { le(v, 2); }
  void U32(uint32_t v) { le(v, 4); }
  void U64(uint64_t v) { le(v, 8); }
  Error Bytes(std::string_view b) {
    buf_ += b;
    return buf_.size() >= kFlushBytes ? flush() : Error();
  }
  Error Close() {
    // When the flush fails the descriptor stays open here, and the destructor closes it.
    if (Error err = flush()) return err;
    const int rc = close(fd_);
    // Cleared before the result is checked, so the destructor does not close the same number
    // again, which might by then belong to another file.
    fd_ = -1;
    if (rc != 0) return Error::FromErrno("close", path_, errno);
    return {};
  }

 private:
  // Lowest byte first, whatever the host's byte order: U16(0x01a4) appends a4 and then 01.
  void le(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) buf_ += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  Error flush() {
    Error err = files::WriteAll(fd_, buf_, path_);
    buf_.clear();
    return err;
  }

  const std::string path_;
  int fd_ = -1;
  std::string buf_;
};

// A sortable view of an entry. The pointer borrows from the vector given to WriteDelta, which must
// not change meanwhile.
struct Item {
  std::string path;  // without a directory's final "/"
  const Entry* entry;
};

}  // namespace

// Version "1.3.0" from "1.2.0" for platform "linux-x64" gives
// "kestrilo-1.3.0-from-1.2.0-linux-x64.delta".
std::string DeltaFileName(std::string_view version, std::string_view from, std::string_view platform) {
  return "kestrilo-" + std::string(version) + "-from-" + std::string(from) + "-" + std::string(platform) + ".delta";
}

DeltaBase::DeltaBase(DeltaBase&&) noexcept = default;
DeltaBase& DeltaBase::operator=(DeltaBase&&) noexcept = default;
DeltaBase::~DeltaBase() = default;

// The version is taken from the name of `prev`, not from its content, so a renamed directory or
// archive is refused or taken for the version it is named after. Only regular files enter the map.
// Errors start with the option as the user gave it.
Result<DeltaBase> DeltaBase::Open(const std::string& prev, std::string_view platform) {
  const std::string option = "--delta-from " + quoted(prev);
  const std::string what = option + ": ";
  DeltaBase base;
  base.prev_ = prev;
  struct stat st;
  // stat follows symlinks, so `prev` may be a link to a directory or an archive; the version still
  // comes from the link's own name.
  if (stat(prev.c_str(), &st) != 0) return Fail(Error::WithPrefix(option, Error::FromErrno("stat", prev, errno)));
  const std::string name = path::Base(path::Abs(prev));
  if (S_ISDIR(st.st_mode)) {
    if (Error err = ValidateName("version", name)) {
      return Fail(Error::New(what + "a version directory is named after its version: " + err.text()));
    }
    base.version_ = name;
    Result<std::vector<Entry>> entries = ReadVersionDir(path::Clean(prev));
    if (!entries) return Fail(Error::WithPrefix(option, entries.error()));
    for (Entry& e : *entries) {
      // A directory base records the path to read from; the index 0 is a filler that ReadFile
      // ignores when there is no archive.
      if (e.kind == EntryKind::kFile) base.files_.emplace(e.name, File{std::move(e.source), 0});
    }
    return base;
  }
  if (!S_ISREG(st.st_mode)) return Fail(Error::New(what + "neither a version directory nor a release archive"));

  const std::string prefix = "kestrilo-";
  const std::string suffix = "-" + std::string(platform) + ".zip";
  // The length test comes first so that prefix and suffix cannot overlap and at least one
  // character is left between them. For "kestrilo-1.2.0-linux-x64.zip" the prefix has 9 characters
  // and the suffix 14, out of 28, leaving the 5 of "1.2.0".
  const std::string version =
      name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix)
          ? name.substr(prefix.size(), name.size() - prefix.size() - suffix.size())
          : std::string();
  // ValidateName returns an error, so true means a bad version here. Building the name again from
  // the version checks that it agrees with ArchiveFileName, which names the archives.
  if (version.empty() || ValidateName("version", version) || ArchiveFileName(version, platform) != name) {
    return Fail(Error::New(what + "a release archive is named " + ArchiveFileName("VERSION", platform)));
  }
  base.version_ = version;
  int code = 0;
  // ZIP_CHECKCONS makes libzip run extra consistency checks on the archive and fail the open when
  // they do not hold.
  zip_t* za = zip_open(prev.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (za == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    Error err = Error::New(what + ascii::ToLower(zip_error_strerror(&ze)));
    zip_error_fini(&ze);
    return Fail(err);
  }
  // From here the base owns the handle. It stays open as long as the base does, because ReadFile
  // reads entries through it on demand.
  base.archive_.reset(za);
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) continue;
    const std::string_view stored(raw);
    zip_uint8_t host = 0;
    zip_uint32_t attributes = 0;
    // A name ending in "/" is a directory by zip convention, whatever its attributes say.
    if (stored.empty() || stored.back() == '/' ||
        zip_file_get_external_attributes(za, index, 0, &host, &attributes) != 0) {
      continue;
    }
    // The upper half of the attributes is a Unix mode only when a Unix-like host wrote the entry.
    // For other hosts the type is 0, and the entry counts as a file.
    const uint32_t type = (host == ZIP_OPSYS_UNIX || host == ZIP_OPSYS_OS_X) ? (attributes >> 16) & kUnixTypeMask : 0;
    if (type == kUnixDirectory || type == kUnixSymlink) continue;
    // emplace keeps the first entry when a name occurs twice. The index, not the name, is kept for
    // reading.
    base.files_.emplace(std::string(stored), File{std::string(), index});
  }
  return base;
}

// A path outside the map is an error, so callers ask HasFile first. An archive entry is returned
// only when its length matches the recorded size and libzip reported no error while reading or
// closing it.
Result<std::string> DeltaBase::ReadFile(const std::string& path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return Fail(Error::New(quoted(path) + " is not a file of " + prev_));
  if (!archive_) return files::ReadFile(it->second.source);
  zip_t* za = archive_.get();
  const std::string what = prev_ + ": " + quoted(path) + ": ";
  zip_stat_t st;
  zip_stat_init(&st);
  // libzip flags which fields of the stat it filled in; without the size flag st.size means
  // nothing.
  if (zip_stat_index(za, it->second.index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    return Fail(Error::New(what + ascii::ToLower(zip_strerror(za))));
  }
  zip_file_t* zf = zip_fopen_index(za, it->second.index, 0);
  if (zf == nullptr) return Fail(Error::New(what + ascii::ToLower(zip_strerror(za))));
  std::string data(st.size, '\0');
  // An empty entry skips this read but still goes through the one below, which must find the end
  // of the data.
  zip_int64_t n = st.size == 0 ? 0 : zip_fread(zf, data.data(), st.size);
  // One byte more than recorded, or a CRC-32 that does not match, shows here.
  char extra;
  const zip_int64_t more = n < 0 ? 0 : zip_fread(zf, &extra, 1);
  Error err;
  if (n < 0 || more < 0) err = Error::New(what + ascii::ToLower(zip_file_strerror(zf)));
  // Closing frees `zf`, so the read error's text is taken before it, and all the returns come
  // after it so that none leaks the handle.
  const int closed = zip_fclose(zf);
  if (err) return Fail(err);
  if (static_cast<zip_uint64_t>(n) != st.size || more != 0) return Fail(Error::New(what + "size mismatch"));
  if (closed != 0) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, closed);
    err = Error::New(what + ascii::ToLower(zip_error_strerror(&ze)));
    zip_error_fini(&ze);
    return Fail(err);
  }
  return data;
}

// The order and the limits are settled before the output is opened, so a tree that does not fit
// leaves the file at `path` untouched. A later failure leaves it incomplete. Files that exist only
// in the base get no record.
Error WriteDelta(const DeltaBase& base, const std::vector<Entry>& entries, const std::string& path) {
  std::vector<Item> items;
  items.reserve(entries.size());
  for (const Entry& e : entries) {
    std::string p = e.name;
    if (e.kind == EntryKind::kDirectory && p.ends_with('/')) p.pop_back();
    items.push_back({std::move(p), &e});
  }
  // Sorted by the path without the final "/", the form that is written, so the comparison sees the
  // same strings as a reader of the delta.
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return worker::DeltaPathLess(a.path, b.path); });
  if (items.size() > worker::kMaxDeltaEntriesDefault) {
    return Error::New("the tree has " + std::to_string(items.size()) + " entries, more than a delta may hold (" +
                      std::to_string(worker::kMaxDeltaEntriesDefault) + ")");
  }
  for (const Item& item : items) {
    if (item.path.size() > worker::kMaxDeltaPathBytes) {
      return Error::New(quoted(item.path) + " is longer than " + std::to_string(worker::kMaxDeltaPathBytes) +
                        " bytes, which a delta cannot hold");
    }
  }
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return Error::New("zstd: out of memory");

  Output out(path);
  if (Error err = out.Open()) return err;
  if (Error err = out.Bytes(worker::kDeltaMagic)) return err;
  out.U32(worker::kDeltaFormatVersion);
  out.U32(static_cast<uint32_t>(items.size()));
  for (const Item& item : items) {
    const Entry& e = *item.entry;
    // The fields that start every record: kind, permissions, path length and path. The mode is
    // always the new entry's, so a file whose content is unchanged can still change its
    // permissions. The mask drops any file type bits.
    auto head = [&](DeltaKind kind) {
      out.U8(static_cast<uint8_t>(kind));
      out.U16(static_cast<uint16_t>(e.permissions & 07777));
      out.U16(static_cast<uint16_t>(item.path.size()));
      return out.Bytes(item.path);
    };
    if (e.kind == EntryKind::kDirectory) {
      if (Error err = head(DeltaKind::kDirectory)) return err;
      continue;
    }
    if (e.kind == EntryKind::kLink) {
      if (Error err = head(DeltaKind::kLink)) return err;
      out.U16(static_cast<uint16_t>(e.text.size()));
      if (Error err = out.Bytes(e.text)) return err;
      continue;
    }
    Result<std::string> data = files::ReadFile(e.source);
    if (!data) return data.error();
    const std::string digest = sha256(*data);
    // An empty digest is how sha256 reports failure; written out, it would shift every field after
    // it.
    if (digest.size() != 32) return Error::New("sha256 digest failed");
    std::string prior;
    bool hasBase = base.HasFile(item.path);
    if (hasBase) {
      Result<std::string> read = base.ReadFile(item.path);
      if (!read) return read.error();
      prior = std::move(*read);
      // The bytes themselves are compared, not digests. An unchanged file costs only its size and
      // digest, and the reader takes the content from the base.
      if (prior == *data) {
        if (Error err = head(DeltaKind::kUnchanged)) return err;
        out.U64(data->size());
        if (Error err = out.Bytes(digest)) return err;
        continue;
      }
    }
    // Compressed without the base even when there is one, because the size is needed to judge the
    // patch and the result is the fallback.
    Result<std::string> whole = compress(cctx.get(), *data, {});
    if (!whole) return Error::WithPrefix("compress " + e.source, whole.error());
    if (hasBase) {
      Result<std::string> patch = compress(cctx.get(), *data, prior);
      if (!patch) return Error::WithPrefix("compress " + e.source, patch.error());
      // A patch pays only when it is smaller; otherwise the file needs no base.
      if (patch->size() < whole->size()) {
        if (Error err = head(DeltaKind::kPatched)) return err;
        out.U64(prior.size());
        if (Error err = out.Bytes(sha256(prior))) return err;
        out.U64(data->size());
        if (Error err = out.Bytes(digest)) return err;
        out.U64(patch->size());
        if (Error err = out.Bytes(*patch)) return err;
        continue;
      }
    }
    // Reached without a base file, or when the patch is no smaller: at 4096 bytes each, the whole
    // file wins.
    if (Error err = head(DeltaKind::kWhole)) return err;
    out.U64(data->size());
    if (Error err = out.Bytes(digest)) return err;
    out.U64(whole->size());
    if (Error err = out.Bytes(*whole)) return err;
  }
  // Writes what is still buffered, so success is known only from this result.
  return out.Close();
}

}  // namespace kestrilo::release
