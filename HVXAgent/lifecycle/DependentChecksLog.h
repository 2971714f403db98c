#pragma once

#include "platform/log/Logging.h"

namespace hvx::lifecycle {

// The categories of the dependent-registrations check's lines.
inline constexpr LogHandle kGDRLog = OSLogHandleForHVXCategory("GDR");
inline constexpr LogHandle kDeviceHeartbeatLog = OSLogHandleForHVXCategory("DeviceHeartbeat");

}  // namespace hvx::lifecycle
