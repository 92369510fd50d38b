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

class Logger {
 public:
  // `clock` gives the line's time (its wall clock) and must outlive the logger.
  explicit Logger(std::shared_ptr<Sink> out, const Clock& clock = RealClock());

  // One line at level "error" / "warn". Safe from any thread; never fails.
  void Error(std::string_view message, const Fields& context = {}) const;
  void Warn(std::string_view message, const Fields& context = {}) const;

  // The line for one call, with its final line feed; "\n" alone when it
  // cannot be encoded.
  std::string FormatLine(std::string_view level, std::string_view message, const Fields& context) const;

 private:
  void write(std::string_view level, std::string_view message, const Fields& context) const;

  std::shared_ptr<Sink> out_;
  const Clock& clock_;
};

// A logger on standard error.
std::shared_ptr<Logger> NewStderrLogger();

// The context of every line about a failure: the one key "error" with its text.
inline Fields ErrorContext(const Error& err) { return {{"error", json::Value(err.text())}}; }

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
