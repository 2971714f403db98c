/*
 * Builds a client from the admin port and token that a running server left in its state directory;
 * if either cannot be read, there is no client but a reason.
 */
#include "tools/hvx-pushd/AdminClient.h"

#include "tools/hvx-pushd/StateDirectory.h"

namespace hvx::pushd {

std::optional<AdminClient> AdminClient::forStateDirectory(const std::filesystem::path& directory, std::string* error) {
  std::optional<StateDirectory::Ports> ports = StateDirectory::readPorts(directory);
  std::optional<std::string> token = StateDirectory::readAdminToken(directory);
  if (!ports || !token) {
    *error = directory.string() + ": no running hvx-pushd has written its ports and admin token here";
    return std::nullopt;
  }
  return AdminClient(ports->admin, *token);
}

}  // namespace hvx::pushd
