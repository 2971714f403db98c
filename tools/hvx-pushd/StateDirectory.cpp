#include "tools/hvx-pushd/StateDirectory.h"

#include <cstdlib>
#include <sstream>

namespace hvx::pushd {
namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::unique_ptr<StateDirectory> StateDirectory::open(const std::filesystem::path& directory, std::string* error) {
  std::optional<hvx::tools::ToolStateDirectory> opened = ToolStateDirectory::open(directory, "hvx-pushd", error);
  if (!opened) return nullptr;
  return std::unique_ptr<StateDirectory>(new StateDirectory(std::move(*opened)));
}

std::string StateDirectory::portsText(const Ports& ports) {
  return "push-port=" + std::to_string(ports.push) + "\nadmin-port=" + std::to_string(ports.admin) + "\n";
}

std::optional<StateDirectory::Ports> StateDirectory::readPorts(const std::filesystem::path& directory) {
  std::optional<std::string> text = readSmallFile(directory / kPorts);
  if (!text) return std::nullopt;
  Ports ports;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = trimmed(line.substr(equals + 1));
    char* end = nullptr;
    const unsigned long number = std::strtoul(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || number == 0 || number > 65535) continue;
    if (key == "push-port") ports.push = static_cast<uint16_t>(number);
    if (key == "admin-port") ports.admin = static_cast<uint16_t>(number);
  }
  if (ports.push == 0 || ports.admin == 0) return std::nullopt;
  return ports;
}

}  // namespace hvx::pushd
