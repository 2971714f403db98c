#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tools/common/AdminClient.h"

namespace hvx::directoryd {

// The admin client of hvx-directoryd (docs/formats.md, "Directory server", admin interface).
class DirectoryAdminClient : public hvx::tools::AdminClient {
 public:
  using hvx::tools::AdminClient::AdminClient;
  // The client of the server whose state directory is `directory`; none with a reason.
  static std::optional<DirectoryAdminClient> forStateDirectory(const std::filesystem::path& directory,
                                                               std::string* error);
};

}  // namespace hvx::directoryd
