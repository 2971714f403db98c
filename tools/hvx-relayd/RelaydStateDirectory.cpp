#include "tools/hvx-relayd/RelaydStateDirectory.h"

namespace hvx::relayd {

std::string RelaydStateDirectory::portsText(const Ports& ports) {
  return "address=" + ports.address + "\nudp-port=" + std::to_string(ports.udp) + "\ntcp-port=" +
         std::to_string(ports.tcp) + "\ntls-port=" + std::to_string(ports.tls) + "\nadmin-port=" +
         std::to_string(ports.admin) + "\nrealloc-port=" + std::to_string(ports.realloc) + "\n";
}

std::optional<RelaydStateDirectory::Ports> RelaydStateDirectory::readPorts(const std::filesystem::path& directory) {
  std::optional<std::string> text = readSmallFile(directory / kPorts);
  if (!text) return std::nullopt;
  Ports ports;
  for (const auto& [key, value] : keyValueLines(*text)) {
    if (key == "address") {
      ports.address = value;
      continue;
    }
    const std::optional<uint16_t> number = portNumber(value);
    // A bad number leaves its field at 0, which the check after the loop treats as missing.
    if (!number) continue;
    const uint16_t port = *number;
    if (key == "udp-port") ports.udp = port;
    if (key == "tcp-port") ports.tcp = port;
    if (key == "tls-port") ports.tls = port;
    if (key == "admin-port") ports.admin = port;
    if (key == "realloc-port") ports.realloc = port;
  }
  // Of the ports, realloc alone may be 0.
  if (ports.address.empty() || !ports.udp || !ports.tcp || !ports.tls || !ports.admin) return std::nullopt;
  return ports;
}

std::optional<uint16_t> RelaydStateDirectory::runningAdminPort(const std::filesystem::path& directory) {
  const std::optional<Ports> ports = readPorts(directory);
  return ports ? std::optional(ports->admin) : std::nullopt;
}

}  // namespace hvx::relayd
