// The install layout: the five paths under one base directory, per operating
// system, with the base-directory override. Nothing here touches the disk.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrilo::platform {

struct AppPaths {
  std::string LauncherDir;
  std::string StateDir;
  std::string AppRoot;
  std::string VersionsDir;
  std::string CurrentPointerPath;

  friend bool operator==(const AppPaths&, const AppPaths&) = default;
};

// "user home is required" and "LOCALAPPDATA is required".
extern const Error ErrHomeRequired;
extern const Error ErrLocalAppDataRequired;

// The environment variable that replaces the per-system base directory.
inline constexpr const char* kBaseDirEnv = "KESTRILO_LAUNCHER_BASE_DIR";

AppPaths appPathsWithState(std::string_view base, std::string_view state_dir);
AppPaths appPaths(std::string_view base);
AppPaths AppPathsFromBase(std::string_view base);

// The stable copy of the launcher: LauncherDir's "kestrilo-launcher".
std::string StableLauncherPath(const AppPaths& paths);

// What DefaultAppPaths looks at, replaceable in tests.
struct LayoutEnvironment {
  std::function<std::string(const char* name)> getenv;
  // The running executable's own path, or an error when it cannot be found.
  std::function<Result<std::string>()> executable_path;

  static LayoutEnvironment Process();
};

// The default layout of the named system ("" for the one we run on). Fails
// only with ErrHomeRequired or ErrLocalAppDataRequired.
Result<AppPaths> DefaultAppPaths(std::string_view os);
Result<AppPaths> DefaultAppPaths(std::string_view os, const LayoutEnvironment& env);

// The override when KESTRILO_LAUNCHER_BASE_DIR is set, else the "darwin"
// layout whatever system this is.
Result<AppPaths> BootstrapAppPaths();
Result<AppPaths> BootstrapAppPaths(const LayoutEnvironment& env);

}  // namespace kestrilo::platform
