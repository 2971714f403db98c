#pragma once

#include "platform/log/LogHandle.h"

namespace hvx::core {

// Where the client registry logs: the transport category of the daemon, the registration
// category, and the support-plan category of the registration log.
inline constexpr hvx::LogHandle kClientTransportLog = OSLogHandleForTransportCategory("HVXDaemon");
inline constexpr hvx::LogHandle kClientRegistrationLog = OSLogHandleForRegistrationCategory("Registration");
inline constexpr hvx::LogHandle kClientVexloCareLog = OSLogHandleForRegistrationCategory("VexloCare");
inline constexpr hvx::LogHandle kClientAccountDebugLog = OSLogHandleForRegistrationCategory("AccountDebugging");
inline constexpr hvx::LogHandle kClientHealthDebugLog = OSLogHandleForRegistrationCategory("HealthDebugging");

}  // namespace hvx::core
