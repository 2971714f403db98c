#pragma once

#include "platform/log/Logging.h"

namespace hvx::lifecycle {

// The categories of the registration category's lines.
inline constexpr LogHandle kRegistrationLog = OSLogHandleForHVXCategory("Registration");
inline constexpr LogHandle kWarningLog = OSLogHandleForHVXCategory("Warning");

}  // namespace hvx::lifecycle
