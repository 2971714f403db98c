#pragma once

#include <cstdint>
#include <string_view>

#include "platform/foundation/HVXDeviceProperties.h"  // HVXDefaultPairedDevice
#include "platform/foundation/HVXMessageKeys.h"       // HVXMaxMessageTimeout

// The framework's constants (values: docs/formats.md, "The client framework").

// The messaging service.
inline constexpr std::string_view HVXServiceNameQalmo = "com.vexlo.torvik";

// Options of HVXService::sendDataToDestinationsPriorityOptionsIdentifierError.
inline constexpr std::string_view HVXSendMessageOptionTimeoutKey = "HVXSendMessageOptionTimeout";
inline constexpr std::string_view HVXSendMessageOptionUUIDKey = "HVXSendMessageOptionUUID";
inline constexpr std::string_view HVXSendMessageOptionEnforceRemoteTimeoutsKey = "HVXSendMessageOptionEnforceRemoteTimeouts";
inline constexpr std::string_view HVXSendMessageOptionLocalDeliveryKey = "HVXSendMessageOptionLocalDelivery";
inline constexpr std::string_view HVXSendMessageOptionQueueOneIdentifierKey = "HVXSendMessageOptionQueueOneIdentifier";

// The framework's own errors.
inline constexpr std::string_view HVXClientErrorDomain = "com.vexlo.hvx.client";
inline constexpr int64_t HVXClientErrorNotConnected = 1;   // no daemon connection set up
inline constexpr int64_t HVXClientErrorNoAccount = 2;      // the service has no enabled account
inline constexpr int64_t HVXClientErrorBadOption = 3;      // an option of the wrong kind or out of range
inline constexpr int64_t HVXClientErrorNoDestination = 4;  // no destination, or one that is empty
