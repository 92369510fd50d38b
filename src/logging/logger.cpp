#include "logging/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/files.h"
#include "base/utf8.h"

namespace kestrilo::logging {

namespace {

constexpr std::array<std::string_view, 9> kSecretWords = {
    "authorization", "cookie", "token", "secret", "password", "captcha", "livekit", "refresh", "access"};

// Lower-cases the key the way a case-insensitive match folds it: ASCII letters,
// plus KELVIN SIGN to k and LATIN SMALL LETTER LONG S to s, the only other
// characters that fold onto letters of the words above.
std::string FoldForMatch(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size();) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    utf8::Rune r = utf8::Decode(key, i);
    if (r.value == 0x212A) {
      out += 'k';
    } else if (r.value == 0x17F) {
      out += 's';
    } else {
      // Any other rune cannot be part of a match; keep a placeholder so that
      // words are not joined across it.
      out += '\x01';
    }
    i += r.size;
  }
  return out;
}

}  // namespace

void FdSink::Write(std::string_view line) {
  // One write for the whole line keeps lines from different threads whole.
  while (::write(fd_, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

Result<std::shared_ptr<FileSink>> FileSink::Open(const std::string& path, int64_t max_bytes) {
  Result<int> fd = files::OpenRegularFileForAppend(path, 0600);
  if (!fd) return Fail(fd.error());
  struct stat st;
  if (fstat(*fd, &st) != 0) {
    const Error err = Error::FromErrno("stat", path, errno);
    close(*fd);
    return Fail(err);
  }
  return std::shared_ptr<FileSink>(new FileSink(path, *fd, static_cast<int64_t>(st.st_size), max_bytes));
}

FileSink::FileSink(std::string path, int fd, int64_t size, int64_t max_bytes)
    : path_(std::move(path)), maxBytes_(max_bytes), fd_(fd), size_(size) {}

FileSink::~FileSink() {
  MutexLock lock(mu_);
  if (fd_ >= 0) close(fd_);
}

void FileSink::Write(std::string_view line) {
  MutexLock lock(mu_);
  if (size_ > 0 && size_ + static_cast<int64_t>(line.size()) > maxBytes_) rotate();
  if (fd_ < 0) return;
  ssize_t n;
  while ((n = ::write(fd_, line.data(), line.size())) < 0 && errno == EINTR) {
  }
  if (n > 0) size_ += n;
}

void FileSink::rotate() {
  // The older file goes; the current one becomes it, unless another
  // launcher (one that starts and hands over) rotated it meanwhile: then the
  // file under the name is already the new one. A name taken by something
  // else than a file is not followed: the reopen refuses it.
  struct stat ours;
  struct stat named;
  if (fstat(fd_, &ours) == 0 && lstat(path_.c_str(), &named) == 0 && ours.st_dev == named.st_dev &&
      ours.st_ino == named.st_ino) {
    (void)::rename(path_.c_str(), (path_ + ".1").c_str());
  }
  close(fd_);
  fd_ = -1;
  size_ = 0;
  Result<int> fd = files::OpenRegularFileForAppend(path_, 0600);
  if (!fd) return;
  struct stat st;
  if (fstat(*fd, &st) == 0) size_ = static_cast<int64_t>(st.st_size);
  fd_ = *fd;
}

Logger::Logger(std::shared_ptr<Sink> out, const Clock& clock) : out_(std::move(out)), clock_(clock) {}

Logger::Logger(std::shared_ptr<Sink> out, std::shared_ptr<Sink> file, const Clock& clock)
    : out_(std::move(out)), file_(std::move(file)), clock_(clock) {}

void Logger::Error(std::string_view message, const Fields& context) const { write("error", message, context); }

void Logger::Warn(std::string_view message, const Fields& context) const { write("warn", message, context); }

void Logger::Info(std::string_view message, const Fields& context) const { write("info", message, context); }

std::string Logger::FormatLine(std::string_view level, std::string_view message, const Fields& context) const {
  // Keys in byte order: context, level, message, ts.
  std::string line;
  line.reserve(128);
  line += "{\"context\":";
  json::detail::Codec<Fields>::Encode(line, redact(context), false, 0);
  line += ",\"level\":";
  json::AppendString(line, level);
  line += ",\"message\":";
  json::AppendString(line, message);
  line += ",\"ts\":";
  json::AppendString(line, clock_.WallNow().FormatSeconds());
  line += "}\n";
  return line;
}

void Logger::write(std::string_view level, std::string_view message, const Fields& context) const {
  std::string line;
  try {
    line = FormatLine(level, message, context);
  } catch (...) {
    // Out of memory while encoding: the line goes out empty.
    line = "\n";
  }
  if (file_) file_->Write(line);
  if (out_ && level != "info") out_->Write(line);
}

std::shared_ptr<Logger> NewStderrLogger() { return std::make_shared<Logger>(std::make_shared<FdSink>(STDERR_FILENO)); }

bool keyLooksSecret(std::string_view key) {
  std::string folded = FoldForMatch(key);
  for (std::string_view word : kSecretWords) {
    if (folded.find(word) != std::string::npos) return true;
  }
  return false;
}

bool looksSecret(const json::Value& value) {
  if (!value.is_string()) return false;
  std::string_view trimmed = utf8::TrimSpace(value.text());
  if (trimmed.size() >= 7) {
    static constexpr std::string_view kBearer = "bearer ";
    bool bearer = true;
    for (size_t i = 0; i < kBearer.size(); ++i) {
      char c = trimmed[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != kBearer[i]) {
        bearer = false;
        break;
      }
    }
    if (bearer) return true;
  }
  return trimmed.starts_with("eyJ");
}

std::string URLForLog(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t host = scheme + 3;
  const size_t path = url.find('/', host);
  const size_t at = url.substr(0, path).rfind('@');
  if (at == std::string_view::npos || at < host) return std::string(url);
  return std::string(url.substr(0, host)) + std::string(url.substr(at + 1));
}

Fields redact(const Fields& context) {
  Fields out;
  for (const auto& [key, value] : context) {
    if (keyLooksSecret(key) || looksSecret(value)) {
      out.emplace(key, json::Value("[redacted]"));
    } else {
      out.emplace(key, value);
    }
  }
  return out;
}

}  // namespace kestrilo::logging
