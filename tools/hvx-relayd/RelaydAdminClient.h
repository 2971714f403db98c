#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tools/common/AdminClient.h"

namespace hvx::relayd {

// The admin client of hvx-relayd (docs/formats.md, "Radio simulator", admin interface).
class RelaydAdminClient : public hvx::tools::AdminClient {
 public:
  using hvx::tools::AdminClient::AdminClient;
  // The client of the server whose state directory is `directory` (its ports file and admin
  // token); none with a reason when no server has written them.
  static std::optional<RelaydAdminClient> forStateDirectory(const std::filesystem::path& directory,
                                                            std::string* error);
};

}  // namespace hvx::relayd
