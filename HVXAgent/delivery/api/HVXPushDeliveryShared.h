#pragma once

#include <memory>

#include "platform/delivery/PXMessageDelivery.h"

// The one push-channel delivery (PXMessageDelivery::VPNSMessageDeliveryClass) through which the
// delivery controller sends every peer message, fan-out chunk and server message. Made on the
// first call and kept for the life of the process (until hvx::Instances::resetForTesting): its
// protocol version is HVXQalmoProtocolVersionNumber(), and it keeps at most the preference
// "numberOfSimultaneousOutgoingMessages" of "com.vexlo.hvx" messages in flight, 8 when that is
// missing or below 1. Never null. Any thread; the delivery itself is used on the main queue.
std::shared_ptr<PXMessageDelivery> HVXPushDeliveryShared();

namespace hvx::delivery {

// The default number of messages in flight, and the preference that changes it.
inline constexpr int64_t kDefaultSimultaneousOutgoingMessages = 8;
inline constexpr const char* kSimultaneousOutgoingMessagesPreferenceDomain = "com.vexlo.hvx";
inline constexpr const char* kSimultaneousOutgoingMessagesPreferenceKey = "numberOfSimultaneousOutgoingMessages";

}  // namespace hvx::delivery
