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
class StateDirectory : public hvx::tools::ToolStateDirectory {
 public:
  static constexpr const char* kDatabase = "pushd.db";
  static constexpr const char* kPorts = "ports";
  static constexpr const char* kCertificate = "push-ca.pem";

  // Makes the directory when missing, takes its lock and removes the ports of an earlier
  // server. Null with `error` set when it cannot be made or another server holds it.
  static std::unique_ptr<StateDirectory> open(const std::filesystem::path& directory, std::string* error);

  // Reads the ports a running server wrote (for the admin sub-command).
  struct Ports {
    uint16_t push = 0;
    uint16_t admin = 0;
  };
  static std::optional<Ports> readPorts(const std::filesystem::path& directory);
  static std::string portsText(const Ports& ports);

 private:
  friend class hvx::tools::ToolStateDirectory;
  explicit StateDirectory(hvx::tools::ToolStateDirectory directory)
      : hvx::tools::ToolStateDirectory(std::move(directory)) {}
};

}  // namespace hvx::pushd
