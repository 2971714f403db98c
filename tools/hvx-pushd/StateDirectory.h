#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tools/common/ToolStateDirectory.h"

namespace hvx::pushd {

// The files of hvx-pushd's state directory (docs/formats.md, "Push service"): the database,
// the admin token, the ports of the running server and the CA certificate.
class StateDirectory : public hvx::tools::ServerStateDirectory<StateDirectory> {
 public:
  static constexpr const char* kProgram = "hvx-pushd";
  static constexpr const char* kDatabase = "pushd.db";
  static constexpr const char* kCertificate = "push-ca.pem";

  // Reads the ports a running server wrote (for the admin sub-command).
  struct Ports {
    uint16_t push = 0;
    uint16_t admin = 0;
  };
  static std::optional<Ports> readPorts(const std::filesystem::path& directory);
  static std::string portsText(const Ports& ports);
  // The admin port in it, for the admin client.
  static std::optional<uint16_t> runningAdminPort(const std::filesystem::path& directory);

 private:
  using ServerStateDirectory::ServerStateDirectory;
};

}  // namespace hvx::pushd
