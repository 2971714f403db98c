#pragma once

#include "platform/ipc/IpcLimits.h"

namespace platform {

// How long a frame that has begun to arrive may take: with no byte for `idleSeconds`, or not
// complete `frameTimeLimitSeconds` after its first byte, it closes its connection. The limit
// on the whole frame is what stops a peer that sends one byte now and then from holding its
// share of the unfinished-frame budget for ever.
//
// The process's values are set once at start-up (conf/ipc.plist), before any listener
// accepts; each connection takes the values current when it is made. Any thread.
struct UnfinishedFrameTimeLimits {
  double idleSeconds = IpcLimits::kUnfinishedFrameIdleSeconds;
  double frameTimeLimitSeconds = IpcLimits::kFrameTimeLimitSeconds;

  static UnfinishedFrameTimeLimits current();
  static void setCurrent(const UnfinishedFrameTimeLimits& limits);
};

}  // namespace platform
