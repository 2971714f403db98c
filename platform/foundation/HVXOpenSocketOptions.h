#pragma once

#include <string_view>

// Keys of the tunnel's socket options dictionary (openSocketWithOptions and the other socket
// operations). Compared only for equality; their values are in docs/formats.md, "Tunnel
// interfaces". "account", "service", "protocol", "suspendWait" and the completion keys are
// plain texts of their callers.
inline constexpr std::string_view HVXOpenSocketOptionCBUUIDKey = "cbuuid";
inline constexpr std::string_view HVXOpenSocketOptionDeviceUniqueIDKey = "device-unique-id";
inline constexpr std::string_view HVXOpenSocketOptionStreamNameKey = "stream-name";
inline constexpr std::string_view HVXOpenSocketOptionClientIDKey = "client-id";
inline constexpr std::string_view HVXOpenSocketOptionPriorityKey = "priority";
inline constexpr std::string_view HVXOpenSocketOptionCloudEnabledKey = "cloud-enabled";
inline constexpr std::string_view HVXOpenSocketOptionEncryptionMethodKey = "encryption-method";
inline constexpr std::string_view HVXOpenSocketOptionPhoneCallKey = "phone-call";
inline constexpr std::string_view HVXOpenSocketOptionSRTPProtocolVersionKey = "srtp-protocol-version";
// The "account" value of sockets whose flows are named by service and stream alone (sessions).
inline constexpr std::string_view HVXOpenSocketOptionAccountDefault = "default";

// Priority levels of a socket.
inline constexpr int HVXOpenSocketPriorityLevelBackground = 100;
inline constexpr int HVXOpenSocketPriorityLevelDefault = 200;
inline constexpr int HVXOpenSocketPriorityLevelUrgent = 300;
