// Structured log lines: one compact JSON object per call on one stream,
// context entries that look like credentials masked.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"

namespace kestrilo::logging {

// A line's context: keys to any JSON value.
using Fields = std::map<std::string, json::Value>;

// Where lines go. Write receives one whole line (with its line feed) and must
// hand it on in one operation; failures are its own business.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// A Sink on a file descriptor: one write(2) per line, failures ignored.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override;

 private:
  int fd_;
};

// Lines kept in a file, bounded: when a line would take the file past
// `max_bytes`, the file becomes `path`.1 (replacing the one before) and a new
// file is begun, so the two hold the latest lines and at most about twice
// `max_bytes`. The file is opened as the launcher opens its own files (no
// link followed, nothing but a regular file, mode 0600) and appended to, so a
// second launcher's few lines before it hands over stay whole beside them.
// Lines are not flushed to storage: a log line is worth no fsync. Failures to
// write or rotate are ignored; a file that cannot be reopened after a
// rotation ends the file's lines.
class FileSink : public Sink {
 public:
  static constexpr int64_t kDefaultMaxBytes = 1 << 20;
  static Result<std::shared_ptr<FileSink>> Open(const std::string& path, int64_t max_bytes = kDefaultMaxBytes);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  void Write(std::string_view line) override;

 private:
  FileSink(std::string path, int fd, int64_t size, int64_t max_bytes);
  void rotate() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::string path_;
  const int64_t maxBytes_;
  Mutex mu_;
  int fd_ GUARDED_BY(mu_);
  int64_t size_ GUARDED_BY(mu_);
};

class Logger {
 public:
  // `clock` gives the line's time (its wall clock) and must outlive the logger.
  explicit Logger(std::shared_ptr<Sink> out, const Clock& clock = RealClock());
  // Also keeps every line, those at level "info" included, in `file`; `out`
  // gets the warnings and errors alone.
  Logger(std::shared_ptr<Sink> out, std::shared_ptr<Sink> file, const Clock& clock = RealClock());

  // One line at level "error" / "warn". Safe from any thread; never fails.
  void Error(std::string_view message, const Fields& context = {}) const;
  void Warn(std::string_view message, const Fields& context = {}) const;
  // One line at level "info", the life of an update and of the app: kept in
  // the file only, when there is one.
  void Info(std::string_view message, const Fields& context = {}) const;

  // The line for one call, with its final line feed; "\n" alone when it
  // cannot be encoded.
  std::string FormatLine(std::string_view level, std::string_view message, const Fields& context) const;

 private:
  void write(std::string_view level, std::string_view message, const Fields& context) const;

  std::shared_ptr<Sink> out_;
  std::shared_ptr<Sink> file_;
  const Clock& clock_;
};

// A logger on standard error.
std::shared_ptr<Logger> NewStderrLogger();

// The context of every line about a failure: the one key "error" with its text.
inline Fields ErrorContext(const Error& err) { return {{"error", json::Value(err.text())}}; }

// `url` for a log line: scheme, host and path, without the user information,
// the query and the fragment, which may carry credentials.
std::string URLForLog(std::string_view url);

// A copy of `context` with every entry whose key names a credential, or whose
// value looksSecret, replaced by "[redacted]". Nested values are not searched.
Fields redact(const Fields& context);

// True for a text that, trimmed, starts with "bearer " in any letter case or
// with "eyJ" (the start of base64url-encoded JSON, as in a JSON Web Token).
bool looksSecret(const json::Value& value);

// True for keys that contain authorization, cookie, token, secret, password,
// captcha, livekit, refresh or access, in any letter case.
bool keyLooksSecret(std::string_view key);

}  // namespace kestrilo::logging
