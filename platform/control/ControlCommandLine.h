#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/cli/ProgramOptions.h"
#include "platform/control/ControlRequest.h"
#include "platform/paths/RootDirectory.h"

namespace platform {

// What hvxctl makes of its command line: "[--root DIR] <command> [argument ...]" becomes the
// request {"command": command, "arguments": [argument, ...]} for the control socket of the
// root (resolved as every program resolves it). Options are read as ProgramOptions reads them;
// "--root" may also follow the command.
struct ControlCommandLine {
  ProgramOptions::Action action = ProgramOptions::Action::run;  // help, version: asked for
  std::filesystem::path root;
  std::optional<ControlRequest> request;  // set when action is run
  std::string error;                      // why, when action is refuse

  static ControlCommandLine parse(const std::vector<std::string>& arguments,
                                  const RootDirectory::EnvironmentLookup& environment);
};

}  // namespace platform
