#pragma once

#include "platform/log/LogHandle.h"

namespace platform {

// Where the preference store's warnings go.
inline constexpr hvx::LogHandle kPreferencesLog = OSLogHandleForHVXCategory("Preferences");

}  // namespace platform
