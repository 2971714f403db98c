#pragma once

#include "platform/log/LogHandle.h"

namespace platform {

// The category of the transport's own lines.
inline constexpr hvx::LogHandle kIpcLog = OSLogHandleForTransportCategory("IPC");

}  // namespace platform
