#pragma once

#include <string_view>

#include "platform/log/LogFormatter.h"
#include "platform/log/LogLevel.h"
#include "platform/log/Logger.h"

// The messaging foundation's legacy log lines: each writes one line to the legacy file under
// a facility, a component and a sub-category, while the legacy switch is on and the gate
// passes; otherwise nothing is formatted. Printf-style texts with %@ (see
// hvx::formatLogArguments). Any thread; nothing fails towards the caller.

template <typename... Args>
void HVXLogV(hvx::LogLevel level, std::string_view facility, std::string_view component,
             std::string_view subcategory, std::string_view format, const Args&... args) {
  hvx::Logger& logger = hvx::Logger::shared();
  if (!logger.willLogLegacy(level)) return;
  logger.writeLegacy(level, facility, component, subcategory, hvx::formatLog(format, args...));
}

// A warning-level HVXLogV.
template <typename... Args>
void HVXWarnV(std::string_view facility, std::string_view component, std::string_view subcategory,
              std::string_view format, const Args&... args) {
  HVXLogV(hvx::LogLevel::Warning, facility, component, subcategory, format, args...);
}

// A transport line: also needs legacy transport logging on.
template <typename... Args>
void HVXLogTransport(hvx::LogLevel level, std::string_view facility, std::string_view component,
                     std::string_view subcategory, std::string_view format, const Args&... args) {
  hvx::Logger& logger = hvx::Logger::shared();
  if (!logger.willLogLegacy(level, hvx::Logger::LegacyLine::Transport)) return;
  logger.writeLegacy(level, facility, component, subcategory, hvx::formatLog(format, args...));
}

// An event line (a registration that succeeded, ...): written whenever the switch is on,
// whatever the legacy level; its level reads "Event".
template <typename... Args>
void HVXLogEventV(std::string_view facility, std::string_view category, std::string_view format,
                  const Args&... args) {
  hvx::Logger& logger = hvx::Logger::shared();
  if (!logger.willLogLegacy(hvx::LogLevel::Always, hvx::Logger::LegacyLine::Event)) return;
  logger.writeLegacy(hvx::LogLevel::Always, facility, {}, category, hvx::formatLog(format, args...), true);
}

// Whether HVXLogV or HVXWarnV at this level writes now.
inline bool HVXShouldLog(hvx::LogLevel level = hvx::LogLevel::Default) {
  return hvx::Logger::shared().willLogLegacy(level);
}

// Whether HVXLogTransport at this level writes now.
inline bool HVXShouldLogTransport(hvx::LogLevel level = hvx::LogLevel::Default) {
  return hvx::Logger::shared().willLogLegacy(level, hvx::Logger::LegacyLine::Transport);
}

// Whether any legacy line is written now (the switch is on).
inline bool HVXWillLog() { return hvx::Logger::shared().legacyLoggingEnabled(); }
