#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tools/common/ToolStateDirectory.h"

namespace hvx::radiod {

// The files of hvx-radiod's state directory (docs/formats.md, "Radio simulator"): the device
// socket, the admin token and the addresses of the running server.
class RadiodStateDirectory : public hvx::tools::ServerStateDirectory<RadiodStateDirectory> {
 public:
  static constexpr const char* kProgram = "hvx-radiod";
  static constexpr const char* kSocket = "radio.sock";

  // What a running server wrote to `ports` (for the admin sub-command and the tests).
  struct Addresses {
    std::string radioSocket;
    uint16_t admin = 0;
  };
  static std::optional<Addresses> readAddresses(const std::filesystem::path& directory);
  static std::string addressesText(const Addresses& addresses);
  // The admin port in it, for the admin client.
  static std::optional<uint16_t> runningAdminPort(const std::filesystem::path& directory);

 private:
  using ServerStateDirectory::ServerStateDirectory;
};

}  // namespace hvx::radiod
