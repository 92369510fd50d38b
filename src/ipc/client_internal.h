// The client's reading of the session file, apart from the file and the
// connection: for the client itself, its tests and the fuzz target.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "ipc/session.h"

namespace kestrilo::ipc {

// The session file's content `data`, when it decodes (at most
// kSessionMaxDepth deep) and names a token and the endpoint
// `expected_endpoint`; else the decoding error or ErrInvalidSession.
Result<SessionInfo> sessionFrom(std::string_view data, const std::string& expected_endpoint);

}  // namespace kestrilo::ipc
