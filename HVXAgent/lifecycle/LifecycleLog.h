#pragma once

#include "platform/log/Logging.h"

namespace hvx::lifecycle {

// The categories of the registration category's lines.
inline constexpr LogHandle kRegistrationLog = OSLogHandleForHVXCategory("Registration");
inline constexpr LogHandle kWarningLog = OSLogHandleForHVXCategory("Warning");
inline constexpr LogHandle kPushTokenLog = OSLogHandleForHVXCategory("PushToken");
inline constexpr LogHandle kDependentChecksLog = OSLogHandleForHVXCategory("GDR");

}  // namespace hvx::lifecycle
