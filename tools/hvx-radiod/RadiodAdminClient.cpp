/*
 * Builds an admin client for the server whose addresses are recorded in a state directory.
 */
#include "tools/hvx-radiod/RadiodAdminClient.h"

#include "tools/hvx-radiod/RadiodStateDirectory.h"

namespace hvx::radiod {

std::optional<RadiodAdminClient> RadiodAdminClient::forStateDirectory(const std::filesystem::path& directory,
                                                                      std::string* error) {
  // Ports that are unreadable or incomplete are passed on as an empty port, not answered here.
  std::optional<RadiodStateDirectory::Addresses> addresses = RadiodStateDirectory::readAddresses(directory);
  return forRunningServer<RadiodAdminClient>(directory, addresses ? std::optional(addresses->admin) : std::nullopt,
                                             "hvx-radiod", "ports", error);
}

}  // namespace hvx::radiod
