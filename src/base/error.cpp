/*
 * Builds errors as chains of shared nodes that no longer change once an Error holds them, and
 * answers questions by walking those chains. A wrapping factory moves the old node into a fresh
 * one as its cause. Text and errno are read from the outermost node alone, while code, identity
 * and the missing-file test search down the causes. A null node is success: WithCode and Marked
 * pass it through, but Wrap makes a failure even of an empty cause.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

#include "base/ascii.h"

namespace kestrilo {

namespace {
const std::string& EmptyText() {
  // text() returns a reference, so success needs a string that outlives the call.
  static const std::string empty;
  return empty;
}
}  // namespace

std::string_view ErrorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::kNetwork:
      return "UPDATE_NETWORK";
    case ErrorCode::kTLS:
      return "UPDATE_TLS";
    case ErrorCode::kServer:
      return "UPDATE_SERVER";
    case ErrorCode::kVerification:
      return "UPDATE_VERIFICATION";
    case ErrorCode::kDisk:
      return "UPDATE_DISK";
    case ErrorCode::kRefused:
      return "UPDATE_REFUSED";
    case ErrorCode::kNone:
    case ErrorCode::kOther:
      break;
  }
  return "UPDATE_OTHER";
}

ErrorCode ErrorCodeFromName(std::string_view name) {
  for (ErrorCode c : {ErrorCode::kNetwork, ErrorCode::kTLS, ErrorCode::kServer, ErrorCode::kVerification,
                      ErrorCode::kDisk, ErrorCode::kRefused}) {
    // "UPDATE_OTHER" matches nothing here and reaches kOther through the fallback.
    if (name == ErrorCodeName(c)) return c;
  }
  return ErrorCode::kOther;
}

Error Error::New(std::string text, ErrorCode code) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->code = code;
  return Error(std::move(rep));
}

Error Error::Wrap(std::string text, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->cause = std::move(cause.rep_);
  return Error(std::move(rep));
}

Error Error::WithPrefix(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  // The text must be copied before this move empties `cause`.
  return Wrap(std::move(text), std::move(cause));
}

Error Error::FromErrno(std::string_view op, std::string_view path, int code, ErrorCode kind) {
  auto rep = std::make_shared<Rep>();
  rep->text.assign(op);
  if (!path.empty()) {
    rep->text += ' ';
    rep->text += path;
  }
  rep->text += ": ";
  rep->text += ErrnoText(code);
  rep->sys_errno = code;
  if (kind == ErrorCode::kNone && (code == ENOSPC || code == EDQUOT || code == EROFS || code == EFBIG)) {
    kind = ErrorCode::kDisk;
  }
  rep->code = kind;
  return Error(std::move(rep));
}

Error Error::WithCode(ErrorCode code, Error cause) {
  if (!cause.rep_) return cause;
  auto rep = std::make_shared<Rep>();
  rep->text = cause.rep_->text;
  rep->sys_errno = cause.rep_->sys_errno;
  rep->code = code;
  rep->cause = std::move(cause.rep_);
  return Error(std::move(rep));
}

Error Error::Marked(Error err, const Error& mark) {
  if (!err.rep_) return err;
  auto rep = std::make_shared<Rep>();
  rep->text = err.rep_->text;
  rep->sys_errno = err.rep_->sys_errno;
  // The code is left unset, so code() finds the one of `err` through the cause.
  rep->mark = mark.rep_;
  rep->cause = std::move(err.rep_);
  return Error(std::move(rep));
}

const std::string& Error::text() const { return rep_ ? rep_->text : EmptyText(); }

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

int Error::sys_errno() const { return rep_ ? rep_->sys_errno : 0; }

ErrorCode Error::code() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    // The outermost code wins: kNetwork set over a kDisk cause reads as kNetwork.
    if (r->code != ErrorCode::kNone) return r->code;
  }
  return ErrorCode::kNone;
}

bool Error::Is(const Error& target) const {
  // An empty target matches only success.
  if (!target.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
    // The mark is searched as a chain of its own, so its causes and marks match too.
    if (r->mark && Error(r->mark).Is(target)) return true;
  }
  return false;
}

bool IsNotExist(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    // Wrap copies no errno, so a wrapped ENOENT shows only further down the chain.
    if (e.sys_errno() == ENOENT) return true;
  }
  return false;
}

std::string ErrnoText(int code) {
  // strerror reads a constant table for known codes on glibc and macOS.
  std::string text = std::strerror(code);
  if (!text.empty()) text[0] = ascii::ToLower(text[0]);
  return text;
}

}  // namespace kestrilo
