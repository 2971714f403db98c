/*
 * Writes and reads the small key=value text through which a running server tells the admin client
 * its two ports.
 */
#include "tools/hvx-pushd/StateDirectory.h"

namespace hvx::pushd {
namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::string StateDirectory::portsText(const Ports& ports) {
  return "push-port=" + std::to_string(ports.push) + "\nadmin-port=" + std::to_string(ports.admin) + "\n";
}

std::optional<StateDirectory::Ports> StateDirectory::readPorts(const std::filesystem::path& directory) {
  std::optional<std::string> text = readSmallFile(directory / kPorts);
  if (!text) return std::nullopt;
  Ports ports;
  for (const auto& [key, value] : keyValueLines(*text)) {
    // Only trailing blanks and line ends are trimmed. A value that is no port number is skipped,
    // and a repeated key takes its last readable value.
    const std::optional<uint16_t> port = portNumber(trimmed(value));
    if (!port) continue;
    if (key == "push-port") ports.push = *port;
    if (key == "admin-port") ports.admin = *port;
  }
  // Zero means the key was not found, so a file with just admin-port=5001 gives none.
  if (ports.push == 0 || ports.admin == 0) return std::nullopt;
  return ports;
}

std::optional<uint16_t> StateDirectory::runningAdminPort(const std::filesystem::path& directory) {
  const std::optional<Ports> ports = readPorts(directory);
  return ports ? std::optional(ports->admin) : std::nullopt;
}

}  // namespace hvx::pushd
