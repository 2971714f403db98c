#pragma once

#include <cstdint>
#include <string_view>

// Device dictionaries (an account's other devices as the directory server lists them, the
// paired device, the stored device properties) and the per-device state word. Values:
// docs/formats.md; "service", "push-token", "device-name", "hardware-version", "identities",
// "uri", "btuuid" and "private-device-data" are the literal keys that readers also use.

inline constexpr std::string_view HVXDevicePropertyService = "service";
inline constexpr std::string_view HVXDevicePropertyPushToken = "push-token";
inline constexpr std::string_view HVXDevicePropertyName = "device-name";
inline constexpr std::string_view HVXDevicePropertyHardwareVersion = "hardware-version";
inline constexpr std::string_view HVXDevicePropertyIdentities = "identities";
inline constexpr std::string_view HVXDevicePropertyIdentitiesURI = "uri";
inline constexpr std::string_view HVXDevicePropertyBTUUID = "btuuid";
inline constexpr std::string_view HVXDevicePropertyPrivateDeviceData = "private-device-data";
inline constexpr std::string_view HVXDevicePropertyClientData = "client-data";
inline constexpr std::string_view HVXDevicePropertySubServices = "sub-services";
inline constexpr std::string_view HVXDevicePropertyLinkedUserURIs = "linked-user-uris";
inline constexpr std::string_view HVXDevicePropertyIdentifier = "identifier";
inline constexpr std::string_view HVXDevicePropertyIdentifierOverride = "identifier-override";
inline constexpr std::string_view HVXDevicePropertyDefaultPairedDevice = "is-default-paired-device";
inline constexpr std::string_view HVXDevicePropertyIsActivePairedDevice = "is-active-paired-device";
inline constexpr std::string_view HVXDevicePropertyDefaultLocalDevice = "is-default-local-device";
inline constexpr std::string_view HVXDevicePropertyLocallyPresent = "is-locally-present";
inline constexpr std::string_view HVXDevicePropertyPairingProtocolVersion = "pairing-protocol-version";
inline constexpr std::string_view HVXDevicePropertyMinCompatibilityVersion = "min-compatibility-version";
inline constexpr std::string_view HVXDevicePropertyMaxCompatibilityVersion = "max-compatibility-version";
inline constexpr std::string_view HVXDeviceServicePropertyMinCompatibilityVersion = "service-min-compatibility-version";
inline constexpr std::string_view HVXDevicePropertyEncryptionKey = "encryption-key";
inline constexpr std::string_view HVXDevicePropertyEncryptionClassAKey = "encryption-class-a-key";
inline constexpr std::string_view HVXDevicePropertyEncryptionClassCKey = "encryption-class-c-key";

// The paired device as a destination (exact string), as a placeholder unique ID in device
// lookups, and as the peer key and session ID of its links (a canonical upper-case UUID, since
// relay allocation carries session IDs as 16 UUID bytes).
inline constexpr std::string_view HVXDefaultPairedDevice = "__hvx_default_paired_device__";
inline constexpr std::string_view HVXDeviceDefaultPairedDeviceUniqueID = "00000000-0000-0000-0000-000000000002";
inline constexpr std::string_view kHVXDefaultPairedDeviceID = "00000000-0000-0000-0000-000000000001";

// The one URI, in e-mail form, that stands for the local paired device: the identity of every
// newly paired device's record, and the send path's placeholder destination (compared ignoring
// ASCII case there).
inline constexpr std::string_view HVXLocalPairedDevicePlaceholderURI = "mailto:__localURI__";

// Per-device system-wide notify name: HVXDeviceStateTokenPrefix, "-", the device unique ID; its
// 64-bit state holds these bits.
inline constexpr std::string_view HVXDeviceStateTokenPrefix = "com.vexlo.hvx.device-state";
inline constexpr uint64_t kHVXDeviceStatePropertiesIsNearby = 1u << 0;
inline constexpr uint64_t kHVXDeviceStatePropertiesIsConnected = 1u << 1;
inline constexpr uint64_t kHVXDeviceStatePropertiesIsCloudConnected = 1u << 2;
