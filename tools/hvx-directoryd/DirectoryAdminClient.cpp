#include "tools/hvx-directoryd/DirectoryAdminClient.h"

#include "tools/hvx-directoryd/DirectoryState.h"

namespace hvx::directoryd {

std::optional<DirectoryAdminClient> DirectoryAdminClient::forStateDirectory(const std::filesystem::path& directory,
                                                                            std::string* error) {
  return forRunningServer<DirectoryAdminClient>(directory, DirectoryState::readPort(directory), "hvx-directoryd",
                                                "port", error);
}

}  // namespace hvx::directoryd
