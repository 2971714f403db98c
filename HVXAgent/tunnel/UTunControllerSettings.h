#pragma once

#include <cstdint>
#include <string>

#include "platform/value/ValueDictionary.h"

namespace hvx::tunnel {

// The preference domain of the tunnel's settings and test hooks.
inline constexpr const char* kUTunSettingsDomain = "com.vexlo.hvx";

// The tunnel controller's settings (docs/formats.md, "Tunnel interfaces"), as read last.
struct UTunControllerSettings {
  bool logPackets = false;
  bool encryptionEnabled = true;
  bool controlChannelEncryptionDisabled = false;
  bool vifShouldReadMultiple = false;
  uint32_t vifMaxPendingPackets = 0;
  bool vifUseChannel = true;
  bool hasFixedDestination = false;

  friend bool operator==(const UTunControllerSettings&, const UTunControllerSettings&) = default;
};

inline constexpr uint32_t kUTunDefaultMaxPendingPackets = 16;
inline constexpr uint32_t kUTunMaxPendingPacketsLimit = 64;

// The settings that `domain` (the domain's values) gives: on an internal install every key;
// elsewhere the encryptions stay on and the read settings and fixed destination keep their
// values in `previous`. Pure.
UTunControllerSettings readUTunControllerSettings(const hvx::ValueDictionary& domain,
                                                  const UTunControllerSettings& previous, bool internalInstall);

// The one line logged after every read.
std::string utunSettingsSummaryLine(const UTunControllerSettings& settings, bool internalInstall);

}  // namespace hvx::tunnel
