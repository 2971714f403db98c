#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/ToolOptions.h"

namespace hvx::radiod {

// What hvx-radiod's command line asks for (docs/man/hvx-radiod.1).
struct RadiodOptions : hvx::tools::ToolOptions {
  uint16_t adminPort = 0;
  uint64_t seed = 1;
};

using RadiodCommandLine = hvx::tools::ToolCommandLineRead<RadiodOptions>;

// Reads `arguments` (without the program's name) with platform::ProgramOptions.
RadiodCommandLine parseRadiodCommandLine(const std::vector<std::string>& arguments);

}  // namespace hvx::radiod
