#pragma once

#include <string_view>

#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"

namespace hvx::core {

// The broadcast queues write their step-by-step lines to the transport log, category
// "HVXDaemon", at debug level; the lines operators rely on go there at the default level.
inline constexpr hvx::LogHandle kBroadcastLog = OSLogHandleForTransportCategory("HVXDaemon");

template <typename... Args>
void traceBroadcast(std::string_view format, const Args&... args) {
  hvx::logDebug(kBroadcastLog, format, args...);
}

template <typename... Args>
void logBroadcast(std::string_view format, const Args&... args) {
  QLLog(kBroadcastLog, format, args...);
}

}  // namespace hvx::core
