#include "worker/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>

#include "base/ascii.h"
#include "base/file_names.h"
#include "base/files.h"
#include "base/path.h"
#include "update/resume_record.h"
#include "worker/download_internal.h"
#include "worker/url_policy.h"

namespace kestrilo::update {

const Error ErrDownloadDestinationRequired = Error::New("download destination is required");
const Error ErrExpectedSizeNotPositive = Error::New("expected size must be positive");
const Error ErrArtifactExceedsMaxSize = Error::New("artifact exceeds max size");

namespace {

// Large enough that a fast transfer costs few system calls, small enough to
// be noise beside the process's footprint.
constexpr size_t kCopyBufferBytes = 256 * 1024;

// The body of an HTTP(S) artifact: every read that delivers data counts as
// progress for the watchdog.
class progressReadCloser final : public ArtifactReader {
 public:
  progressReadCloser(std::unique_ptr<HTTPResponse> body, CancelFunc cancel, std::unique_ptr<progressWatchdog> watchdog)
      : body_(std::move(body)),
        status_(body_->StatusCode()),
        cancel_(std::move(cancel)),
        watchdog_(std::move(watchdog)) {}
  ~progressReadCloser() override { (void)Close(); }  // a reader dropped early has no one to tell

  int StatusCode() const override { return status_; }
  std::optional<std::string> Header(std::string_view name) const override {
    if (!body_) return std::nullopt;
    return body_->Header(name);
  }

  Result<size_t> Read(std::span<char> buffer) override {
    if (!body_) return Fail(Error::New("artifact source is closed"));
    Result<size_t> n = body_->Read(buffer);
    if (n && *n > 0) watchdog_->Progress();
    return n;
  }

  Error Close() override {
    if (!body_) return {};
    watchdog_->Stop();
    cancel_();
    body_.reset();
    return {};
  }

 private:
  std::unique_ptr<HTTPResponse> body_;
  int status_;
  CancelFunc cancel_;
  std::unique_ptr<progressWatchdog> watchdog_;
};

class fileReader final : public ArtifactReader {
 public:
  fileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~fileReader() override { (void)Close(); }  // likewise

  Result<size_t> Read(std::span<char> buffer) override {
    if (fd_ < 0) return Fail(Error::FromErrno("read", path_, EBADF));
    for (;;) {
      ssize_t n = read(fd_, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(Error::FromErrno("read", path_, errno));
    }
  }

  Error Close() override {
    if (fd_ < 0) return {};
    int rc = close(fd_);
    fd_ = -1;
    if (rc != 0) return Error::FromErrno("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

// The output file; reports each write to the progress callback when there is one.
struct progressWriter {
  int fd;
  const std::string& path;
  int64_t written = 0;
  int64_t total = 0;
  const ProgressFunc* notify = nullptr;

  Error Write(std::span<const char> data) {
    Error err = files::WriteAll(fd, std::string_view(data.data(), data.size()), path);
    // WriteAll either writes everything or fails; a failed write counts as nothing.
    if (err) return err;
    written += static_cast<int64_t>(data.size());
    if (notify != nullptr && *notify && !data.empty()) (*notify)(written, total);
    return {};
  }
};

}  // namespace

progressWatchdog::progressWatchdog(Duration timeout, CancelFunc cancel)
    : timeout_(timeout), cancel_(std::move(cancel)) {
  {
    MutexLock lock(mu_);
    scheduleLocked();
  }
  thread_ = std::thread([this] { run(); });
}

progressWatchdog::~progressWatchdog() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void progressWatchdog::scheduleLocked() {
  ++generation_;
  deadline_ = DeadlineFromNow(timeout_);
  // The timer thread is not woken: it wakes at the old deadline, finds a new
  // generation and waits again. That keeps a re-arm per read as cheap as a
  // lock and a clock read.
}

void progressWatchdog::Progress() {
  MutexLock lock(mu_);
  if (stopped_) return;
  scheduleLocked();
}

void progressWatchdog::Stop() {
  {
    MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    ++generation_;
  }
  cv_.NotifyAll();
}

bool progressWatchdog::Fired() const {
  MutexLock lock(mu_);
  return fired_;
}

void progressWatchdog::run() {
  MutexLock lock(mu_);
  while (!stopped_) {
    const uint64_t armed = generation_;
    const TimePoint deadline = deadline_;
    while (!stopped_ && generation_ == armed) {
      if (!cv_.WaitUntil(mu_, deadline)) break;
    }
    if (stopped_ || generation_ != armed) continue;
    // Expired with its generation still current: the stall limit passed
    // without progress.
    stopped_ = true;
    fired_ = true;
    lock.Unlock();
    cancel_();
    return;
  }
}

Result<std::unique_ptr<ArtifactReader>> openArtifactResponse(const Context& ctx, const ParsedURL& url,
                                                             Duration stall_timeout, std::shared_ptr<HTTPClient> client,
                                                             const std::vector<HTTPHeader>& headers) {
  if (stall_timeout == Duration::zero()) stall_timeout = kDownloadStallDefault;
  if (!client) client = DefaultHTTPClient();
  auto [reqCtx, cancel] = WithCancel(ctx);
  // Armed before the request is sent, so that it also bounds the wait for
  // the response headers.
  auto watchdog = std::make_unique<progressWatchdog>(stall_timeout, cancel);
  Result<std::unique_ptr<HTTPResponse>> response = client->Get(reqCtx, url.text, headers);
  if (!response) {
    watchdog->Stop();
    cancel();
    return Fail(response.error());
  }
  watchdog->Progress();
  return std::unique_ptr<ArtifactReader>(
      std::make_unique<progressReadCloser>(std::move(*response), std::move(cancel), std::move(watchdog)));
}

Result<std::unique_ptr<ArtifactReader>> openArtifactReader(const Context& ctx, const ParsedURL& url,
                                                           Duration stall_timeout, std::shared_ptr<HTTPClient> client,
                                                           const std::vector<HTTPHeader>& headers) {
  if (url.scheme == "file") {
    const std::string& file = url.path;
    // A decoded NUL would silently shorten the name at open().
    if (file.find('\0') != std::string::npos) return Fail(Error::FromErrno("open", file, EINVAL));
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::FromErrno("open", file, errno));
    return std::unique_ptr<ArtifactReader>(std::make_unique<fileReader>(fd, file));
  }
  Result<std::unique_ptr<ArtifactReader>> response =
      openArtifactResponse(ctx, url, stall_timeout, std::move(client), headers);
  if (!response) return response;
  int status = (*response)->StatusCode();
  if (status < 200 || status > 299) {
    (void)(*response)->Close();  // a response refused for its status has nothing to say
    return Fail(Error::New("artifact HTTP status " + std::to_string(status)));
  }
  return response;
}

namespace {

// One call of DownloadArtifact once its arguments have passed: the partial
// file it writes, whether it continues an earlier attempt, and what becomes
// of the pair when it fails.
class artifactDownload {
 public:
  artifactDownload(const Context& ctx, const DownloadRequest& req, int64_t max_bytes, std::string target)
      : ctx_(ctx),
        req_(req),
        max_bytes_(max_bytes),
        target_(std::move(target)),
        partial_(files::PartialFileName(target_)),
        record_path_(files::ResumeRecordName(target_)),
        // A local fixture is read in no time, and a release without a digest
        // could not be told from another one later.
        sha256_(req.URL->scheme == "file" ? std::string() : NormalizedSHA256(req.SHA256)),
        user_agent_{"User-Agent", req.UserAgent.empty() ? LauncherUserAgent("") : req.UserAgent} {}

  Result<std::string> Run() {
    Result<std::string> done = run();
    if (done) return done;
    if (keep_ && out_) {
      // Left for the next attempt with the record that names it; a failed
      // close loses nothing that the record or the digest check would not
      // catch.
      (void)out_->Keep();
    } else {
      // The record first: a partial without one is a plain leftover.
      unlink(record_path_.c_str());
      out_.reset();
    }
    return done;
  }

 private:
  Result<std::string> run() {
    if (Error err = openPartial()) return Fail(err);
    if (have_ == req_.ExpectedSize) {
      // An earlier attempt got every byte and was stopped before the rename.
      if (req_.Progress) req_.Progress(have_, req_.ExpectedSize);
      return finish(have_);
    }
    Result<std::unique_ptr<ArtifactReader>> source = request();
    if (!source) return Fail(source.error());
    return copy(**source);
  }

  // Takes up the partial file an earlier attempt left when its record names
  // this release; otherwise removes both and creates a fresh partial file.
  Error openPartial() {
    if (!sha256_.empty()) {
      Result<ResumablePartial> found = ReadResumablePartial(target_);
      if (found && found->Have > 0 && found->Record.URL == req_.URL->text && found->Record.Size == req_.ExpectedSize &&
          found->Record.SHA256 == sha256_) {
        Result<files::AtomicFile> file = files::AtomicFile::OpenAt(target_, partial_);
        struct stat st;
        if (file && fstat(file->fd(), &st) == 0 && st.st_size == found->Have) {
          out_.emplace(std::move(*file));
          have_ = found->Have;
          record_ = std::move(found->Record);
          return {};
        }
      }
    }
    unlink(record_path_.c_str());
    unlink(partial_.c_str());
    Result<files::AtomicFile> file = files::AtomicFile::CreateAt(target_, partial_, 0600);
    if (!file) return file.error();
    out_.emplace(std::move(*file));
    return {};
  }

  // The response whose body completes the partial file, and the progress
  // reported for what the file already holds.
  Result<std::unique_ptr<ArtifactReader>> request() {
    if (record_) {
      const std::vector<HTTPHeader> headers = {
          {"Range", "bytes=" + std::to_string(have_) + "-"}, {"If-Range", record_->Validator()}, user_agent_};
      Result<std::unique_ptr<ArtifactReader>> rest =
          openArtifactResponse(ctx_, *req_.URL, req_.StallTimeout, req_.Client, headers);
      if (!rest) {
        // Nothing was changed: the pair is as good as before.
        keep_ = true;
        return rest;
      }
      const int status = (*rest)->StatusCode();
      if (status == 206 && continues(**rest)) {
        if (req_.Progress) req_.Progress(have_, req_.ExpectedSize);
        return rest;
      }
      if (Error err = startOver()) return Fail(err);
      if (status == 200) {
        // The file changed since (If-Range failed), or the server ignores
        // ranges: the whole file comes anyway.
        keepValidatorOf(**rest);
        if (req_.Progress) req_.Progress(0, req_.ExpectedSize);
        return rest;
      }
      // Anything else is not what was asked for; a plain request says what
      // the server has.
      (void)(*rest)->Close();
    }
    Result<std::unique_ptr<ArtifactReader>> whole =
        openArtifactReader(ctx_, *req_.URL, req_.StallTimeout, req_.Client, {user_agent_});
    if (!whole) return whole;
    if ((*whole)->StatusCode() == 200) keepValidatorOf(**whole);
    if (req_.Progress) req_.Progress(0, req_.ExpectedSize);
    return whole;
  }

  // Whether a 206 carries exactly the rest that was asked for, of the file
  // that the record describes.
  bool continues(const ArtifactReader& rest) const {
    const std::string want =
        std::to_string(have_) + "-" + std::to_string(req_.ExpectedSize - 1) + "/" + std::to_string(req_.ExpectedSize);
    std::optional<std::string> range = rest.Header("Content-Range");
    // The unit's name is case-insensitive; the numbers are compared as text,
    // so that nothing but the plain decimal form of the asked range passes.
    if (!range || !ascii::StartsWithFold(*range, "bytes ") || range->substr(6) != want) return false;
    // A server that names its current validator must name the recorded one.
    const char* kind = record_->ETag.empty() ? "Last-Modified" : "ETag";
    std::optional<std::string> now = rest.Header(kind);
    return !now || *now == record_->Validator();
  }

  // Drops what an earlier attempt got: the record goes, then the bytes.
  Error startOver() {
    record_.reset();
    unlink(record_path_.c_str());
    have_ = 0;
    if (ftruncate(out_->fd(), 0) != 0) return Error::FromErrno("truncate", partial_, errno);
    return {};
  }

  // Writes the record that lets a later attempt continue this response's
  // body, when the release has a digest and the response a strong validator.
  // A record that cannot be written only costs that: the download goes on
  // and a failure removes the partial file as it would without one.
  void keepValidatorOf(const ArtifactReader& whole) {
    if (sha256_.empty()) return;
    ResumeRecord r{.URL = req_.URL->text, .Size = req_.ExpectedSize, .SHA256 = sha256_};
    if (std::optional<std::string> etag = whole.Header("ETag"); etag && IsStrongETag(*etag)) {
      r.ETag = *etag;
    } else if (std::optional<std::string> date = whole.Header("Last-Modified"); date && IsUsableLastModified(*date)) {
      r.LastModified = *date;
    } else {
      return;
    }
    if (WriteResumeRecord(record_path_, r)) return;
    record_ = std::move(r);
  }

  Result<std::string> copy(ArtifactReader& reader) {
    progressWriter sink{out_->fd(), partial_, have_, req_.ExpectedSize, req_.Progress ? &req_.Progress : nullptr};
    // The ceiling counts the whole file, the bytes of an earlier attempt too.
    const int64_t limit = max_bytes_ < std::numeric_limits<int64_t>::max() ? max_bytes_ + 1 : max_bytes_;
    std::unique_ptr<char[]> buf(new char[kCopyBufferBytes]);
    int64_t total = have_;
    while (total < limit) {
      size_t want = static_cast<size_t>(std::min<int64_t>(kCopyBufferBytes, limit - total));
      Result<size_t> n = reader.Read(std::span<char>(buf.get(), want));
      if (!n) {
        // Cut off, stalled or cancelled: what arrived is a prefix of the
        // file the record names.
        keep_ = record_.has_value() && total <= req_.ExpectedSize;
        return Fail(n.error());
      }
      if (*n == 0) break;
      if (Error err = sink.Write(std::span<const char>(buf.get(), *n))) return Fail(err);
      total += static_cast<int64_t>(*n);
    }
    // The watchdog has nothing left to guard; the source is released before
    // the flush, which may take a while for a large file. Like any close of a
    // source that was only read, its result changes nothing.
    (void)reader.Close();
    return finish(total);
  }

  Result<std::string> finish(int64_t total) {
    if (total > max_bytes_) return Fail(ErrArtifactExceedsMaxSize);
    if (total != req_.ExpectedSize) {
      return Fail(Error::New("artifact size mismatch: got " + std::to_string(total) + " want " +
                             std::to_string(req_.ExpectedSize)));
    }
    // Complete: nothing is left to continue, whatever the digest says.
    unlink(record_path_.c_str());
    if (Error err = out_->Commit()) return Fail(err);
    return target_;
  }

  const Context& ctx_;
  const DownloadRequest& req_;
  const int64_t max_bytes_;
  const std::string target_;
  const std::string partial_;
  const std::string record_path_;
  const std::string sha256_;  // normalized; empty: nothing is kept for a later attempt
  const HTTPHeader user_agent_;
  std::optional<files::AtomicFile> out_;
  int64_t have_ = 0;                    // bytes in the partial file before this attempt's body
  std::optional<ResumeRecord> record_;  // on disk beside the partial file, naming its bytes
  bool keep_ = false;                   // a failure leaves the pair for the next attempt
};

}  // namespace

Result<std::string> DownloadArtifact(const Context& ctx, const DownloadRequest& req) {
  if (req.DestDir.empty()) return Fail(ErrDownloadDestinationRequired);
  const int64_t max_bytes = req.MaxBytes == 0 ? kMaxArtifactBytesDefault : req.MaxBytes;
  if (req.ExpectedSize <= 0) return Fail(ErrExpectedSizeNotPositive);
  if (max_bytes < req.ExpectedSize) return Fail(ErrArtifactExceedsMaxSize);
  if (Error err = validateHTTPURL(req.URL, req.AllowFile)) return Fail(err);
  if (Error err = validateAllowedOrigin(req.URL, req.AllowedOrigins)) return Fail(err);

  const std::string target = path::Join({req.DestDir, safeArtifactName(req.URL)});
  if (Error err = files::MakeDirs(req.DestDir, 0755)) return Fail(err);
  // A stale complete artifact goes first, so that a failed download never
  // leaves an old file under the new release's name.
  if (unlink(target.c_str()) != 0 && errno != ENOENT) return Fail(Error::FromErrno("remove", target, errno));
  return artifactDownload(ctx, req, max_bytes, target).Run();
}

}  // namespace kestrilo::update
