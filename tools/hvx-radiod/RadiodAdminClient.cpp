/*
 * Builds an admin client from what a running server left in its state directory: the admin port
 * from the ports file, and the token. Both are needed, so either one missing gives none with
 * `error` set.
 */
#include "tools/hvx-radiod/RadiodAdminClient.h"

#include "tools/hvx-radiod/RadiodStateDirectory.h"

namespace hvx::radiod {

std::optional<RadiodAdminClient> RadiodAdminClient::forStateDirectory(const std::filesystem::path& directory,
                                                                      std::string* error) {
  std::optional<RadiodStateDirectory::Addresses> addresses = RadiodStateDirectory::readAddresses(directory);
  std::optional<std::string> token = RadiodStateDirectory::readAdminToken(directory);
  if (!addresses || !token) {
    *error = directory.string() + ": no running hvx-radiod has written its ports and admin token here";
    return std::nullopt;
  }
  return RadiodAdminClient(addresses->admin, *token);
}

}  // namespace hvx::radiod
