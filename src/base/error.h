// Error values. An empty Error means success; a non-empty one has a fixed text,
// may carry a cause, and may carry a code that says what kind of failure it
// is. Shared errors are constants compared by identity with Is.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kestrilo {

// What kind of failure an error is, for a reader on the far side of a process
// boundary (the update worker's "failed" event, the status's lastErrorCode)
// who decides on it without reading its text. Set where the error is made,
// by the code that knows what it was doing; a wrapping error has its
// cause's code unless it sets its own. The set is closed: the wire names
// below are all there are.
enum class ErrorCode : uint8_t {
  kNone,          // none set: read as kOther
  kNetwork,       // "UPDATE_NETWORK": no connection, a cut or stalled transfer, a time limit
  kTLS,           // "UPDATE_TLS": the secure connection failed (certificate, handshake)
  kServer,        // "UPDATE_SERVER": the release server answered badly (an HTTP status, no manifest)
  kVerification,  // "UPDATE_VERIFICATION": the release is not what its manifest says
  kDisk,          // "UPDATE_DISK": the file system refused (no space, no permission, an I/O error)
  kRefused,       // "UPDATE_REFUSED": the launcher will not (nothing to apply, its policy or limits)
  kOther,         // "UPDATE_OTHER": anything else (an app that did not start, a failed worker)
};

// The wire name of a code; kNone reads as "UPDATE_OTHER".
std::string_view ErrorCodeName(ErrorCode code);
// The code of a wire name; a name outside the set (an empty one too) is kOther.
ErrorCode ErrorCodeFromName(std::string_view name);

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with its own identity, and a code when given.
  static Error New(std::string text, ErrorCode code = ErrorCode::kNone);
  // An error whose text was composed by the caller (usually a prefix and the
  // cause's text) and which keeps `cause` attached for Is.
  static Error Wrap(std::string text, Error cause);
  // "prefix: " followed by the cause's text.
  static Error WithPrefix(std::string_view prefix, Error cause);
  // An errno error: "op path: strerror" (or "op: strerror" when path is empty).
  // Its code is `kind` when given. Otherwise the errnos that only a file
  // system gives (no space, no quota, a read-only file system, a file too
  // large) are kDisk and the rest have none: the same errno from a socket
  // is a network failure, which the caller knows and this helper does not.
  static Error FromErrno(std::string_view op, std::string_view path, int code, ErrorCode kind = ErrorCode::kNone);
  // `cause` with `code` as its own: the same text and errno, Is(cause) holds.
  // Empty when cause is.
  static Error WithCode(ErrorCode code, Error cause);
  // `err` for which Is(mark) holds besides what holds for err: the same text,
  // errno, code and causes. For an identity that a caller tests (a dial that
  // reached nobody) on an error that keeps its own cause (the errno, the
  // context's error). Empty when err is.
  static Error Marked(Error err, const Error& mark);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }

  // The error's text; empty for success.
  const std::string& text() const;
  // The wrapped cause, or an empty Error.
  Error cause() const;
  // The errno value of an errno error, else 0.
  int sys_errno() const;
  // The code of this error or, when it sets none, of its nearest cause that
  // does; kNone when none does (and for success).
  ErrorCode code() const;

  // True when this error or one of its causes is `target` (same identity).
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
    std::shared_ptr<const Rep> mark;  // Marked's: Is holds for it too
    int sys_errno = 0;
    ErrorCode code = ErrorCode::kNone;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// True when err or one of its causes reports a missing file (ENOENT).
bool IsNotExist(const Error& err);

// The description of an errno value in lower case ("no such file or directory").
std::string ErrnoText(int code);

// A value, or the error that kept it from being made. Like Error it must be
// looked at: a call whose result is dropped does not compile under -Werror,
// and one that is dropped on purpose says so with (void) and a reason.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  // Assigning an error or a value goes straight to the held one, as it does
  // for std::expected, without a temporary Result in between.
  using std::expected<T, Error>::operator=;
};

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace kestrilo
