// Error values. An empty Error means success; a non-empty one has a fixed text
// and may carry a cause. Shared errors are constants compared by identity with Is.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kestrilo {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string text);
  // An error whose text was composed by the caller (usually a prefix and the
  // cause's text) and which keeps `cause` attached for Is.
  static Error Wrap(std::string text, Error cause);
  // "prefix: " followed by the cause's text.
  static Error WithPrefix(std::string_view prefix, Error cause);
  // An errno error: "op path: strerror" (or "op: strerror" when path is empty).
  static Error FromErrno(std::string_view op, std::string_view path, int code);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }

  // The error's text; empty for success.
  const std::string& text() const;
  // The wrapped cause, or an empty Error.
  Error cause() const;
  // The errno value of an errno error, else 0.
  int sys_errno() const;

  // True when this error or one of its causes is `target` (same identity).
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
    int sys_errno = 0;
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
