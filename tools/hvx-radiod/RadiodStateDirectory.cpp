#include "tools/hvx-radiod/RadiodStateDirectory.h"

#include <cstdlib>
#include <sstream>

namespace hvx::radiod {

std::unique_ptr<RadiodStateDirectory> RadiodStateDirectory::open(const std::filesystem::path& directory,
                                                                 std::string* error) {
  std::optional<hvx::tools::ToolStateDirectory> opened = ToolStateDirectory::open(directory, "hvx-radiod", error);
  if (!opened) return nullptr;
  return std::unique_ptr<RadiodStateDirectory>(new RadiodStateDirectory(std::move(*opened)));
}

std::string RadiodStateDirectory::addressesText(const Addresses& addresses) {
  return "radio-socket=" + addresses.radioSocket + "\nadmin-port=" + std::to_string(addresses.admin) + "\n";
}

std::optional<RadiodStateDirectory::Addresses> RadiodStateDirectory::readAddresses(
    const std::filesystem::path& directory) {
  std::optional<std::string> text = readSmallFile(directory / kPorts);
  if (!text) return std::nullopt;
  Addresses addresses;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == "radio-socket") addresses.radioSocket = value;
    if (key == "admin-port") {
      char* end = nullptr;
      const unsigned long number = std::strtoul(value.c_str(), &end, 10);
      if (!value.empty() && *end == '\0' && number > 0 && number <= 65535) {
        addresses.admin = static_cast<uint16_t>(number);
      }
    }
  }
  if (addresses.radioSocket.empty() || addresses.admin == 0) return std::nullopt;
  return addresses;
}

}  // namespace hvx::radiod
