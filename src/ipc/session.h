// The endpoint a launcher listens on, the token that guards it, and the
// session file through which a second launcher finds both.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace kestrilo::ipc {

// The name of the socket inside the launcher directory.
inline constexpr const char* kSocketName = "launcher.sock";

// How deeply the session file may nest when it is read: its record is flat,
// and the rest is room for members a later launcher may add.
inline constexpr size_t kSessionMaxDepth = 16;

// The content of the session file.
struct SessionInfo {
  std::string Endpoint;
  std::string Token;
  Time CreatedAt;

  static auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("endpoint", &SessionInfo::Endpoint), Field("token", &SessionInfo::Token),
                           Field("createdAt", &SessionInfo::CreatedAt));
  }
};

// Where a launcher whose launcher directory is `launcher_dir` listens. For
// "windows" a named-pipe name derived from the lower-cased, cleaned directory
// ("\\.\pipe\KestriloLauncher-" and 16 hexadecimal digits); for every other
// name, "" included, the socket "launcher.sock" inside the directory.
std::string EndpointForOS(std::string_view os, std::string_view launcher_dir);

// 32 bytes from the cryptographic random source as 64 lower-case hexadecimal
// digits, or the random source's error.
Result<std::string> GenerateToken();

// Writes the session file at `path`: its directory is created with mode 0700
// when missing, and the file is replaced as a whole by a new file of mode
// 0600, whatever the mode of a file it replaces, so the token is never readable
// by others nor ever seen half-written. It is not flushed to stable storage:
// after a power loss it may be missing, stale or empty, which readers take
// as no running launcher or a failed hand-off. Temporaries of the file left by
// writers that were killed are removed first, so it must be called only by
// the launcher that holds the endpoint (after its server has started).
// Returns the first failure unchanged.
Error WriteSessionFile(const std::string& path, const std::string& endpoint, const std::string& token,
                       const Time& created_at);

// Removes the session file at `path` when it still names `endpoint` and
// `token`, as the launcher that holds the endpoint wrote it, for that
// launcher on its way out. A file that names another launcher, or that does
// not decode, is left alone, and so is a missing one: none of these is an
// error. Otherwise the read or removal error.
Error RemoveSessionFile(const std::string& path, const std::string& endpoint, const std::string& token);

}  // namespace kestrilo::ipc
