/*
 * Forwards to the platform clock, so its readings share that clock's origin.
 */
#include "platform/foundation/HVXMonotonicTime.h"

#include "platform/runtime/Clock.h"

double HVXMonotonicTimeGetSeconds() { return platform::Clock::monotonicNow(); }
