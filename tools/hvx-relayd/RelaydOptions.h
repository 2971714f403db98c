#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hvx::relayd {

// What hvx-relayd's command line asks for (docs/man/hvx-relayd.1).
struct RelaydOptions {
  enum class Mode { serve, admin };
  Mode mode = Mode::serve;
  std::string state;
  std::string address = "127.0.0.1";
  uint16_t udpPort = 0;
  uint16_t tcpPort = 0;
  uint16_t tlsPort = 0;
  uint16_t adminPort = 0;
  uint16_t reallocPort = 0;
  std::string nexnatAddress;  // empty: no NAT-discovery responder (else IPv4, port 16384)
  std::vector<std::string> adminArguments;  // the admin command and its arguments
};

// A command line read: the options to run with, or the exit status of a line answered instead
// (--help, --version, or a refusal written to stderr).
struct RelaydCommandLine {
  std::optional<RelaydOptions> options;
  int status = 0;
};

RelaydCommandLine parseRelaydCommandLine(const std::vector<std::string>& arguments);

}  // namespace hvx::relayd
