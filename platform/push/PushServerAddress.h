#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/UniqueFd.h"

namespace platform {

// Where the daemon's push connection goes: conf/push-server.plist ("host", "port"). The frames
// have no TLS, so only loopback addresses are taken (127.0.0.0/8, ::1), written as numbers.
struct PushServerAddress {
  std::string host;
  uint16_t port = 0;

  std::string description() const;  // "127.0.0.1:5223", "[::1]:5223"
};

struct PushServerConfiguration {
  enum class Status { missing, refused, loaded };
  Status status = Status::missing;
  PushServerAddress address;  // when loaded
  std::string reason;         // when refused
};

// Reads the file. Missing: no such file. Refused: not a property-list dictionary, "host" not a
// numeric loopback address, "port" not an integer 1..65535. Any thread.
PushServerConfiguration readPushServerConfiguration(const std::filesystem::path& file);

// The configuration file under the current root (conf/push-server.plist).
std::filesystem::path pushServerConfigurationFile();

// Starts a non-blocking TCP connect to `address`: a socket that is connected or becomes writable
// once the connect has ended (SO_ERROR tells how). Invalid with a reason on an immediate
// failure (refused, no such address). Any thread.
hvx::UniqueFd startPushServerConnect(const PushServerAddress& address, std::string* error);

}  // namespace platform
