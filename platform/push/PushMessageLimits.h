#pragma once

#include <cstdint>

namespace platform {

// The message sizes the daemon's push connection uses.
struct PushMessageLimits {
  static constexpr int64_t kDefaultMaxMessageSize = 4096;
  static constexpr int64_t kDefaultMaxLargeMessageSize = 16384;

  int64_t maxMessageSize = kDefaultMaxMessageSize;
  int64_t maxLargeMessageSize = kDefaultMaxLargeMessageSize;

  friend bool operator==(const PushMessageLimits&, const PushMessageLimits&) = default;
};

// The limits to use from a welcome's sizes, which come from the server and may be anything: a
// size of 0 or less (absent, or no size at all) is the default one; one above the largest frame
// body (PushFrameLimits::kMaxBodyLength, which no message can pass) is that. Pure; any thread.
PushMessageLimits usablePushMessageLimits(int64_t welcomeMaxMessageSize, int64_t welcomeMaxLargeMessageSize);

}  // namespace platform
