#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tools/common/AdminClient.h"

namespace hvx::pushd {

// The admin client of hvx-pushd (docs/formats.md, "Push service", admin interface).
class AdminClient : public hvx::tools::AdminClient {
 public:
  using hvx::tools::AdminClient::AdminClient;
  // The client of the server whose state directory is `directory` (its ports and admin token);
  // none with a reason when the server has not written them.
  static std::optional<AdminClient> forStateDirectory(const std::filesystem::path& directory, std::string* error);
};

}  // namespace hvx::pushd
