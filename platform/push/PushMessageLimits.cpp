/*
 * Turns the two message sizes a server announces into sizes that can be used, each checked on its
 * own.
 */
#include "platform/push/PushMessageLimits.h"

#include "platform/push/PushFrameLimits.h"

namespace platform {
namespace {

int64_t usable(int64_t size, int64_t fallback) {
  // A size of -1 with a fallback of 4096 gives 4096.
  if (size <= 0) return fallback;
  return size > int64_t{PushFrameLimits::kMaxBodyLength} ? int64_t{PushFrameLimits::kMaxBodyLength} : size;
}

}  // namespace

PushMessageLimits usablePushMessageLimits(int64_t welcomeMaxMessageSize, int64_t welcomeMaxLargeMessageSize) {
  return PushMessageLimits{usable(welcomeMaxMessageSize, PushMessageLimits::kDefaultMaxMessageSize),
                           usable(welcomeMaxLargeMessageSize, PushMessageLimits::kDefaultMaxLargeMessageSize)};
}

}  // namespace platform
