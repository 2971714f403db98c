#include "tools/hvx-pushd/AdminClient.h"

#include "tools/hvx-pushd/StateDirectory.h"

namespace hvx::pushd {

std::optional<AdminClient> AdminClient::forStateDirectory(const std::filesystem::path& directory, std::string* error) {
  std::optional<StateDirectory::Ports> ports = StateDirectory::readPorts(directory);
  return forRunningServer<AdminClient>(directory, ports ? std::optional(ports->admin) : std::nullopt, "hvx-pushd",
                                       "ports", error);
}

}  // namespace hvx::pushd
