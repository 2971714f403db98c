#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/ToolOptions.h"
#include "tools/hvx-pushd/PushServer.h"

namespace hvx::pushd {

// What hvx-pushd's command line asks for (docs/man/hvx-pushd.1).
struct PushdOptions : hvx::tools::ToolOptions {
  uint16_t port = 0;
  uint16_t adminPort = 0;
  std::string relayState;  // hvx-relayd's state directory: the relay service is on (empty: off)
  std::string directoryState;  // hvx-directoryd's state directory: the invitation service is on (empty: off)
  PushServerSettings settings;
};

using PushdCommandLine = hvx::tools::ToolCommandLineRead<PushdOptions>;

// Reads `arguments` (without the program's name) with platform::ProgramOptions.
PushdCommandLine parsePushdCommandLine(const std::vector<std::string>& arguments);

}  // namespace hvx::pushd
