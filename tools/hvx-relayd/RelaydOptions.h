#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/ToolOptions.h"

namespace hvx::relayd {

// What hvx-relayd's command line asks for (docs/man/hvx-relayd.1).
struct RelaydOptions : hvx::tools::ToolOptions {
  std::string address = "127.0.0.1";
  uint16_t udpPort = 0;
  uint16_t tcpPort = 0;
  uint16_t tlsPort = 0;
  uint16_t adminPort = 0;
  uint16_t reallocPort = 0;
  std::string nexnatAddress;  // empty: no NAT-discovery responder (else IPv4, port 16384)
};

using RelaydCommandLine = hvx::tools::ToolCommandLineRead<RelaydOptions>;

RelaydCommandLine parseRelaydCommandLine(const std::vector<std::string>& arguments);

}  // namespace hvx::relayd
