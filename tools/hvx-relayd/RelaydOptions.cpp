#include "tools/hvx-relayd/RelaydOptions.h"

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
  auto refuse = [&line](const std::string& error) { return RelaydCommandLine{std::nullopt, line.refuse(error)}; };
  struct PortOption {
    const char* name;
    uint16_t* port;
  };
  for (const PortOption& option : {PortOption{"udp-port", &options.udpPort}, PortOption{"tcp-port", &options.tcpPort},
                                   PortOption{"tls-port", &options.tlsPort},
                                   PortOption{"admin-port", &options.adminPort},
                                   PortOption{"realloc-port", &options.reallocPort}}) {
    if (std::optional<std::string> text = line.value(option.name)) {
      std::optional<uint64_t> port = ToolCommandLine::unsignedDecimal(*text, 65535);
      if (!port) return refuse(std::string("--") + option.name + " takes a number from 0 to 65535");
      *option.port = static_cast<uint16_t>(*port);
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
  if (std::optional<int> status = line.readState(options)) return {std::nullopt, *status};
  if (std::optional<int> status = line.readAdminOperands(options)) return {std::nullopt, *status};
  return {options, 0};
}

}  // namespace hvx::relayd
