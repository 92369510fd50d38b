// The client side of the single-instance handoff: a starting launcher finds a
// running one through the session file and hands it one command.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "ipc/contract.h"
#include "ipc/socket.h"

namespace kestrilo::ipc {

// "invalid launcher session": the session file names no endpoint, no token,
// or an endpoint other than the caller's own.
extern const Error ErrInvalidSession;

// The outcome of a handoff: handled is true only when the running launcher
// answered "ok" true, and then err is empty.
struct HandoffResult {
  bool handled = false;
  Error err;
};

// Reads the session file at `session_path` and sends `command` with the
// payload {} to the endpoint it names. Outcomes:
//   no session file                      -> not handled, no error
//   the file cannot be read              -> the read error
//   the content does not decode          -> the decoding error
//   empty endpoint or token, or an
//   endpoint other than `expected`       -> ErrInvalidSession, no connection
//   connecting fails or ctx ends first   -> the connection error; when
//                                           nobody took the connection,
//                                           Is(err, ErrUnreachable) holds
//   the request cannot be written        -> the write error
//   no complete answer within 65536 bytes -> the reading or decoding error
//   the answer has "ok" false            -> an error with the answer's "error"
//                                           text (empty when absent)
//   the answer has "ok" true             -> handled
// One deadline, ctx's, bounds connecting, sending and reading the answer; the
// connection also ends when ctx is cancelled. Never retries.
HandoffResult tryExistingCommand(const Context& ctx, const std::string& session_path,
                                 const std::string& expected_endpoint, const std::string& command);

// The exchange under tryExistingCommand, for callers that want the answer
// itself: the same steps and errors, except that a missing session file is
// its read error (IsNotExist holds for it) and an answer with "ok" false is
// returned as it came, status and error text included. `payload` goes with
// the command ("set-channel" needs one).
Result<response> Call(const Context& ctx, const std::string& session_path, const std::string& expected_endpoint,
                      const std::string& command);
// The same with `payload` in place of {}.
Result<response> Call(const Context& ctx, const std::string& session_path, const std::string& expected_endpoint,
                      const std::string& command, json::Value payload);

// True when the error of a hand-off (or of Call) shows that the launcher
// which wrote the session file has ended: the socket it names is missing, or
// nobody listens on it and the dial was refused. Not for a dial that timed
// out, nor for any other failure: something may still listen there.
bool IsStaleSession(const Error& err);

// tryExistingCommand with "activate".
HandoffResult TryActivateExisting(const Context& ctx, const std::string& session_path,
                                  const std::string& expected_endpoint);

// tryExistingCommand with "restart-and-apply".
HandoffResult TryRestartAndApplyExisting(const Context& ctx, const std::string& session_path,
                                         const std::string& expected_endpoint);

}  // namespace kestrilo::ipc
