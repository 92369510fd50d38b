#include "ipc/session.h"

#include <unistd.h>

// macOS wants the system types before its getentropy declaration.
#include <sys/types.h>
#include <sys/random.h>

#include <cerrno>
#include <string_view>

#include "base/ascii.h"
#include "base/crash_point.h"
#include "base/file_names.h"
#include "base/files.h"
#include "base/path.h"
#include "base/sha256.h"

namespace kestrilo::ipc {

namespace {

// Windows compares paths without regard to letter case; folding ASCII is
// enough for the directories the layout makes.
std::string LowerASCII(std::string_view s) { return ascii::ToLower(s); }

}  // namespace

std::string EndpointForOS(std::string_view os, std::string_view launcher_dir) {
  if (os == "windows") {
    std::string key = LowerASCII(path::Clean(launcher_dir));
    const Sha256Digest digest = Sha256(key);
    return "\\\\.\\pipe\\KestriloLauncher-" + ascii::HexEncode(std::span<const unsigned char>(digest.data(), 8));
  }
  return path::Join({launcher_dir, kSocketName});
}

Result<std::string> GenerateToken() {
  unsigned char bytes[32];
  // Straight from the system's source: a generator of our own (OpenSSL's
  // DRBG) would stay in memory for the launcher's whole life, about half a
  // megabyte of tables and code, for these 32 bytes read once per start.
  if (getentropy(bytes, sizeof bytes) != 0) return Fail(Error::FromErrno("read random bytes", "", errno));
  return ascii::HexEncode(bytes);
}

Error WriteSessionFile(const std::string& path, const std::string& endpoint, const std::string& token,
                       const Time& created_at) {
  if (Error err = files::MakeDirs(path::Dir(path), 0700)) return err;
  // Only the launcher that holds the endpoint's lock writes the session file,
  // so every temporary of it belongs to a writer that is gone.
  (void)files::RemoveStaleTemporaries(path::Dir(path), {path::Base(path)});
  SessionInfo info{endpoint, token, created_at};
  std::string text = json::EncodeIndented(info);
  text += '\n';
  // A fresh file renamed into place: overwriting in place would keep an older,
  // wider mode and would hand the new token to anyone still holding the old
  // file open, and a reader could see it half-written. Not flushed: the file
  // describes this process, which a power loss ends as well, and a reader
  // that finds it empty or stale afterwards only fails to hand over and
  // starts as the running launcher. The flushes cost the start 2 to 13 ms
  // before the app's launch, the more the busier the disk.
  return files::WriteFileAtomic(path, text, {.mode = 0600, .sync = false});
}

Error RemoveSessionFile(const std::string& path, const std::string& endpoint, const std::string& token) {
  Result<std::string> data = files::ReadRegularFile(path);
  if (!data) return IsNotExist(data.error()) ? Error() : data.error();
  // Read and removed by the launcher that holds the endpoint's lock, which
  // no other launcher writes the file without: what it read is still there.
  Result<SessionInfo> info = json::Decode<SessionInfo>(*data, kSessionMaxDepth);
  if (!info || info->Endpoint != endpoint || info->Token != token) return {};
  if (unlink(path.c_str()) != 0) {
    return errno == ENOENT ? Error() : Error::FromErrno("remove", path, errno);
  }
  files::RecordStep("unlink", path);
  return {};
}

}  // namespace kestrilo::ipc
