#include "ipc/client.h"

#include <cerrno>

#include "base/files.h"
#include "base/json.h"
#include "ipc/client_internal.h"
#include "ipc/contract.h"
#include "ipc/line_reader.h"
#include "ipc/session.h"
#include "ipc/socket.h"

namespace kestrilo::ipc {

const Error ErrInvalidSession = Error::New("invalid launcher session");

namespace {

// The connection's deadline is the context's, so its time-out is reported as
// the context's own error; an interrupted wait means the context was
// cancelled.
Error ContextError(const Context& ctx, const Error& err, const std::string& op) {
  if (Is(err, ErrTimeout)) return Error::WithPrefix(op, ErrDeadlineExceeded);
  if (Is(err, ErrInterrupted)) {
    Error why = ctx.Err();
    return Error::WithPrefix(op, why ? why : ErrCanceled);
  }
  return err;
}

// Sends `command` with `payload` to the session's endpoint and decodes the
// one answer line.
Result<response> exchange(const Context& ctx, const std::string& data, const std::string& expected_endpoint,
                          const std::string& command, json::Value payload = json::Value::Object()) {
  Result<SessionInfo> session = sessionFrom(data, expected_endpoint);
  if (!session) return Fail(session.error());

  Result<Conn> conn = dialLocal(ctx, session->Endpoint);
  if (!conn) return Fail(conn.error());
  // One deadline bounds the sending, the running launcher's work and the
  // reading of its answer.
  conn->SetReadDeadline(ctx.Deadline());
  conn->SetWriteDeadline(ctx.Deadline());

  request req{session->Token, command, std::move(payload)};
  std::string line = json::Encode(req);
  line += '\n';
  if (Error err = conn->WriteAll(line)) return Fail(ContextError(ctx, err, "write " + session->Endpoint));

  // The answer is one line; it ends at its line feed, at end of stream, or
  // when the allowance is used up, and then has to be one complete value.
  const LineRead answer = ReadLine(*conn, kMaxResponseBytes);
  if (answer.err && !Is(answer.err, ErrEndOfStream) && !Is(answer.err, ErrLineTooLong)) {
    return Fail(ContextError(ctx, answer.err, "read " + session->Endpoint));
  }
  if (answer.line.empty()) return Fail(Error::WithPrefix("read " + session->Endpoint, ErrEndOfStream));
  return json::Decode<response>(answer.line, kWireMaxDepth);
}

}  // namespace

Result<SessionInfo> sessionFrom(std::string_view data, const std::string& expected_endpoint) {
  Result<SessionInfo> session = json::Decode<SessionInfo>(data, kSessionMaxDepth);
  if (!session) return Fail(session.error());
  if (session->Endpoint.empty() || session->Token.empty() || session->Endpoint != expected_endpoint) {
    return Fail(ErrInvalidSession);
  }
  return session;
}

Result<response> Call(const Context& ctx, const std::string& session_path, const std::string& expected_endpoint,
                      const std::string& command) {
  Result<std::string> data = files::ReadFile(session_path);
  if (!data) return Fail(data.error());
  return exchange(ctx, *data, expected_endpoint, command);
}

Result<response> Call(const Context& ctx, const std::string& session_path, const std::string& expected_endpoint,
                      const std::string& command, json::Value payload) {
  Result<std::string> data = files::ReadFile(session_path);
  if (!data) return Fail(data.error());
  return exchange(ctx, *data, expected_endpoint, command, std::move(payload));
}

HandoffResult tryExistingCommand(const Context& ctx, const std::string& session_path,
                                 const std::string& expected_endpoint, const std::string& command) {
  Result<std::string> data = files::ReadFile(session_path);
  if (!data) {
    // No session file: no launcher has published one, the quiet case.
    if (IsNotExist(data.error())) return {};
    return {false, data.error()};
  }
  Result<response> resp = exchange(ctx, *data, expected_endpoint, command);
  if (!resp) return {false, resp.error()};
  if (resp->OK) return {true, {}};
  return {false, Error::New(resp->Error)};
}

bool IsStaleSession(const Error& err) {
  return Is(err, ErrUnreachable) && (err.sys_errno() == ECONNREFUSED || IsNotExist(err));
}

HandoffResult TryActivateExisting(const Context& ctx, const std::string& session_path,
                                  const std::string& expected_endpoint) {
  return tryExistingCommand(ctx, session_path, expected_endpoint, kCommandActivate);
}

HandoffResult TryRestartAndApplyExisting(const Context& ctx, const std::string& session_path,
                                         const std::string& expected_endpoint) {
  return tryExistingCommand(ctx, session_path, expected_endpoint, kCommandRestartAndApply);
}

}  // namespace kestrilo::ipc
