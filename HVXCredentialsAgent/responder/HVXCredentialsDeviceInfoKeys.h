#pragma once

#include <array>
#include <string_view>

#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialKeys.h"
#include "platform/foundation/HVXDeviceProperties.h"

// How a device's information travels in response 12: each device property under its message key,
// in this order. The responder writes every property present; the requester hands every value
// present on to its paired-device manager.
struct HVXCredentialsDeviceInfoKey {
  std::string_view messageKey;
  std::string_view deviceProperty;
};

inline constexpr std::array<HVXCredentialsDeviceInfoKey, 7> HVXCredentialsDeviceInfoKeys() {
  return {{{HVXRemoteCredentialKeyIdentifier, HVXDevicePropertyIdentifier},
           {HVXRemoteCredentialKeyEncryptionKey, HVXDevicePropertyEncryptionKey},
           {HVXRemoteCredentialKeyEncryptionClassAKey, HVXDevicePropertyEncryptionClassAKey},
           {HVXRemoteCredentialKeyEncryptionClassCKey, HVXDevicePropertyEncryptionClassCKey},
           {HVXRemoteCredentialKeyPrivateDeviceData, HVXDevicePropertyPrivateDeviceData},
           {HVXRemoteCredentialKeyDeviceName, HVXDevicePropertyName},
           {HVXRemoteCredentialKeyHardwareVersion, HVXDevicePropertyHardwareVersion}}};
}
