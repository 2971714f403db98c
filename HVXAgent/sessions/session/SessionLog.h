/*
 * Defines the two log handles, one per category, as inline constants that including files share.
 */
#pragma once

#include "platform/log/LogHandle.h"
#include "platform/log/StructuredLog.h"

namespace hvx::sessions {

inline constexpr hvx::LogHandle kSessionLog = OSLogHandleForHVXCategory("HVXDSession");
inline constexpr hvx::LogHandle kSessionControllerLog = OSLogHandleForHVXCategory("SessionController");

}  // namespace hvx::sessions
