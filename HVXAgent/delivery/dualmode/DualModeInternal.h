#pragma once

#include "platform/log/QLLog.h"

namespace hvx::delivery {

// The category of the dual-mode delivery's lines, the decision's refusals among them.
inline constexpr hvx::LogHandle kWebTunnelLog = OSLogHandleForHVXCategory("WebTunnel");

// The time-out of a tunnel request: the messaging bag's "vpns-hvx-query-wait-time" when it is
// a number, else 10 s; logged either way. Any thread.
double webTunnelWaitTime();

}  // namespace hvx::delivery
