#pragma once

#include "platform/stun/HVXStunMessage.h"
#include "platform/value/Data.h"

namespace hvx::relayd {

// Adds ERROR-CODE `code` (its class and number) with `reason` to `message`; a reason longer than
// the attribute holds is cut.
void relayAddErrorCode(HVXStunMessage& message, int code, const char* reason);

// `message` as the relay sends it, prefixed when `internal`, in at most 1600 bytes; empty when
// it cannot be written.
hvx::Data relayStunWritten(HVXStunMessage& message, bool internal);

}  // namespace hvx::relayd
