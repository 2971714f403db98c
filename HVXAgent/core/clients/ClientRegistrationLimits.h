#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "HVXAgent/core/clients/ClientSetupInfo.h"

namespace hvx::core {

// What one client may register, whatever its entitlements: the daemon keeps every entry for
// the client's life and hands the services and commands to the push handling, so a client
// asking for more is refused as a whole (docs/formats.md, "Client registry"). Pure; any thread.
struct ClientRegistrationLimits {
  static constexpr size_t kMaxServices = 64;
  static constexpr size_t kMaxNotificationServices = 64;
  static constexpr size_t kMaxCommands = 64;
  // Bytes of each text a client registers: its listener ID, bundle ID and process name, and
  // each service identifier.
  static constexpr size_t kMaxTextBytes = 256;

  // Why a set-up with this listener ID and set-up information breaks a limit; none when it
  // keeps them all.
  static std::optional<std::string> setupRefusal(const std::string& listenerID, const ClientSetupInfo& info);
  // The same for the services and commands of setListenerServices:commands:capabilities:.
  static std::optional<std::string> servicesRefusal(const std::set<std::string>& services,
                                                    const std::set<int64_t>& commands);
  // The same for the notification services a client would hold after an addition.
  static std::optional<std::string> notificationServicesRefusal(const std::set<std::string>& services);
};

}  // namespace hvx::core
