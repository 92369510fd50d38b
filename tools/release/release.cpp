#include "tools/release/release.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/file_names.h"
#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "base/quote.h"
#include "platform/executable.h"
#include "platform/tree_link.h"
#include "update/signature.h"
#include "update/stage_zip.h"
#include "update/url_policy.h"
#include "update/verify.h"

namespace kestrilo::release {

namespace {

constexpr std::string_view kUsage =
    "usage: kestrilo-release pack --version V --channel C --platform P --url-base URL\n"
    "                             [--signing-key KEY] DIR OUT\n"
    "       kestrilo-release keygen KEY\n"
    "\n"
    "Packs the version directory DIR (its contents at the archive's root) into\n"
    "  OUT/kestrilo-V-P.zip   the release archive\n"
    "  OUT/manifest.json      its manifest: url is URL joined with the archive's\n"
    "                         name, with the archive's sha256 and size\n"
    "OUT is created when missing. V, C and P are single names (letters, digits,\n"
    "\".\", \"_\", \"-\", \"+\"). DIR must hold the app executable and no link that\n"
    "leads outside it. The same DIR gives the same archive bytes: entries in byte\n"
    "order of their names, every entry dated 1980-01-01, or SOURCE_DATE_EPOCH\n"
    "when set (which also becomes publishedAt, else the time of packing).\n"
    "With --signing-key, the manifest also carries signature and signatureKey:\n"
    "the Ed25519 signature by KEY of its channel, platform, version, sha256 and\n"
    "size, and the public key (see the README).\n"
    "\n"
    "keygen writes a new Ed25519 private key to KEY (PEM, mode 0600; an existing\n"
    "file is never replaced) and prints its public key, the form that the\n"
    "launcher's KESTRILO_TRUSTED_KEYS build setting takes.\n"
    "\n"
    "exit status: 0 success, 1 failure, 2 usage error\n";

// Modes as zip archives record them, the same on every system.
constexpr uint32_t kUnixRegular = 0100000;
constexpr uint32_t kUnixDirectory = 0040000;
constexpr uint32_t kUnixSymlink = 0120000;
constexpr uint32_t kUnixPermissionMask = 07777;

// The latest time a zip entry can carry, 2107-12-31T23:59:58Z.
constexpr int64_t kDosEnd = 4354819198;

// The names of the app executable inside a version directory, by system.
constexpr std::string_view kExecutableSystems[] = {"linux", "windows", "darwin"};

enum class EntryKind { kFile, kDirectory, kLink };

struct Entry {
  std::string name;  // stored name; a directory's ends in "/"
  EntryKind kind = EntryKind::kFile;
  uint32_t permissions = 0;
  off_t size = 0;
  std::string source;  // a file's path on disk
  std::string text;    // a link's text
};

std::string quoted(std::string_view s) { return QuoteShort(s); }

// ---- reading the version directory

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
    if (depth > update::kMaxZipDepth) {
      return Error::New(quoted(rel) + " is nested deeper than " + std::to_string(update::kMaxZipDepth) +
                        " levels, which the launcher refuses");
    }
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) return Error::FromErrno("stat", full, errno);
    Entry entry;
    entry.permissions = st.st_mode & kUnixPermissionMask;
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
    std::string buf(update::kMaxZipSymlinkBytes + 1, '\0');
    ssize_t n = readlink(full.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(Error::FromErrno("readlink", full, errno));
    if (static_cast<size_t>(n) > update::kMaxZipSymlinkBytes) {
      return Fail(Error::New("symbolic link " + full + " is longer than " +
                             std::to_string(update::kMaxZipSymlinkBytes) + " bytes"));
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  const std::string root_;
  std::vector<Entry> entries_;
};

// Every link must lead inside the tree when followed the way the launcher
// follows it after unpacking: through the other links of the tree.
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

// Where `p` lies on the disk: as much of it as exists resolved through every
// link, the rest (which the packer may create) appended as written.
std::string realLocation(const std::string& p) {
  std::string resolved;
  std::vector<std::string_view> names = path::Names(p);
  size_t i = 0;
  char buf[PATH_MAX];
  if (realpath(path::IsAbs(p) ? "/" : ".", buf) == nullptr) return path::Abs(p);
  resolved = buf;
  for (; i < names.size(); ++i) {
    const std::string next = resolved + "/" + std::string(names[i]);
    if (realpath(next.c_str(), buf) == nullptr) break;
    resolved = buf;
  }
  for (; i < names.size(); ++i) resolved += "/" + std::string(names[i]);
  return path::Clean(resolved);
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

// ---- writing the archive

struct DosTime {
  zip_uint16_t time;
  zip_uint16_t date;
};

DosTime dosTimeOf(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(std::clamp(unixSeconds, PackOptions::kDosEpoch, kDosEnd));
  struct tm tm {};
  gmtime_r(&t, &tm);
  return {static_cast<zip_uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2)),
          static_cast<zip_uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday)};
}

std::string zipErrorText(zip_error_t* ze) { return ascii::ToLower(zip_error_strerror(ze)); }

// A path removed when the object goes, unless it was kept.
struct TempPath {
  std::string path;
  ~TempPath() {
    if (!path.empty()) unlink(path.c_str());
  }
  void Keep() { path.clear(); }
};

// Deflates the archive's files in worker threads ahead of libzip, which then
// copies each file's deflated bytes as they are instead of deflating them
// itself. zlib is driven with the settings libzip uses for level
// kCompressionLevel (raw deflate, 15-bit window, memory level 9, default
// strategy), whose output does not depend on how the input is cut into
// reads, so the archive holds the same bytes as when libzip deflates.
//
// Workers take files in archive order, and memory stays bounded: a file is
// started only while the deflated files not yet copied by libzip came from
// at most kMaxBytesInFlight of input, and its bytes are freed once libzip
// has copied them. Files larger than that are left to libzip.
class Deflater {
 public:
  static constexpr uint64_t kMaxBytesInFlight = uint64_t{64} << 20;

  // `entries` outlives the deflater; `jobs` are indexes of files in it, in
  // the order in which libzip will read them.
  Deflater(const std::vector<Entry>& entries, std::vector<size_t> jobs)
      : entries_(entries), jobs_(std::move(jobs)), slots_(jobs_.size()) {
    for (size_t j = 0; j < slots_.size(); ++j) {
      slots_[j].owner = this;
      slots_[j].job = j;
      zip_error_init(&slots_[j].zerr);
    }
    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    threads = static_cast<unsigned>(std::min<size_t>(threads, jobs_.size()));
    for (unsigned t = 0; t < threads; ++t) {
      // Under a low thread limit fewer workers start, or none, and then
      // libzip's thread deflates each file when it needs it.
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }

  ~Deflater() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : workers_) t.join();
    for (Slot& s : slots_) zip_error_fini(&s.zerr);
  }

  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // The libzip source of job `job`'s deflated bytes; libzip frees it.
  zip_source_t* Source(zip_t* za, size_t job) { return zip_source_function(za, &Deflater::callback, &slots_[job]); }

  // The first failure of a worker, which names the file.
  Error FirstFailure() {
    std::lock_guard lock(mu_);
    for (const Slot& s : slots_) {
      if (s.state == State::kFailed) return s.error;
    }
    return {};
  }

 private:
  enum class State { kWaiting, kRunning, kDone, kFailed, kCopied };
  struct FreeBytes {
    void operator()(unsigned char* p) const { std::free(p); }
  };
  struct Slot {
    Deflater* owner = nullptr;
    size_t job = 0;
    State state = State::kWaiting;  // guarded by mu_ while workers run
    std::unique_ptr<unsigned char, FreeBytes> data;
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint32_t crc = 0;
    Error error;
    // Used by libzip's thread only.
    uint64_t readPos = 0;
    zip_error_t zerr;
  };

  uint64_t inputSize(size_t job) const { return static_cast<uint64_t>(entries_[jobs_[job]].size); }

  void work() {
    for (;;) {
      size_t job = 0;
      {
        std::unique_lock lock(mu_);
        // The job libzip waits for is always taken, whatever the budget, so
        // that a wait can never outlast the workers.
        cv_.wait(lock, [&] {
          return stop_ || next_ == jobs_.size() || inFlight_ == 0 ||
                 inFlight_ + inputSize(next_) <= kMaxBytesInFlight || next_ <= wanted_;
        });
        if (stop_ || next_ == jobs_.size()) return;
        job = next_++;
        inFlight_ += inputSize(job);
        slots_[job].state = State::kRunning;
      }
      Slot& slot = slots_[job];
      Error err = deflateFile(entries_[jobs_[job]].source, slot);
      {
        std::lock_guard lock(mu_);
        slot.error = err;
        slot.state = err ? State::kFailed : State::kDone;
      }
      cv_.notify_all();
    }
  }

  // Deflates the file at `path` into slot.data; the slot is this worker's
  // until its state says it is done.
  static Error deflateFile(const std::string& path, Slot& slot) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Error::FromErrno("open", path, errno);
    z_stream zs{};
    if (deflateInit2(&zs, kCompressionLevel, Z_DEFLATED, -MAX_WBITS, MAX_MEM_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK) {
      close(fd);
      return Error::New("deflate " + path + ": out of memory");
    }
    struct stat st;
    uint64_t capacity = fstat(fd, &st) == 0 ? deflateBound(&zs, static_cast<uLong>(st.st_size)) : 0;
    capacity = std::max<uint64_t>(capacity, 4096);
    slot.data.reset(static_cast<unsigned char*>(std::malloc(capacity)));
    constexpr size_t kReadBytes = 256 << 10;
    std::unique_ptr<unsigned char[]> in(new unsigned char[kReadBytes]);
    uint64_t used = 0;
    uLong crc = crc32(0, nullptr, 0);
    Error err;
    int flush = Z_NO_FLUSH;
    while (!err && slot.data) {
      if (flush == Z_NO_FLUSH) {
        ssize_t n = read(fd, in.get(), kReadBytes);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = Error::FromErrno("read", path, errno);
          break;
        }
        if (n == 0) flush = Z_FINISH;
        slot.size += static_cast<uint64_t>(n);
        crc = crc32(crc, in.get(), static_cast<uInt>(n));
        zs.next_in = in.get();
        zs.avail_in = static_cast<uInt>(n);
      }
      int rc = Z_OK;
      do {
        // A file that grew since it was listed needs more room.
        if (capacity - used < 1024) {
          unsigned char* grown = static_cast<unsigned char*>(std::realloc(slot.data.get(), capacity * 2));
          if (grown == nullptr) {
            rc = Z_MEM_ERROR;
            break;
          }
          (void)slot.data.release();
          slot.data.reset(grown);
          capacity *= 2;
        }
        uInt room = static_cast<uInt>(std::min<uint64_t>(capacity - used, UINT32_MAX));
        zs.next_out = slot.data.get() + used;
        zs.avail_out = room;
        rc = deflate(&zs, flush);
        used += room - zs.avail_out;
      } while (rc == Z_OK && zs.avail_out == 0);
      if (rc == Z_STREAM_END) break;
      if (rc == Z_MEM_ERROR) err = Error::New("deflate " + path + ": out of memory");
      else if (rc != Z_OK && rc != Z_BUF_ERROR) err = Error::New("deflate " + path + ": zlib error " + std::to_string(rc));
    }
    if (!err && !slot.data) err = Error::New("deflate " + path + ": out of memory");
    deflateEnd(&zs);
    close(fd);
    slot.compressedSize = used;
    slot.crc = static_cast<uint32_t>(crc);
    return err;
  }

  // Waits until job `job` is deflated; false when it failed.
  bool await(Slot& slot) {
    if (workers_.empty() && slot.state == State::kWaiting) {
      slot.state = State::kRunning;
      slot.error = deflateFile(entries_[jobs_[slot.job]].source, slot);
      slot.state = slot.error ? State::kFailed : State::kDone;
      inFlight_ += inputSize(slot.job);
    }
    std::unique_lock lock(mu_);
    wanted_ = std::max(wanted_, slot.job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return slot.state != State::kWaiting && slot.state != State::kRunning; });
    if (slot.state == State::kFailed) {
      zip_error_set(&slot.zerr, ZIP_ER_READ, EIO);
      return false;
    }
    return true;
  }

  void release(Slot& slot) {
    {
      std::lock_guard lock(mu_);
      if (slot.state != State::kDone) return;
      slot.state = State::kCopied;
      slot.data.reset();
      inFlight_ -= inputSize(slot.job);
    }
    cv_.notify_all();
  }

  static zip_int64_t callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    Slot& slot = *static_cast<Slot*>(userdata);
    Deflater& self = *slot.owner;
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      case ZIP_SOURCE_STAT: {
        if (len < sizeof(zip_stat_t)) {
          zip_error_set(&slot.zerr, ZIP_ER_INVAL, 0);
          return -1;
        }
        if (!self.await(slot)) return -1;
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
        st->size = slot.size;
        st->comp_size = slot.compressedSize;
        st->comp_method = ZIP_CM_DEFLATE;
        st->crc = slot.crc;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_OPEN:
        if (!self.await(slot)) return -1;
        if (slot.state != State::kDone) {  // copied once already
          zip_error_set(&slot.zerr, ZIP_ER_INTERNAL, 0);
          return -1;
        }
        slot.readPos = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        uint64_t n = std::min<uint64_t>(len, slot.compressedSize - slot.readPos);
        if (n > 0) std::memcpy(data, slot.data.get() + slot.readPos, n);
        slot.readPos += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
        self.release(slot);
        return 0;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&slot.zerr, data, len);
      case ZIP_SOURCE_FREE:
        return 0;
      default:
        zip_error_set(&slot.zerr, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  const std::vector<Entry>& entries_;
  const std::vector<size_t> jobs_;
  std::vector<Slot> slots_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0;      // the next job a worker takes
  size_t wanted_ = 0;    // the latest job libzip has waited for
  uint64_t inFlight_ = 0;  // input bytes of jobs taken and not yet copied
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

// Files the workers deflate; libzip deflates the rest itself.
bool deflatedAhead(const Entry& e) {
  return e.kind == EntryKind::kFile && e.size > 0 && static_cast<uint64_t>(e.size) <= Deflater::kMaxBytesInFlight;
}

Error addEntry(zip_t* za, const Entry& e, DosTime when, Deflater& deflater, size_t& job) {
  zip_int64_t index = -1;
  uint32_t type = kUnixRegular;
  int method = ZIP_CM_STORE;
  if (e.kind == EntryKind::kDirectory) {
    index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_GUESS);
    type = kUnixDirectory;
  } else {
    zip_source_t* src = nullptr;
    if (e.kind == EntryKind::kLink) {
      // The entries outlive zip_close, which reads the text.
      src = zip_source_buffer(za, e.text.data(), e.text.size(), 0);
      type = kUnixSymlink;
    } else {
      if (e.size > 0) method = ZIP_CM_DEFLATE;
      if (deflatedAhead(e)) {
        src = deflater.Source(za, job++);
      } else {
        src = zip_source_file(za, e.source.c_str(), 0, -1);  // -1: to the end
      }
    }
    if (src == nullptr) return Error::New("add " + quoted(e.name) + ": " + zipErrorText(zip_get_error(za)));
    index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_GUESS);
    if (index < 0) zip_source_free(src);
  }
  if (index < 0) return Error::New("add " + quoted(e.name) + ": " + zipErrorText(zip_get_error(za)));
  auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(za, i, method, method == ZIP_CM_STORE ? 0 : kCompressionLevel) != 0 ||
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (type | e.permissions) << 16) != 0 ||
      zip_file_set_dostime(za, i, when.time, when.date, 0) != 0) {
    return Error::New("add " + quoted(e.name) + ": " + zipErrorText(zip_get_error(za)));
  }
  return {};
}

// Writes the archive to `path`, which exists (empty). libzip writes its own
// temporary beside it and renames it over `path` when done, removing it on
// failure.
Error writeArchive(const std::vector<Entry>& entries, const std::string& path, DosTime when) {
  zip_error_t ze;
  zip_error_init(&ze);
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) {
    zip_error_init_with_code(&ze, code);
    Error err = Error::New("write " + path + ": " + zipErrorText(&ze));
    zip_error_fini(&ze);
    return err;
  }
  zip_error_fini(&ze);
  std::vector<size_t> jobs;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (deflatedAhead(entries[i])) jobs.push_back(i);
  }
  Deflater deflater(entries, std::move(jobs));
  size_t job = 0;
  for (const Entry& e : entries) {
    if (Error err = addEntry(za, e, when, deflater, job)) {
      zip_discard(za);
      return err;
    }
  }
  if (zip_close(za) != 0) {
    Error err = deflater.FirstFailure();
    if (!err) err = Error::New("write " + path + ": " + zipErrorText(zip_get_error(za)));
    zip_discard(za);
    return err;
  }
  return {};
}

// Flushes the finished archive and gives it the mode of a published file.
Error finishArchive(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  Error err = files::SyncFile(fd, path);
  if (!err && fchmod(fd, 0644) != 0) err = Error::FromErrno("chmod", path, errno);
  close(fd);
  return err;
}

// Temporaries of an earlier run into `out` that was killed before it could
// remove them: "<name>.tmp-XXXXXX", and libzip's own beside it.
void removeStaleTemporaries(const std::string& out, const std::vector<std::string>& names) {
  DIR* dir = opendir(out.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (struct dirent* ent = readdir(dir)) {
    for (const std::string& name : names) {
      if (files::IsTempFileOf(ent->d_name, name)) stale.emplace_back(ent->d_name);
    }
  }
  closedir(dir);
  for (const std::string& name : stale) unlink((out + "/" + name).c_str());
}

// ---- signing

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

Result<Pkey> loadSigningKey(const std::string& path) {
  Result<std::string> pem = files::ReadFile(path);
  if (!pem) return Fail(pem.error());
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return Fail(Error::New("signing key " + path + " is not an Ed25519 private key in PEM"));
  }
  return key;
}

// The public half in the form the launcher's trusted keys take.
Result<std::string> publicKeyText(EVP_PKEY* key) {
  unsigned char raw[32];
  size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != sizeof raw) {
    return Fail(Error::New("cannot read the public key"));
  }
  return base64::Encode(std::string_view(reinterpret_cast<const char*>(raw), len));
}

Error sign(EVP_PKEY* key, manifest::Manifest& m) {
  Result<std::string> message = update::SignedMessage(m);
  if (!message) return message.error();
  Result<std::string> publicKey = publicKeyText(key);
  if (!publicKey) return publicKey.error();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char sig[64];
  size_t len = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message->data()), message->size()) !=
          1) {
    return Error::New("signing failed");
  }
  m.Signature = base64::Encode(std::string_view(reinterpret_cast<const char*>(sig), len));
  m.SignatureKey = *publicKey;
  return {};
}

// ---- the command line

int usage(std::ostream& err, const std::string& why) {
  err << "kestrilo-release: " << why << " (see kestrilo-release --help)\n";
  return kExitUsage;
}

int failure(std::ostream& err, const Error& e) {
  err << "kestrilo-release: " << e.text() << "\n";
  return kExitFailure;
}

// SOURCE_DATE_EPOCH, when set: whole seconds since the Unix epoch.
Result<std::optional<int64_t>> sourceDateEpoch() {
  const char* raw = std::getenv("SOURCE_DATE_EPOCH");
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  std::string_view text(raw);
  // RFC 3339 text, which publishedAt is, ends with the year 9999.
  constexpr int64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z
  bool digits = text.size() <= 12 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::strtoll(raw, nullptr, 10) > kLastSecond) {
    return Fail(Error::New("SOURCE_DATE_EPOCH " + quoted(text) +
                           " is not a whole number of seconds from 1970 to the year 9999"));
  }
  return std::optional<int64_t>(std::strtoll(raw, nullptr, 10));
}

// Writes `data` to a new file at `path`, mode 0600, flushed whole to stable
// storage before it gets that name. Never replaces anything: false when the
// name was taken, also by a file that appeared after any check the caller
// made (the name is given by a hard link, which fails on an existing name,
// where a rename would replace it).
Result<bool> publishNew(const std::string& path, std::string_view data) {
  TempPath temp;
  std::string tmpl = files::TempFileTemplate(path);
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return Fail(Error::FromErrno("create", tmpl, errno));
  temp.path = tmpl;
  Error e = files::WriteAll(fd, data, temp.path);
  if (!e && fchmod(fd, 0600) != 0) e = Error::FromErrno("chmod", temp.path, errno);
  if (!e) e = files::SyncFile(fd, temp.path);
  if (close(fd) != 0 && !e) e = Error::FromErrno("close", temp.path, errno);
  if (e) return Fail(e);
  if (link(temp.path.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return Fail(Error::FromErrno("link", temp.path + " " + path, errno));
  }
  // The key keeps one name, never a second one left behind.
  unlink(temp.path.c_str());
  temp.Keep();
  if (Error synced = files::SyncDir(path::Dir(path))) return Fail(synced);
  return true;
}

int keygen(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 1 || args[0].empty()) return usage(err, "keygen takes the private key file to write");
  const std::string& path = args[0];
  if (path.find('\0') != std::string::npos) return failure(err, Error::New(quoted(path) + " holds a NUL byte"));
  const Error exists = Error::New(path + " exists; keygen never replaces a key: choose another name");
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return failure(err, exists);
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return failure(err, Error::New("cannot generate an Ed25519 key"));
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return failure(err, Error::New("cannot encode the private key"));
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  Result<std::string> publicKey = publicKeyText(key.get());
  if (!publicKey) return failure(err, publicKey.error());
  // Private keys are written 0600 and whole, or not at all.
  Result<bool> published = publishNew(path, std::string_view(data, static_cast<size_t>(size)));
  if (!published) return failure(err, published.error());
  if (!*published) return failure(err, exists);
  out << *publicKey << "\n";
  return kExitOK;
}

int pack(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  PackOptions options;
  std::pair<std::string_view, std::string*> named[] = {{"--version", &options.Version},
                                                       {"--channel", &options.Channel},
                                                       {"--platform", &options.Platform},
                                                       {"--url-base", &options.URLBase},
                                                       {"--signing-key", &options.SigningKey}};
  bool seen[std::size(named)] = {};
  std::vector<std::string> operands;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      operands.insert(operands.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      operands.push_back(arg);
      continue;
    }
    size_t eq = arg.find('=');
    std::string_view flag = std::string_view(arg).substr(0, eq);
    size_t k = 0;
    while (k < std::size(named) && named[k].first != flag) ++k;
    if (k == std::size(named)) return usage(err, "unknown option " + quoted(flag));
    if (seen[k]) return usage(err, std::string(flag) + " given twice");
    seen[k] = true;
    if (eq != std::string::npos) {
      *named[k].second = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      *named[k].second = args[++i];
    } else {
      return usage(err, std::string(flag) + " needs a value");
    }
  }
  for (size_t k = 0; k + 1 < std::size(named); ++k) {  // all but --signing-key
    if (!seen[k]) return usage(err, std::string(named[k].first) + " is required");
  }
  if (seen[std::size(named) - 1] && options.SigningKey.empty()) return usage(err, "--signing-key needs a file");
  if (operands.size() != 2) return usage(err, "pack takes the version directory and the output directory");
  options.Dir = operands[0];
  options.Out = operands[1];
  for (const std::string* p : {&options.Dir, &options.Out}) {
    if (p->empty()) return usage(err, "an empty directory name");
    if (p->find('\0') != std::string::npos) return failure(err, Error::New(quoted(*p) + " holds a NUL byte"));
  }

  Result<std::optional<int64_t>> epoch = sourceDateEpoch();
  if (!epoch) return failure(err, epoch.error());
  if (*epoch) {
    options.EntryTime = **epoch;
    options.PublishedAt = Time::FromUnix(**epoch);
  } else {
    options.PublishedAt = Time::FromUnix(Time::Now().UnixSeconds());
  }

  Result<Packed> packed = Pack(options);
  if (!packed) return failure(err, packed.error());
  out << "wrote " << packed->ArchivePath << " (" << packed->Manifest.Size << " bytes, sha256 "
      << packed->Manifest.SHA256 << ")\n"
      << "wrote " << packed->ManifestPath << " (version " << packed->Manifest.Version << ", url "
      << packed->Manifest.URL << ")\n";
  return kExitOK;
}

}  // namespace

std::string ArchiveFileName(std::string_view version, std::string_view platform) {
  return "kestrilo-" + std::string(version) + "-" + std::string(platform) + ".zip";
}

Error ValidateName(std::string_view what, std::string_view value) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '+';
  };
  if (value.empty() || value.size() > kMaxNameBytes || value == "." || value == ".." ||
      !std::all_of(value.begin(), value.end(), allowed)) {
    return Error::New(std::string(what) + " " + quoted(value) +
                      " is not a single safe name: use letters, digits, \".\", \"_\", \"-\" and \"+\"");
  }
  return {};
}

Result<std::string> ArtifactURL(std::string_view url_base, std::string_view file_name) {
  const std::string prefix = "--url-base " + quoted(url_base) + ": ";
  Result<update::ParsedURL> parsed = update::parseURL(url_base);
  if (Error err = update::validateHTTPURL(parsed, false)) return Fail(Error::New(prefix + err.text()));
  if (parsed->origin.size() <= parsed->scheme.size() + 3) return Fail(Error::New(prefix + "no host"));
  if (url_base.find_first_of("?#") != std::string_view::npos) {
    return Fail(Error::New(prefix + "a query or fragment cannot be followed by a file name"));
  }
  std::string url(url_base);
  if (url.back() != '/') url += '/';
  url += file_name;
  // The launcher stores the download under the URL's last name.
  if (update::safeArtifactName(update::parseURL(url)) != file_name) {
    return Fail(Error::New(prefix + "does not end in a directory"));
  }
  return url;
}

Result<Packed> Pack(const PackOptions& options) {
  for (auto [what, value] : {std::pair<std::string_view, std::string_view>{"version", options.Version},
                             {"channel", options.Channel},
                             {"platform", options.Platform}}) {
    if (Error err = ValidateName(what, value)) return Fail(err);
  }
  const std::string fileName = ArchiveFileName(options.Version, options.Platform);
  Result<std::string> url = ArtifactURL(options.URLBase, fileName);
  if (!url) return Fail(url.error());

  const std::string dir = path::Clean(options.Dir);
  const std::string out = path::Clean(options.Out);
  // Else each release would carry the ones packed before it. Where they
  // really are counts: either may be reached through links.
  if (path::IsWithin(realLocation(options.Dir), realLocation(options.Out))) {
    return Fail(Error::New("output directory " + out + " lies inside the version directory " + dir));
  }
  Result<std::vector<Entry>> entries = TreeReader(dir).Read();
  if (!entries) return Fail(entries.error());
  if (Error err = checkLinks(dir, *entries)) return Fail(err);
  if (Error err = checkExecutable(dir)) return Fail(err);
  Pkey signingKey;
  if (!options.SigningKey.empty()) {
    Result<Pkey> key = loadSigningKey(options.SigningKey);
    if (!key) return Fail(key.error());
    signingKey = std::move(*key);
  }

  if (Error err = files::MakeDirs(out, 0755)) return Fail(Error::WithPrefix("create output directory", err));
  Packed packed;
  packed.ArchivePath = path::Join({out, fileName});
  packed.ManifestPath = path::Join({out, kManifestFileName});
  removeStaleTemporaries(out, {fileName, std::string(kManifestFileName)});

  TempPath archiveTemp;
  std::string tmpl = files::TempFileTemplate(packed.ArchivePath);
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return Fail(Error::FromErrno("cannot write to output directory", out, errno));
  close(fd);
  archiveTemp.path = tmpl;
  if (Error err = writeArchive(*entries, archiveTemp.path, dosTimeOf(options.EntryTime))) return Fail(err);
  // The archive is complete once libzip has closed it: its digest is taken
  // from the page cache while the flush waits for the disk.
  std::optional<Result<update::FileDigest>> digest;
  auto hash = [&] { digest = update::DigestFile(archiveTemp.path); };
  std::thread hasher;
  try {
    hasher = std::thread(hash);
  } catch (const std::system_error&) {
    hash();  // no thread to spare: one after the other
  }
  Error flushed = finishArchive(archiveTemp.path);
  if (hasher.joinable()) hasher.join();
  if (flushed) return Fail(flushed);
  if (!*digest) return Fail(digest->error());

  manifest::Manifest& m = packed.Manifest;
  m.SchemaVersion = 1;
  m.Channel = options.Channel;
  m.Platform = options.Platform;
  m.Version = options.Version;
  m.PublishedAt = options.PublishedAt.UTC();
  m.URL = *url;
  m.SHA256 = (*digest)->SHA256;
  m.Size = (*digest)->Size;
  m.PackageKind = "zip";
  m.ArtifactType = "zip";
  if (signingKey) {
    if (Error err = sign(signingKey.get(), m)) return Fail(err);
  }

  Result<files::AtomicFile> manifestFile = files::AtomicFile::Create(packed.ManifestPath);
  if (!manifestFile) return Fail(manifestFile.error());
  if (Error err = manifestFile->Write(json::EncodeIndented(m) + "\n")) return Fail(err);
  if (Error err = manifestFile->SetMode(0644)) return Fail(err);

  if (rename(archiveTemp.path.c_str(), packed.ArchivePath.c_str()) != 0) {
    return Fail(Error::FromErrno("rename", archiveTemp.path + " " + packed.ArchivePath, errno));
  }
  archiveTemp.Keep();
  if (Error err = manifestFile->Commit()) return Fail(err);
  if (Error err = files::SyncDir(out)) return Fail(err);
  return packed;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return usage(err, "a command is required");
  const std::string& cmd = args[0];
  if (cmd == "--help" || cmd == "-h" || cmd == "help" || std::find(args.begin(), args.end(), "--help") != args.end()) {
    out << kUsage;
    return kExitOK;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "pack") return pack(rest, out, err);
  if (cmd == "keygen") return keygen(rest, out, err);
  return usage(err, "unknown command " + quoted(cmd));
}

}  // namespace kestrilo::release
