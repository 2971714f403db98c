#include "tools/common/ToolCommandLine.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace hvx::tools {

ToolCommandLine::ToolCommandLine(const std::vector<std::string>& arguments,
                                 std::vector<platform::ProgramOptions::Option> options,
                                 const platform::ProgramUsage& usage)
    : usage_(usage) {
  options.insert(options.begin(), {.name = "state", .takesValue = true});
  line_ = platform::ProgramOptions::parse(arguments, options, /*takesOperands=*/true);
}

std::optional<int> ToolCommandLine::readState(ToolOptions& options) const {
  options.state = line_.value("state").value_or("");
  if (options.state.empty()) return refuse("--state DIR is required");
  return std::nullopt;
}

std::optional<int> ToolCommandLine::readAdminOperands(ToolOptions& options) const {
  if (line_.operands.empty()) return std::nullopt;
  if (line_.operands[0] != "admin") return refuse("unexpected argument " + line_.operands[0]);
  if (line_.operands.size() < 2) return refuse("admin needs a command");
  options.mode = ToolOptions::Mode::admin;
  options.adminArguments.assign(line_.operands.begin() + 1, line_.operands.end());
  return std::nullopt;
}

std::optional<int> ToolCommandLine::readPort(const char* name, uint16_t* into) const {
  const std::optional<std::string> text = line_.value(name);
  if (!text) return std::nullopt;
  const std::optional<uint64_t> port = unsignedDecimal(*text, 65535);
  if (!port) return refuse(std::string("--") + name + " takes a number from 0 to 65535");
  *into = static_cast<uint16_t>(*port);
  return std::nullopt;
}

std::optional<int> ToolCommandLine::readNonEmpty(const char* name, std::string* into, const std::string& refusal) const {
  const std::optional<std::string> text = line_.value(name);
  if (!text) return std::nullopt;
  if (text->empty()) return refuse(refusal);
  *into = *text;
  return std::nullopt;
}

std::optional<uint64_t> ToolCommandLine::unsignedDecimal(const std::string& text, uint64_t high) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value > high) return std::nullopt;
  return value;
}

}  // namespace hvx::tools
