/*
 * Finds a running server's admin port through its state directory and builds the client for it.
 */
#include "tools/hvx-relayd/RelaydAdminClient.h"

#include "tools/hvx-relayd/RelaydStateDirectory.h"

namespace hvx::relayd {

std::optional<RelaydAdminClient> RelaydAdminClient::forStateDirectory(const std::filesystem::path& directory,
                                                                      std::string* error) {
  std::optional<RelaydStateDirectory::Ports> ports = RelaydStateDirectory::readPorts(directory);
  // Ports that could not be read go on as no port, leaving the outcome to forRunningServer.
  return forRunningServer<RelaydAdminClient>(directory, ports ? std::optional(ports->admin) : std::nullopt,
                                             "hvx-relayd", "ports", error);
}

}  // namespace hvx::relayd
