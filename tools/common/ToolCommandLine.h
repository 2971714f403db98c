#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/cli/ProgramOptions.h"
#include "platform/cli/ProgramUsage.h"
#include "tools/common/ToolOptions.h"

namespace hvx::tools {

// What every loopback server's command line has besides its own options: --help and --version,
// --state DIR (required), and the operands "admin COMMAND [ARGUMENTS...]" of the admin
// sub-command. Each read that refuses writes the refusal to stderr and gives its exit status, so
// that a server reads its own options in its own order between these.
class ToolCommandLine {
 public:
  // Reads `arguments` (without the program's name) against --state and the server's `options`.
  ToolCommandLine(const std::vector<std::string>& arguments, std::vector<platform::ProgramOptions::Option> options,
                  const platform::ProgramUsage& usage);

  // The exit status of a line answered instead of run (--help, --version, or a line that does not parse).
  std::optional<int> answered() const { return platform::answerStandardOptions(line_, usage_); }
  int refuse(const std::string& error) const { return platform::refuseCommandLine(usage_, error); }
  std::optional<std::string> value(const std::string& name) const { return line_.value(name); }

  // --state DIR into `options`; the refusal's status when it is missing or empty.
  std::optional<int> readState(ToolOptions& options) const;
  // "admin COMMAND [ARGUMENTS...]" into `options` (the admin mode and its arguments; serving
  // without operands); the refusal's status for any other operands.
  std::optional<int> readAdminOperands(ToolOptions& options) const;

  // --`name`, when given, into `*into`: a port number from 0 to 65535; the refusal's status for
  // anything else.
  std::optional<int> readPort(const char* name, uint16_t* into) const;
  // --`name`, when given, into `*into`; the refusal's status, with `refusal`, when it is empty.
  std::optional<int> readNonEmpty(const char* name, std::string* into, const std::string& refusal) const;

  // A number written in plain decimal (no sign) of at most `high`; none for anything else.
  static std::optional<uint64_t> unsignedDecimal(const std::string& text, uint64_t high);

 private:
  const platform::ProgramUsage& usage_;
  platform::ProgramOptions line_;
};

}  // namespace hvx::tools
