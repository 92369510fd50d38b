// The server's answer to one request line, apart from the connection it came
// on: for the server itself, its tests and the fuzz target of the wire format.
#pragma once

#include <string_view>

#include "base/context.h"
#include "ipc/contract.h"

namespace kestrilo::ipc {

// What the server answers to one request line, and whether the answer is to
// be followed by the delayed restart.
struct LineAnswer {
  response resp;
  // A successful "restart-and-apply": once the answer is written the
  // connection is closed and RestartAndApply is called after kRestartDelay.
  bool restart = false;
};

// Decodes `line` (one request, within the size limit; its line feed may be
// there or not), checks its token against `token` and applies the command
// table through `handler`, passing it `ctx`. A line that does not decode gets
// "malformed request", a wrong token "bad token", both without a status.
// Calls nothing but `handler`; keeps no state.
LineAnswer answerRequestLine(CommandHandler& handler, const Context& ctx, const std::string& token,
                             std::string_view line);

}  // namespace kestrilo::ipc
