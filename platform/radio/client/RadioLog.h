#pragma once

#include "platform/log/LogHandle.h"

namespace platform {

// The radio clients' log category.
inline constexpr hvx::LogHandle kRadioLog = OSLogHandleForHVXCategory("Radio");

}  // namespace platform
