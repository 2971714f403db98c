#include "tools/hvx-relayd/RelaydOptions.h"

#include <utility>

#include "tools/common/ToolCommandLine.h"
#include "tools/hvx-relayd/RelaydUsage.h"

namespace hvx::relayd {

RelaydCommandLine parseRelaydCommandLine(const std::vector<std::string>& arguments) {
  using hvx::tools::ToolCommandLine;
  RelaydOptions options;
  const ToolCommandLine line(arguments,
                             {{.name = "address", .takesValue = true},      {.name = "udp-port", .takesValue = true},
                              {.name = "tcp-port", .takesValue = true},     {.name = "tls-port", .takesValue = true},
                              {.name = "admin-port", .takesValue = true},   {.name = "realloc-port", .takesValue = true},
                              {.name = "nexnat-address", .takesValue = true}},
                             relaydUsage());
  if (std::optional<int> status = line.answered()) return {std::nullopt, *status};
  const std::pair<const char*, uint16_t*> ports[] = {{"udp-port", &options.udpPort},
                                                      {"tcp-port", &options.tcpPort},
                                                      {"tls-port", &options.tlsPort},
                                                      {"admin-port", &options.adminPort},
                                                      {"realloc-port", &options.reallocPort}};
  for (const auto& [name, port] : ports) {
    if (std::optional<int> status = line.readPort(name, port)) return {std::nullopt, *status};
  }
  if (std::optional<int> status =
          line.readNonEmpty("address", &options.address, "--address takes a numeric IPv4 or IPv6 address")) {
    return {std::nullopt, *status};
  }
  if (std::optional<int> status = line.readNonEmpty("nexnat-address", &options.nexnatAddress,
                                                    "--nexnat-address takes a numeric IPv4 address")) {
    return {std::nullopt, *status};
  }
  if (std::optional<int> status = line.readState(options)) return {std::nullopt, *status};
  if (std::optional<int> status = line.readAdminOperands(options)) return {std::nullopt, *status};
  return {options, 0};
}

}  // namespace hvx::relayd
