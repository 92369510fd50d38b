#include "worker/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>

#include "base/ascii.h"
#include "base/crash_point.h"
#include "base/file_names.h"
#include "base/files.h"
#include "base/path.h"
#include "update/resume_record.h"
#include "worker/download_internal.h"
#include "worker/url_policy.h"

namespace kestrilo::worker {

const Error ErrDownloadDestinationRequired = Error::New("download destination is required");
const Error ErrExpectedSizeNotPositive = Error::New("expected size must be positive");
const Error ErrArtifactExceedsMaxSize = Error::New("artifact exceeds max size", ErrorCode::kRefused);

namespace {

// A failure of the files the download writes.
Error disk(Error err) { return Error::WithCode(ErrorCode::kDisk, std::move(err)); }

// Large enough that a fast transfer costs few system calls, small enough to
// be noise beside the process's footprint.
constexpr size_t kCopyBufferBytes = 256 * 1024;

// How much of a partial a power cut may cost at most: it is flushed, and its
// record rewritten with the new length, once this many bytes or this much
// time have gone into it since the last flush, whichever comes first. The
// bytes bound the cost on a fast line (and keep the flushes to a few dozen
// for a large release, a small share of its time), the time on a slow one.
constexpr int64_t kFlushEveryBytes = 8 * 1024 * 1024;
constexpr Duration kFlushEvery = std::chrono::seconds(2);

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
    if (!n) {
      // Cancelled by the floor: its words say why.
      if (Error slow = watchdog_->TooSlow()) return Fail(slow);
      return Fail(TransferFailure(n.error()));
    }
    if (*n > 0) watchdog_->Progress(static_cast<int64_t>(*n));
    return n;
  }

  void StartFloor(SpeedFloor floor, int64_t body) override {
    if (body_) watchdog_->StartFloor(floor, body);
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
    if (fd_ < 0) return Fail(Error::FromErrno("read", path_, EBADF, ErrorCode::kDisk));
    for (;;) {
      ssize_t n = read(fd_, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(Error::FromErrno("read", path_, errno, ErrorCode::kDisk));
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

void progressWatchdog::Progress(int64_t bytes) {
  MutexLock lock(mu_);
  if (stopped_) return;
  received_ += bytes;
  scheduleLocked();
}

void progressWatchdog::StartFloor(SpeedFloor floor, int64_t body) {
  {
    MutexLock lock(mu_);
    if (stopped_ || floor.Bytes <= 0 || floor.Window <= Duration::zero()) return;
    floor_ = floor;
    counting_ = true;
    body_ = body;
    received_ = window_from_ = 0;
    // The window after the stall's deadline: one that brings nothing ends
    // as a stall when it is no longer than the stall limit.
    scheduleLocked();
    window_end_ = DeadlineFromNow(floor.Window);
  }
  // The timer thread sleeps towards the stall deadline alone: it must learn
  // of the window's end.
  cv_.NotifyAll();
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

Error progressWatchdog::TooSlow() const {
  MutexLock lock(mu_);
  return too_slow_;
}

namespace {

// A window's length as the floor's error names it: "30 s", "500 ms".
std::string windowText(Duration d) {
  if (d % std::chrono::seconds(1) == Duration::zero()) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
  }
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

}  // namespace

Error progressWatchdog::endWindowLocked(TimePoint now) {
  const int64_t got = received_ - window_from_;
  // A body that has less left than the floor need only bring the rest; one
  // past its end (or of no known length) the whole floor.
  const int64_t left = body_ - window_from_;
  const int64_t need = left > 0 ? std::min(floor_.Bytes, left) : floor_.Bytes;
  if (got < need) {
    return Error::New("download too slow: " + std::to_string(got) + " bytes in the last " + windowText(floor_.Window) +
                          ", fewer than " + std::to_string(need),
                      ErrorCode::kNetwork);
  }
  window_from_ = received_;
  window_end_ = DeadlineAfter(now, floor_.Window);
  return {};
}

void progressWatchdog::run() {
  MutexLock lock(mu_);
  while (!stopped_) {
    const uint64_t armed = generation_;
    const TimePoint wake = counting_ ? std::min(deadline_, window_end_) : deadline_;
    while (!stopped_ && generation_ == armed) {
      if (!cv_.WaitUntil(mu_, wake)) break;
    }
    if (stopped_) break;
    const TimePoint now = SteadyClock::now();
    // The stall first: a window without a byte is a stall when the window
    // is no longer than the stall limit.
    if (now < deadline_) {
      if (!counting_ || now < window_end_) continue;  // re-armed, or woken early
      too_slow_ = endWindowLocked(now);
      if (!too_slow_) continue;
    }
    // Expired with no progress for the stall limit, or a window brought too
    // little.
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
  if (!client) client = DefaultHTTPClient();
  auto [reqCtx, cancel] = WithCancel(ctx);
  // Armed before the request is sent, so that it also bounds the wait for
  // the response headers.
  auto watchdog = std::make_unique<progressWatchdog>(stall_timeout, cancel);
  Result<std::unique_ptr<HTTPResponse>> response = client->Get(reqCtx, url.text, headers);
  if (!response) {
    watchdog->Stop();
    cancel();
    return Fail(TransferFailure(response.error()));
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
    if (file.find('\0') != std::string::npos) return Fail(Error::FromErrno("open", file, EINVAL, ErrorCode::kDisk));
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::FromErrno("open", file, errno, ErrorCode::kDisk));
    return std::unique_ptr<ArtifactReader>(std::make_unique<fileReader>(fd, file));
  }
  Result<std::unique_ptr<ArtifactReader>> response =
      openArtifactResponse(ctx, url, stall_timeout, std::move(client), headers);
  if (!response) return response;
  int status = (*response)->StatusCode();
  if (status < 200 || status > 299) {
    (void)(*response)->Close();  // a response refused for its status has nothing to say
    return Fail(Error::New("artifact HTTP status " + std::to_string(status), ErrorCode::kServer));
  }
  return response;
}

namespace {

// One call of DownloadArtifact once its arguments have passed: the partial
// file it writes, whether it continues an earlier attempt, and what becomes
// of the pair when it fails.
class artifactDownload {
 public:
  artifactDownload(const Context& ctx, const DownloadRequest& req, std::string target)
      : ctx_(ctx),
        req_(req),
        target_(std::move(target)),
        partial_(files::PartialFileName(target_)),
        record_path_(files::ResumeRecordName(target_)),
        // A local fixture is read in no time, and a release without a digest
        // could not be told from another one later.
        sha256_(req.URL->scheme == "file" ? std::string() : update::NormalizedSHA256(req.SHA256)),
        user_agent_{"User-Agent", req.UserAgent.empty() ? LauncherUserAgent("") : req.UserAgent} {}

  Result<std::string> Run() {
    Result<std::string> done = run();
    if (done) return done;
    if (keep_ && out_ && keepPair()) {
      // Left for the next attempt with the record that names it; a failed
      // close loses nothing that the record or the digest check would not
      // catch.
      (void)out_->Keep();
    } else {
      // The record first: a partial without one is a plain leftover.
      removeFile(record_path_);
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
    (*source)->StartFloor({req_.FloorBytes, req_.FloorWindow}, req_.ExpectedSize - have_);
    return copy(**source);
  }

  // Takes up the partial file an earlier attempt left when its record names
  // this release, cut to the length the record says was flushed: what lies
  // beyond it may be a hole of zeros where a write was lost. Otherwise
  // removes both and creates a fresh partial file.
  //
  // A partial with a second hard link is never written: its bytes would land
  // in a file elsewhere, which anyone who planted the link could read or
  // change. It is dropped and the download starts over: removing the name
  // leaves the other file as it is, and the bytes lost are only a copy of
  // the server's, while refusing to download would keep the release out
  // until someone removed the link by hand.
  Error openPartial() {
    if (!sha256_.empty()) {
      Result<update::ResumablePartial> found = update::ReadResumablePartial(target_);
      if (found && found->Record.URL == req_.URL->text && found->Record.Size == req_.ExpectedSize &&
          found->Record.SHA256 == sha256_) {
        Result<files::AtomicFile> file = files::AtomicFile::OpenAt(target_, partial_);
        struct stat st;
        // Asked again of the file opened, which is the one written: the
        // name may have been replaced since it was read.
        if (file && fstat(file->fd(), &st) == 0 && st.st_nlink == 1 && st.st_size >= found->Have &&
            st.st_size <= req_.ExpectedSize && (st.st_size == found->Have || cutPartial(file->fd(), found->Have))) {
          out_.emplace(std::move(*file));
          have_ = written_ = flushed_ = recorded_ = found->Have;
          record_ = std::move(found->Record);
          return {};
        }
      }
    }
    dropRecord();
    removeFile(partial_);
    Result<files::AtomicFile> file = files::AtomicFile::CreateAt(target_, partial_, 0600);
    if (!file) return disk(file.error());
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
    dropRecord();
    have_ = written_ = flushed_ = 0;
    if (!cutPartial(out_->fd(), 0)) return Error::FromErrno("truncate", partial_, errno, ErrorCode::kDisk);
    return {};
  }

  bool cutPartial(int fd, int64_t length) {
    if (ftruncate(fd, length) != 0) return false;
    files::RecordStep("truncate", partial_, {}, length);
    return true;
  }

  static bool removeFile(const std::string& path) {
    if (unlink(path.c_str()) != 0) return false;
    files::RecordStep("unlink", path);
    return true;
  }

  // Removes the record. One that was there offered bytes that are about to
  // be overwritten (or a partial that is about to be replaced), so its
  // removal is made durable first: a power cut must not bring it back beside
  // other bytes. Best effort, as a file system that cannot flush a directory
  // has no better order to offer.
  void dropRecord() {
    recorded_ = 0;
    if (removeFile(record_path_)) (void)files::SyncDir(path::Dir(record_path_));
  }

  // Takes the record that lets a later attempt continue this response's
  // body, when the release has a digest and the response a strong validator.
  // It is written with the first flush.
  void keepValidatorOf(const ArtifactReader& whole) {
    if (sha256_.empty()) return;
    update::ResumeRecord r{.URL = req_.URL->text, .Size = req_.ExpectedSize, .SHA256 = sha256_};
    if (std::optional<std::string> etag = whole.Header("ETag"); etag && update::IsStrongETag(*etag)) {
      r.ETag = *etag;
    } else if (std::optional<std::string> date = whole.Header("Last-Modified");
               date && update::IsUsableLastModified(*date)) {
      r.LastModified = *date;
    } else {
      return;
    }
    record_ = std::move(r);
  }

  // Flushes the partial file, then writes the record that names what it
  // holds: the record must never offer bytes that a power cut could take.
  // A flush that fails fails the download. A record that cannot be written
  // only costs the resume: the download goes on, and the one on disk (if
  // any) still names bytes that were flushed.
  Error flush() {
    next_flush_ = DeadlineFromNow(kFlushEvery);
    if (written_ == flushed_) return {};
    if (Error err = files::SyncFile(out_->fd(), partial_)) return disk(err);
    flushed_ = written_;
    if (!record_) return {};
    record_->FlushedBytes = flushed_;
    if (!update::WriteResumeRecord(record_path_, *record_)) recorded_ = flushed_;
    return {};
  }

  // Makes the pair fit for the next attempt after a failure: everything
  // written is flushed and named by the record. False when no record names
  // any of it.
  bool keepPair() {
    if (Error err = flush()) return false;
    return recorded_ > 0;
  }

  Result<std::string> copy(ArtifactReader& reader) {
    // The ceiling counts the whole file, the bytes of an earlier attempt too.
    const int64_t limit = req_.MaxBytes < std::numeric_limits<int64_t>::max() ? req_.MaxBytes + 1 : req_.MaxBytes;
    std::unique_ptr<char[]> buf(new char[kCopyBufferBytes]);
    next_flush_ = DeadlineFromNow(kFlushEvery);
    while (written_ < limit) {
      size_t want = static_cast<size_t>(std::min<int64_t>(kCopyBufferBytes, limit - written_));
      Result<size_t> n = reader.Read(std::span<char>(buf.get(), want));
      if (!n) {
        // Cut off, stalled or cancelled: what arrived is a prefix of the
        // file the record names.
        keep_ = record_.has_value() && written_ <= req_.ExpectedSize;
        return Fail(n.error());
      }
      if (*n == 0) break;
      // A failed write counts as nothing: the file is not used again.
      if (Error err = files::WriteAll(out_->fd(), std::string_view(buf.get(), *n), partial_)) return Fail(disk(err));
      written_ += static_cast<int64_t>(*n);
      // Only what fits in the release is worth keeping; more fails below.
      if (record_ && written_ <= req_.ExpectedSize &&
          (written_ - flushed_ >= kFlushEveryBytes || SteadyClock::now() >= next_flush_)) {
        if (Error err = flush()) return Fail(err);
      }
      // After the flush: a report that crosses a flush point finds its bytes
      // named by the record already. A body longer than the release tells
      // no progress past its size (which a reader of the reports may take
      // for a broken worker); the size check at its end says what went wrong.
      if (req_.Progress && written_ <= req_.ExpectedSize) req_.Progress(written_, req_.ExpectedSize);
    }
    // The watchdog has nothing left to guard; the source is released before
    // the flush, which may take a while for a large file. Like any close of a
    // source that was only read, its result changes nothing.
    (void)reader.Close();
    return finish(written_);
  }

  Result<std::string> finish(int64_t total) {
    if (total > req_.MaxBytes) return Fail(ErrArtifactExceedsMaxSize);
    if (total != req_.ExpectedSize) {
      return Fail(Error::New(
          "artifact size mismatch: got " + std::to_string(total) + " want " + std::to_string(req_.ExpectedSize),
          ErrorCode::kVerification));
    }
    // Complete: nothing is left to continue, whatever the digest says.
    removeFile(record_path_);
    if (Error err = out_->Commit()) return Fail(disk(err));
    return target_;
  }

  const Context& ctx_;
  const DownloadRequest& req_;
  const std::string target_;
  const std::string partial_;
  const std::string record_path_;
  const std::string sha256_;  // normalized; empty: nothing is kept for a later attempt
  const HTTPHeader user_agent_;
  std::optional<files::AtomicFile> out_;
  int64_t have_ = 0;     // bytes in the partial file before this attempt's body, all flushed
  int64_t written_ = 0;  // bytes in the partial file
  int64_t flushed_ = 0;  // of which on stable storage
  // The record of the response whose body fills the partial file, written
  // beside it after each flush.
  std::optional<update::ResumeRecord> record_;
  int64_t recorded_ = 0;  // the flushed length that the record on disk names; 0: none is there
  TimePoint next_flush_{};
  bool keep_ = false;  // a failure leaves the pair for the next attempt
};

}  // namespace

Result<std::string> DownloadArtifact(const Context& ctx, const DownloadRequest& req) {
  if (req.DestDir.empty()) return Fail(ErrDownloadDestinationRequired);
  if (req.ExpectedSize <= 0) return Fail(ErrExpectedSizeNotPositive);
  if (req.MaxBytes < req.ExpectedSize) return Fail(ErrArtifactExceedsMaxSize);
  if (Error err = validateHTTPURL(req.URL, req.AllowFile)) return Fail(err);
  if (Error err = validateAllowedOrigin(req.URL, req.AllowedOrigins)) return Fail(err);

  const std::string target = path::Join({req.DestDir, safeArtifactName(req.URL)});
  if (Error err = files::MakeDirs(req.DestDir, 0755)) return Fail(disk(err));
  // A stale complete artifact goes first, so that a failed download never
  // leaves an old file under the new release's name.
  if (unlink(target.c_str()) != 0) {
    if (errno != ENOENT) return Fail(Error::FromErrno("remove", target, errno, ErrorCode::kDisk));
  } else {
    files::RecordStep("unlink", target);
  }
  return artifactDownload(ctx, req, target).Run();
}

}  // namespace kestrilo::worker
