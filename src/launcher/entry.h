// The launcher's entry: the command line, the environment and the modes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace kestrilo::launcher {

enum class Mode { kNormal, kAuthStorage, kApplyStaged, kBootstrapMacOS };

// Only the number of arguments and an exact first argument decide; nothing is
// ever rejected, and anything unrecognised runs the normal mode.
Mode ChooseMode(const std::vector<std::string>& args);

// Reads one environment variable: its value, or "" when it is unset.
using EnvLookup = std::function<std::string(const char* name)>;
// The process's own environment.
EnvLookup ProcessEnvLookup();

// Runs the launcher with the arguments after the program name, reading its
// settings from `env`; returns the exit status, 0 or 1.
int Main(const std::vector<std::string>& args, const logging::Logger& logger, const EnvLookup& env);

}  // namespace kestrilo::launcher
