#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/control/ControlRequest.h"
#include "platform/paths/RootDirectory.h"

namespace platform {

// What hvxctl makes of its command line: "[--root DIR] <command> [argument ...]" becomes the
// request {"command": command, "arguments": [argument, ...]} for the control socket of the
// root (resolved as every program resolves it).
struct ControlCommandLine {
  std::filesystem::path root;
  std::optional<ControlRequest> request;  // absent when `error` is set
  std::string error;                      // a usage error

  static ControlCommandLine parse(const std::vector<std::string>& arguments,
                                  const RootDirectory::EnvironmentLookup& environment);
};

}  // namespace platform
