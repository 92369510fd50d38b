// The supervisor's configuration record, filled by the entry from the layout
// paths and the environment. Zero durations select the defaults.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/sync.h"

namespace kestrilo::update {
class Service;
}

namespace kestrilo::supervisor {

class ProcessLauncher;

inline constexpr Duration kReadyTimeoutDefault = std::chrono::seconds(20);
inline constexpr Duration kGoodGraceDefault = std::chrono::seconds(2);
inline constexpr Duration kRestartSettleDefault = std::chrono::seconds(2);
inline constexpr Duration kActivationExitGraceDefault = std::chrono::seconds(20);
inline constexpr Duration kProbationTimeDefault = std::chrono::minutes(10);

struct Config {
  std::string ManifestURL;
  std::string AppPath;
  std::string AppRoot;
  std::string UpdateRoot;
  std::string CurrentPointerPath;
  // Where the install keeps its rollout bucket and release record; empty:
  // nothing is kept.
  std::string StateDir;
  std::string LauncherPath;
  // The channel of the environment (KESTRILO_UPDATE_CHANNEL), else the
  // default; the pointer's channel, which the app chooses (SetChannel),
  // replaces it unless ChannelFromEnvironment.
  std::string Channel;
  // Channel was set in the environment: it wins, and SetChannel is refused.
  bool ChannelFromEnvironment = false;
  std::string OS;
  std::string Platform;
  std::string LauncherToken;
  std::string IPCEndpoint;
  Duration ReadyTimeout{0};
  Duration GoodGrace{0};
  Duration RestartSettle{0};
  Duration ActivationExitGrace{0};
  // How long a version switched in by an update must run after its first
  // ready report (in total across its starts) before it has passed.
  Duration ProbationTime{0};
  bool ExitWithApp = false;
  std::vector<std::string> AllowedUpdateOrigins;
  // The update service's TrustedKeys: release signatures are required when set.
  std::vector<std::string> TrustedReleaseKeys;
  std::shared_ptr<supervisor::ProcessLauncher> ProcessLauncher;
  std::shared_ptr<update::Service> UpdateService;
};

}  // namespace kestrilo::supervisor
