#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/ToolOptions.h"

namespace hvx::directoryd {

// What hvx-directoryd's command line asks for (docs/man/hvx-directoryd.1).
struct DirectoryOptions : hvx::tools::ToolOptions {
  uint16_t port = 0;
  std::optional<std::string> pushCA;
  std::optional<std::string> mailDrop;    // the mail store the vetting mail goes to
  std::optional<std::string> pushServer;  // the state directory of the hvx-pushd that sends the pushes
};

using DirectoryCommandLine = hvx::tools::ToolCommandLineRead<DirectoryOptions>;

DirectoryCommandLine parseDirectoryCommandLine(const std::vector<std::string>& arguments);

}  // namespace hvx::directoryd
