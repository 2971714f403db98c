#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/hvx-pushd/PushServer.h"

namespace hvx::pushd {

// What hvx-pushd's command line asks for (docs/man/hvx-pushd.1).
struct PushdOptions {
  enum class Mode { serve, admin };
  Mode mode = Mode::serve;
  std::string state;
  uint16_t port = 0;
  uint16_t adminPort = 0;
  std::string relayState;  // hvx-relayd's state directory: the relay service is on (empty: off)
  std::string directoryState;  // hvx-directoryd's state directory: the invitation service is on (empty: off)
  PushServerSettings settings;
  std::vector<std::string> adminArguments;  // the admin command and its arguments
};

// A command line read: the options to run with, or the exit status of a line that was
// answered instead (--help, --version, or a refusal written to stderr).
struct PushdCommandLine {
  std::optional<PushdOptions> options;
  int status = 0;
};

// Reads `arguments` (without the program's name) with platform::ProgramOptions.
PushdCommandLine parsePushdCommandLine(const std::vector<std::string>& arguments);

}  // namespace hvx::pushd
