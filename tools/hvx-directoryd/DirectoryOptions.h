#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hvx::directoryd {

// What hvx-directoryd's command line asks for (docs/man/hvx-directoryd.1).
struct DirectoryOptions {
  enum class Mode { serve, admin };
  Mode mode = Mode::serve;
  std::string state;
  uint16_t port = 0;
  std::optional<std::string> pushCA;
  std::optional<std::string> mailDrop;    // the mail store the vetting mail goes to
  std::optional<std::string> pushServer;  // the state directory of the hvx-pushd that sends the pushes
  std::vector<std::string> adminArguments;  // the admin command and its arguments
};

// The options to run with, or the exit status of a line answered instead (--help, --version,
// or a refusal written to stderr).
struct DirectoryCommandLine {
  std::optional<DirectoryOptions> options;
  int status = 0;
};

DirectoryCommandLine parseDirectoryCommandLine(const std::vector<std::string>& arguments);

}  // namespace hvx::directoryd
