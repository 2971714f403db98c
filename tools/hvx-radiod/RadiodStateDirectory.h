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
class RadiodStateDirectory : public hvx::tools::ToolStateDirectory {
 public:
  static constexpr const char* kSocket = "radio.sock";
  static constexpr const char* kPorts = "ports";

  // Makes the directory when missing, takes its lock and removes the ports of an earlier
  // server. Null with `error` set when it cannot be made or another server holds it.
  static std::unique_ptr<RadiodStateDirectory> open(const std::filesystem::path& directory, std::string* error);

  // What a running server wrote to `ports` (for the admin sub-command and the tests).
  struct Addresses {
    std::string radioSocket;
    uint16_t admin = 0;
  };
  static std::optional<Addresses> readAddresses(const std::filesystem::path& directory);
  static std::string addressesText(const Addresses& addresses);

 private:
  friend class hvx::tools::ToolStateDirectory;
  explicit RadiodStateDirectory(hvx::tools::ToolStateDirectory directory)
      : hvx::tools::ToolStateDirectory(std::move(directory)) {}
};

}  // namespace hvx::radiod
