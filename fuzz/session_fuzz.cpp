// The session file, through which a starting launcher finds a running one:
// its decoding and the checks of endpoint and token, and that what a launcher
// writes reads back as written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz/fuzz_check.h"
#include "ipc/client.h"
#include "ipc/client_internal.h"
#include "ipc/session.h"

using kestrilo::Result;
using kestrilo::ipc::SessionInfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kestrilo::ipc::sessionFrom(text, "/run/kestrilo/launcher.sock");

  Result<SessionInfo> raw = kestrilo::json::Decode<SessionInfo>(text, kestrilo::ipc::kSessionMaxDepth);
  if (!raw) return 0;
  // Against its own endpoint the file is refused only for a missing part.
  Result<SessionInfo> session = kestrilo::ipc::sessionFrom(text, raw->Endpoint);
  bool complete = !raw->Endpoint.empty() && !raw->Token.empty();
  FUZZ_CHECK(session.has_value() == complete, "session accepted or refused for the wrong reason");
  if (!session) {
    FUZZ_CHECK(kestrilo::Is(session.error(), kestrilo::ipc::ErrInvalidSession), "incomplete session: wrong error");
    return 0;
  }

  // The file as WriteSessionFile writes it.
  std::string written = kestrilo::json::EncodeIndented(*session) + "\n";
  Result<SessionInfo> again = kestrilo::ipc::sessionFrom(written, session->Endpoint);
  FUZZ_CHECK(again.has_value(), "written session does not read back");
  FUZZ_CHECK(again->Endpoint == session->Endpoint && again->Token == session->Token &&
                 again->CreatedAt.Equal(session->CreatedAt),
             "session changes when written and read back");
  return 0;
}
