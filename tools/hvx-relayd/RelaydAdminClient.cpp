/*
 * Builds an admin client from the admin address and token found in a server's state directory.
 */
#include "tools/hvx-relayd/RelaydAdminClient.h"

#include "tools/hvx-relayd/RelaydStateDirectory.h"

namespace hvx::relayd {

std::optional<RelaydAdminClient> RelaydAdminClient::forStateDirectory(const std::filesystem::path& directory,
                                                                      std::string* error) {
  std::optional<RelaydStateDirectory::Ports> addresses = RelaydStateDirectory::readPorts(directory);
  std::optional<std::string> token = RelaydStateDirectory::readAdminToken(directory);
  // Both are needed, the address to connect and the token to be let in, so one missing file gives
  // the same error as two.
  if (!addresses || !token) {
    *error = directory.string() + ": no running hvx-relayd has written its ports and admin token here";
    return std::nullopt;
  }
  return RelaydAdminClient(addresses->admin, *token);
}

}  // namespace hvx::relayd
