#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/log/LogHandle.h"
#include "platform/log/StructuredLog.h"

// The diagnostic session log: lines that a diagnostics tool gathers per session. There is no
// session collector on Linux, so each line goes to the structured log under the category
// "SessionLog", prefixed with the session key and the component:
//   "[<session key>] <component>: <text>"
// Level 0 is the default level; 1 and above are debug detail. Any thread; never fails.
inline constexpr hvx::LogHandle kDGXSessionLogHandle = OSLogHandleForHVXCategory("SessionLog");

template <typename... Args>
void DGXSessionLogWithLevel(std::string_view sessionKey, std::string_view component, int level,
                            std::string_view format, const Args&... args) {
  const hvx::LogLevel logLevel = level <= 0 ? hvx::LogLevel::Default : hvx::LogLevel::Debug;
  hvx::logAt(logLevel, kDGXSessionLogHandle, "[%@] %@: %@", std::string(sessionKey), std::string(component),
             hvx::formatLog(format, args...));
}

// Opens and closes a session key's diagnostic log. Without a collector they only mark the
// log: "begin session role <role> flags <flags>" and "end session". Any thread.
inline void DGXSessionBeginSession(std::string_view sessionKey, std::string_view component, uint32_t role,
                                   uint32_t loggingFlags) {
  DGXSessionLogWithLevel(sessionKey, component, 0, "begin session role %u flags %u", role, loggingFlags);
}

inline void DGXSessionEndSession(std::string_view sessionKey, std::string_view component) {
  DGXSessionLogWithLevel(sessionKey, component, 0, "end session");
}

// A warning for the session key's diagnostic log: the same line at warning level.
template <typename... Args>
void DGXWarn(std::string_view sessionKey, std::string_view component, std::string_view format, const Args&... args) {
  hvx::logAt(hvx::LogLevel::Warning, kDGXSessionLogHandle, "[%@] %@: %@", std::string(sessionKey),
             std::string(component), hvx::formatLog(format, args...));
}
