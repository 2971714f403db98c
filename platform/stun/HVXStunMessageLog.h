#pragma once

#include "platform/log/LogHandle.h"

// The STUN codec's log category.
inline constexpr hvx::LogHandle kHVXStunMessageLog = OSLogHandleForTransportCategory("StunMsg");
