#pragma once

#include <cstdint>
#include <string_view>

// Names and bits that clients and the daemon share for routing events. Values: docs/formats.md.

// In a client's service set: every service.
inline constexpr std::string_view HVXWildCardTopic = "*";

// Listener capability bits ("capabilities" of a client's set-up, an unsigned 32-bit number):
// the client wants to be launched for these kinds of events.
inline constexpr uint32_t kHVXListenerCapConsumesLaunchOnDemandIncomingMessages = 1u << 0;
inline constexpr uint32_t kHVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates = 1u << 1;
inline constexpr uint32_t kHVXListenerCapConsumesLaunchOnDemandSessionMessages = 1u << 2;
inline constexpr uint32_t kHVXListenerCapConsumesLaunchOnDemandIncomingData = 1u << 3;
inline constexpr uint32_t kHVXListenerCapConsumesLaunchOnDemandIncomingProtobuf = 1u << 4;
inline constexpr uint32_t kHVXListenerCapConsumesLaunchOnDemandIncomingResource = 1u << 5;

// Key of an event's context dictionary: the broadcast ID the client acknowledges (int64).
inline constexpr std::string_view HVXMessageContextBroadcastIDKey = "HVXMessageContextBroadcastID";
