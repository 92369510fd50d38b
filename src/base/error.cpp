/*
 * Builds and inspects errors held as a shared Rep: a text, an optional cause and an errno value.
 * Wrapping links a new Rep to the cause's, forming a chain that Is and IsNotExist walk from the
 * outermost error inwards. An Error without a Rep means no error.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

#include "base/ascii.h"

namespace kestrilo {

namespace {
// text() returns a reference, so the string it gives for no error must outlive the call.
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error Error::New(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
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
  return Wrap(std::move(text), std::move(cause));
}

Error Error::FromErrno(std::string_view op, std::string_view path, int code) {
  auto rep = std::make_shared<Rep>();
  rep->text.assign(op);
  if (!path.empty()) {
    rep->text += ' ';
    rep->text += path;
  }
  rep->text += ": ";
  rep->text += ErrnoText(code);
  rep->sys_errno = code;
  return Error(std::move(rep));
}

const std::string& Error::text() const { return rep_ ? rep_->text : EmptyText(); }

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

int Error::sys_errno() const { return rep_ ? rep_->sys_errno : 0; }

bool Error::Is(const Error& target) const {
  if (!target.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    // Identity is the Rep's address, not its text: two separate New("x") results do not match,
    // while copies sharing one Rep do.
    if (r == target.rep_.get()) return true;
  }
  return false;
}

bool IsNotExist(const Error& err) {
  // Wrap does not copy the errno value outwards, so the whole chain is searched.
  for (Error e = err; e; e = e.cause()) {
    if (e.sys_errno() == ENOENT) return true;
  }
  return false;
}

std::string ErrnoText(int code) {
  // strerror reads a constant table for known codes on glibc and macOS.
  std::string text = std::strerror(code);
  // Lowered because the text follows a colon, as in "open /x: no such file or directory".
  if (!text.empty()) text[0] = ascii::ToLower(text[0]);
  return text;
}

}  // namespace kestrilo
