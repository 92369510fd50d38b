#include "worker/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/file_names.h"
#include "base/files.h"
#include "base/path.h"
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
      : body_(std::move(body)), cancel_(std::move(cancel)), watchdog_(std::move(watchdog)) {}
  ~progressReadCloser() override { (void)Close(); }  // a reader dropped early has no one to tell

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

Result<std::unique_ptr<ArtifactReader>> openArtifactReader(const Context& ctx, const ParsedURL& url,
                                                           Duration stall_timeout, std::shared_ptr<HTTPClient> client) {
  if (url.scheme == "file") {
    const std::string& file = url.path;
    // A decoded NUL would silently shorten the name at open().
    if (file.find('\0') != std::string::npos) return Fail(Error::FromErrno("open", file, EINVAL));
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::FromErrno("open", file, errno));
    return std::unique_ptr<ArtifactReader>(std::make_unique<fileReader>(fd, file));
  }

  if (stall_timeout == Duration::zero()) stall_timeout = kDownloadStallDefault;
  if (!client) client = DefaultHTTPClient();
  auto [reqCtx, cancel] = WithCancel(ctx);
  // Armed before the request is sent, so that it also bounds the wait for
  // the response headers.
  auto watchdog = std::make_unique<progressWatchdog>(stall_timeout, cancel);
  Result<std::unique_ptr<HTTPResponse>> response = client->Get(reqCtx, url.text);
  if (!response) {
    watchdog->Stop();
    cancel();
    return Fail(response.error());
  }
  watchdog->Progress();
  int status = (*response)->StatusCode();
  if (status < 200 || status > 299) {
    watchdog->Stop();
    cancel();
    response->reset();
    return Fail(Error::New("artifact HTTP status " + std::to_string(status)));
  }
  return std::unique_ptr<ArtifactReader>(
      std::make_unique<progressReadCloser>(std::move(*response), std::move(cancel), std::move(watchdog)));
}

Result<std::string> DownloadArtifact(const Context& ctx, const DownloadRequest& req) {
  if (req.DestDir.empty()) return Fail(ErrDownloadDestinationRequired);
  const int64_t max_bytes = req.MaxBytes == 0 ? kMaxArtifactBytesDefault : req.MaxBytes;
  if (req.ExpectedSize <= 0) return Fail(ErrExpectedSizeNotPositive);
  if (max_bytes < req.ExpectedSize) return Fail(ErrArtifactExceedsMaxSize);
  if (Error err = validateHTTPURL(req.URL, req.AllowFile)) return Fail(err);
  if (Error err = validateAllowedOrigin(req.URL, req.AllowedOrigins)) return Fail(err);

  const std::string target = path::Join({req.DestDir, safeArtifactName(req.URL)});
  if (Error err = files::MakeDirs(req.DestDir, 0755)) return Fail(err);
  const std::string partial = files::PartialFileName(target);
  unlink(partial.c_str());
  // A stale complete artifact goes first, so that a failed download never
  // leaves an old file under the new release's name.
  if (unlink(target.c_str()) != 0 && errno != ENOENT) return Fail(Error::FromErrno("remove", target, errno));

  Result<files::AtomicFile> out = files::AtomicFile::CreateAt(target, partial, 0600);
  if (!out) return Fail(out.error());

  Result<std::unique_ptr<ArtifactReader>> source = openArtifactReader(ctx, *req.URL, req.StallTimeout, req.Client);
  if (!source) return Fail(source.error());
  ArtifactReader& reader = **source;

  if (req.Progress) req.Progress(0, req.ExpectedSize);
  progressWriter sink{out->fd(), partial, 0, req.ExpectedSize, req.Progress ? &req.Progress : nullptr};

  const int64_t limit = max_bytes < std::numeric_limits<int64_t>::max() ? max_bytes + 1 : max_bytes;
  std::unique_ptr<char[]> buf(new char[kCopyBufferBytes]);
  int64_t copied = 0;
  while (copied < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(kCopyBufferBytes, limit - copied));
    Result<size_t> n = reader.Read(std::span<char>(buf.get(), want));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (Error err = sink.Write(std::span<const char>(buf.get(), *n))) return Fail(err);
    copied += static_cast<int64_t>(*n);
  }
  // The watchdog has nothing left to guard; the source is released before
  // the flush, which may take a while for a large file. Like any close of a
  // source that was only read, its result changes nothing.
  (void)reader.Close();

  if (copied > max_bytes) return Fail(ErrArtifactExceedsMaxSize);
  if (copied != req.ExpectedSize) {
    return Fail(Error::New("artifact size mismatch: got " + std::to_string(copied) + " want " +
                           std::to_string(req.ExpectedSize)));
  }
  if (Error err = out->Commit()) return Fail(err);
  return target;
}

}  // namespace kestrilo::update
