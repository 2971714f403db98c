/*
 * Builds an admin client from the port and token a server left in its state directory, and needs
 * both. The two files alone do not prove that the server still runs.
 */
#include "tools/hvx-directoryd/DirectoryAdminClient.h"

#include "tools/hvx-directoryd/DirectoryState.h"

namespace hvx::directoryd {

std::optional<DirectoryAdminClient> DirectoryAdminClient::forStateDirectory(const std::filesystem::path& directory,
                                                                            std::string* error) {
  std::optional<uint16_t> port = DirectoryState::readPort(directory);
  std::optional<std::string> token = DirectoryState::readAdminToken(directory);
  if (!port || !token) {
    *error = directory.string() + ": no running hvx-directoryd has written its port and admin token here";
    return std::nullopt;
  }
  return DirectoryAdminClient(*port, *token);
}

}  // namespace hvx::directoryd
