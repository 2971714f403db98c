#pragma once

#include <cstddef>
#include <string_view>

namespace hvx::accounts {

// The preference domain of the per-device properties: device unique ID -> properties.
inline constexpr std::string_view kDevicePropertiesDomain = "com.vexlo.hvx.deviceproperties";

// What a client can make the store hold (docs/formats.md): the length in bytes of a device
// unique ID and of a cloud-pairing identifier, and the number of devices.
inline constexpr size_t kMaxDevicePropertiesUniqueIDLength = 128;
inline constexpr size_t kMaxBTUUIDLength = 128;
inline constexpr size_t kMaxDevicePropertiesEntries = 64;

}  // namespace hvx::accounts
