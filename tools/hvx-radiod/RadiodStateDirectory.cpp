#include "tools/hvx-radiod/RadiodStateDirectory.h"

namespace hvx::radiod {

std::unique_ptr<RadiodStateDirectory> RadiodStateDirectory::open(const std::filesystem::path& directory, std::string* error) {
  return openForServer<RadiodStateDirectory>(directory, "hvx-radiod", kPorts, error);
}

std::string RadiodStateDirectory::addressesText(const Addresses& addresses) {
  return "radio-socket=" + addresses.radioSocket + "\nadmin-port=" + std::to_string(addresses.admin) + "\n";
}

std::optional<RadiodStateDirectory::Addresses> RadiodStateDirectory::readAddresses(
    const std::filesystem::path& directory) {
  std::optional<std::string> text = readSmallFile(directory / kPorts);
  if (!text) return std::nullopt;
  Addresses addresses;
  for (const auto& [key, value] : keyValueLines(*text)) {
    if (key == "radio-socket") addresses.radioSocket = value;
    if (key == "admin-port") {
      if (std::optional<uint16_t> port = portNumber(value)) addresses.admin = *port;
    }
  }
  if (addresses.radioSocket.empty() || addresses.admin == 0) return std::nullopt;
  return addresses;
}

}  // namespace hvx::radiod
