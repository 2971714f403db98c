#pragma once

#include <cstddef>

#include "platform/push/VPSConnection.h"

namespace platform {

// What a push kept in memory holds, in bytes: its topic, sender, and every key, text and data
// of its message and context, with a fixed charge for each value so that many small values
// count too. An estimate of the memory it keeps, not its encoded size. Pure; any thread.
size_t heldBytesOfPush(const VPSIncomingPush& push);

}  // namespace platform
