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
class RelaydStateDirectory : public hvx::tools::ServerStateDirectory<RelaydStateDirectory> {
 public:
  static constexpr const char* kProgram = "hvx-relayd";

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
  // The admin port in it, for the admin client.
  static std::optional<uint16_t> runningAdminPort(const std::filesystem::path& directory);

 private:
  using ServerStateDirectory::ServerStateDirectory;
};

}  // namespace hvx::relayd
