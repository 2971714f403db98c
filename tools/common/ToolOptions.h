#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hvx::tools {

// What every loopback server's command line asks for besides its own options: serving, or the
// admin sub-command of the server whose --state directory it names.
struct ToolOptions {
  enum class Mode { serve, admin };
  Mode mode = Mode::serve;
  std::string state;
  std::vector<std::string> adminArguments;  // the admin command and its arguments
};

// A command line read: the options to run with, or the exit status of a line that was answered
// instead (--help, --version, or a refusal written to stderr).
template <typename Options>
struct ToolCommandLineRead {
  std::optional<Options> options;
  int status = 0;
};

}  // namespace hvx::tools
