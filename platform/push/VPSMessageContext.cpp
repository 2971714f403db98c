/*
 * Builds the dictionaries that go along with a push or a notice, taking a push's server time and
 * storage flags from its own message.
 */
#include "platform/push/VPSMessageContext.h"

#include "platform/push/PushFrames.h"

hvx::ValueDictionary VPSPushContext(uint64_t id, const hvx::ValueDictionary& message) {
  hvx::ValueDictionary context;
  context.set(kVPSMessageContextMessageIDKey, id);
  if (const hvx::Value* time = message.find(platform::PushFrameKeys::kServerTime)) {
    if (time->int64Value()) context.set(kVPSMessageContextServerTimeKey, time->int64Value().value_or(0));
  }
  const hvx::Value* flags = message.find(platform::PushFrameKeys::kStorageFlags);
  // Flags that are absent or give no unsigned integer count as 0, so both booleans below are still
  // set; 2 makes only the second true.
  const uint64_t bits = flags ? flags->uint64Value().value_or(0) : 0;
  context.set(kVPSMessageContextFromStorageKey, (bits & 1) != 0);
  context.set(kVPSMessageContextLastFromStorageKey, (bits & 2) != 0);
  return context;
}

hvx::ValueDictionary VPSNoticeContext(const std::string& topic) { return {{kVPSMessageContextTopicKey, topic}}; }
