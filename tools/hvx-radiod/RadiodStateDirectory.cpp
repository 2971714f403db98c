/*
 * Writes and reads the text that tells other processes where the running server listens, one
 * key=value pair per line.
 */
#include "tools/hvx-radiod/RadiodStateDirectory.h"

namespace hvx::radiod {

std::string RadiodStateDirectory::addressesText(const Addresses& addresses) {
  return "radio-socket=" + addresses.radioSocket + "\nadmin-port=" + std::to_string(addresses.admin) + "\n";
}

std::optional<RadiodStateDirectory::Addresses> RadiodStateDirectory::readAddresses(
    const std::filesystem::path& directory) {
  std::optional<std::string> text = readSmallFile(directory / kPorts);
  if (!text) return std::nullopt;
  Addresses addresses;
  // Unknown keys are skipped. A port that does not parse leaves `admin` at 0.
  for (const auto& [key, value] : keyValueLines(*text)) {
    if (key == "radio-socket") addresses.radioSocket = value;
    if (key == "admin-port") {
      if (std::optional<uint16_t> port = portNumber(value)) addresses.admin = *port;
    }
  }
  // Both addresses are required: a text with only `admin-port=4100` yields none, just as an absent
  // file does.
  if (addresses.radioSocket.empty() || addresses.admin == 0) return std::nullopt;
  return addresses;
}

std::optional<uint16_t> RadiodStateDirectory::runningAdminPort(const std::filesystem::path& directory) {
  const std::optional<Addresses> addresses = readAddresses(directory);
  return addresses ? std::optional(addresses->admin) : std::nullopt;
}

}  // namespace hvx::radiod
