#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tools/common/ToolStateDirectory.h"

namespace hvx::relayd {

// The files of hvx-relayd's state directory (docs/formats.md, "Relay server"): the admin token
// and the ports of the running server.
class RelaydStateDirectory : public hvx::tools::ToolStateDirectory {
 public:
  static constexpr const char* kPorts = "ports";

  // Makes the directory when missing, takes its lock and removes the ports of an earlier
  // server. Null with `error` set when it cannot be made or another server holds it.
  static std::unique_ptr<RelaydStateDirectory> open(const std::filesystem::path& directory, std::string* error);

  struct Ports {
    std::string address;
    uint16_t udp = 0;
    uint16_t tcp = 0;
    uint16_t tls = 0;
    uint16_t admin = 0;
    uint16_t realloc = 0;  // absent in the file: 0
  };
  // What a running server wrote to `ports`; none when it is missing or incomplete.
  static std::optional<Ports> readPorts(const std::filesystem::path& directory);
  static std::string portsText(const Ports& ports);

 private:
  friend class hvx::tools::ToolStateDirectory;
  explicit RelaydStateDirectory(hvx::tools::ToolStateDirectory directory)
      : hvx::tools::ToolStateDirectory(std::move(directory)) {}
};

}  // namespace hvx::relayd
