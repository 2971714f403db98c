#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hvx::radiod {

// What hvx-radiod's command line asks for (docs/man/hvx-radiod.1).
struct RadiodOptions {
  enum class Mode { serve, admin };
  Mode mode = Mode::serve;
  std::string state;
  uint16_t adminPort = 0;
  uint64_t seed = 1;
  std::vector<std::string> adminArguments;  // the admin command and its arguments
};

// A command line read: the options to run with, or the exit status of a line that was
// answered instead (--help, --version, or a refusal written to stderr).
struct RadiodCommandLine {
  std::optional<RadiodOptions> options;
  int status = 0;
};

// Reads `arguments` (without the program's name) with platform::ProgramOptions.
RadiodCommandLine parseRadiodCommandLine(const std::vector<std::string>& arguments);

}  // namespace hvx::radiod
