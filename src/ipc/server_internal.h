// The server's answer to one request line, apart from the connection it came
// on: for the server itself, its tests and the fuzz target of the wire format.
#pragma once

#include <functional>
#include <string>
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
// A command that can wait long in the handler ("activate", "check-now",
// "apply-on-restart", "restart-and-apply") runs only when `admit`, asked once
// after the token check, says yes; otherwise it gets the status and
// "launcher is busy". Calls nothing but `handler` and `admit`; keeps no state.
LineAnswer answerRequestLine(CommandHandler& handler, const Context& ctx, const std::string& token,
                             std::string_view line, const std::function<bool()>& admit);

// The answer line of `resp`, line feed included, never longer than
// kMaxResponseBytes: an answer that would be longer has its texts (the
// status's and the error) cut short, each to 4096 bytes, then 512, then 64
// (base/quote.h's Shorten), and at the last its data left out, until it fits.
// Every text that reaches an answer is bounded where it comes in; this is the
// guard that keeps an answer readable if one is not.
std::string EncodeAnswer(response resp);

}  // namespace kestrilo::ipc
