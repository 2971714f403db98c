/*
 * Parses and checks the command line into either filled options or an exit status. Standard
 * options are answered first, then the ports, addresses, state directory and operands are checked
 * in that order, and the first error ends the parse.
 */
#include "tools/hvx-relayd/RelaydOptions.h"

#include <cerrno>
#include <cstdlib>

#include "platform/cli/ProgramOptions.h"
#include "platform/cli/ProgramUsage.h"
#include "tools/hvx-relayd/RelaydUsage.h"

namespace hvx::relayd {
namespace {

std::optional<uint16_t> relaydPortNumber(const std::string& text) {
  // strtoul accepts a sign and wraps negative numbers round, so a very large negative one could
  // come out as a valid port; signs are refused up front.
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  // "80x" fails on the leftover x and 65536 on the range; 0 is allowed and means any free port for
  // the relay sockets.
  if (errno != 0 || *end != '\0' || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

RelaydCommandLine parseRelaydCommandLine(const std::vector<std::string>& arguments) {
  RelaydOptions options;
  const std::vector<platform::ProgramOptions::Option> known{
      {.name = "state", .takesValue = true},    {.name = "address", .takesValue = true},
      {.name = "udp-port", .takesValue = true}, {.name = "tcp-port", .takesValue = true},
      {.name = "tls-port", .takesValue = true}, {.name = "admin-port", .takesValue = true},
      {.name = "realloc-port", .takesValue = true},
      {.name = "nexnat-address", .takesValue = true}};
  const platform::ProgramUsage& usage = relaydUsage();
  const platform::ProgramOptions line = platform::ProgramOptions::parse(arguments, known, /*takesOperands=*/true);
  // Comes before the check for --state, so these options work without it.
  if (std::optional<int> status = platform::answerStandardOptions(line, usage)) return {std::nullopt, *status};
  auto refuse = [&usage](const std::string& error) {
    return RelaydCommandLine{std::nullopt, platform::refuseCommandLine(usage, error)};
  };
  struct PortOption {
    const char* name;
    uint16_t* port;
  };
  for (const PortOption& option : {PortOption{"udp-port", &options.udpPort}, PortOption{"tcp-port", &options.tcpPort},
                                   PortOption{"tls-port", &options.tlsPort},
                                   PortOption{"admin-port", &options.adminPort},
                                   PortOption{"realloc-port", &options.reallocPort}}) {
    // A port not given keeps the default already in `options`.
    if (std::optional<std::string> text = line.value(option.name)) {
      std::optional<uint16_t> port = relaydPortNumber(*text);
      if (!port) return refuse(std::string("--") + option.name + " takes a number from 0 to 65535");
      *option.port = *port;
    }
  }
  if (std::optional<std::string> address = line.value("address")) {
    if (address->empty()) return refuse("--address takes a numeric IPv4 or IPv6 address");
    options.address = *address;
  }
  if (std::optional<std::string> address = line.value("nexnat-address")) {
    if (address->empty()) return refuse("--nexnat-address takes a numeric IPv4 address");
    options.nexnatAddress = *address;
  }
  options.state = line.value("state").value_or("");
  if (options.state.empty()) return refuse("--state DIR is required");
  if (!line.operands.empty()) {
    if (line.operands[0] != "admin") return refuse("unexpected argument " + line.operands[0]);
    // Guarantees a non-empty adminArguments, on which runRelaydAdminCommand relies when it reads
    // the first word.
    if (line.operands.size() < 2) return refuse("admin needs a command");
    options.mode = RelaydOptions::Mode::admin;
    // Drops the word `admin` itself: `admin fault S --drop 2` leaves fault, S, --drop and 2,
    // provided the option parser hands them over as operands.
    options.adminArguments.assign(line.operands.begin() + 1, line.operands.end());
  }
  return {options, 0};
}

}  // namespace hvx::relayd
