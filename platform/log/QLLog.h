#pragma once

#include <string_view>

#include "platform/log/LogFormatter.h"
#include "platform/log/LogHandle.h"
#include "platform/log/LogLevel.h"
#include "platform/log/Logger.h"

// The foundation library's log calls. QLLog, QLWarn and QLAlwaysLog write one line to the
// structured log and, while the legacy switch is on, the same line to the legacy file (the
// category serves as the legacy facility). QLLogString writes to the legacy file only. All
// take printf-style texts with %@ (see hvx::formatLogArguments), format nothing when their
// gates are closed, run on any thread and never fail towards the caller.

namespace hvx::qllog_detail {

template <typename... Args>
void logToBoth(LogLevel level, const LogHandle* handle, std::string_view format, const Args&... args) {
  Logger& logger = Logger::shared();
  const bool structured = handle ? logger.willLog(level, handle->category) : logger.willLogDefaultCategory(level);
  const bool legacy = logger.willLogLegacy(level);
  if (!structured && !legacy) return;
  logger.writeToBoth(level, handle, structured, legacy, formatLog(format, args...));
}

inline constexpr hvx::LogHandle kWarningHandle = hvx::LogHandle(hvx::LogFamily::HVX, "Warning");

}  // namespace hvx::qllog_detail

// A line at the default level under the default category (Logger::setDefaultCategory).
template <typename... Args>
void QLLog(std::string_view format, const Args&... args) {
  hvx::qllog_detail::logToBoth(hvx::LogLevel::Default, nullptr, format, args...);
}

template <typename... Args>
void QLLog(const hvx::LogHandle& handle, std::string_view format, const Args&... args) {
  hvx::qllog_detail::logToBoth(hvx::LogLevel::Default, &handle, format, args...);
}

// A step of a message's road that only someone debugging it reads: at the debug level, which
// the daemon's log drops unless asked for it, so that a send or a receive costs no line of it.
template <typename... Args>
void QLLogDebug(std::string_view format, const Args&... args) {
  hvx::qllog_detail::logToBoth(hvx::LogLevel::Debug, nullptr, format, args...);
}

template <typename... Args>
void QLLogDebug(const hvx::LogHandle& handle, std::string_view format, const Args&... args) {
  hvx::qllog_detail::logToBoth(hvx::LogLevel::Debug, &handle, format, args...);
}

// A warning, under the category "Warning" of the product log unless a handle is given.
template <typename... Args>
void QLWarn(std::string_view format, const Args&... args) {
  hvx::qllog_detail::logToBoth(hvx::LogLevel::Warning, &hvx::qllog_detail::kWarningHandle, format, args...);
}

template <typename... Args>
void QLWarn(const hvx::LogHandle& handle, std::string_view format, const Args&... args) {
  hvx::qllog_detail::logToBoth(hvx::LogLevel::Warning, &handle, format, args...);
}

// An always-on line: never dropped by level (callers that gate it ask QLWillLog first).
template <typename... Args>
void QLAlwaysLog(std::string_view format, const Args&... args) {
  hvx::qllog_detail::logToBoth(hvx::LogLevel::Always, nullptr, format, args...);
}

template <typename... Args>
void QLAlwaysLog(const hvx::LogHandle& handle, std::string_view format, const Args&... args) {
  hvx::qllog_detail::logToBoth(hvx::LogLevel::Always, &handle, format, args...);
}

// A legacy line under a facility and sub-category, at the default level or the given one.
template <typename... Args>
void QLLogString(hvx::LogLevel level, std::string_view facility, std::string_view subcategory,
                 std::string_view format, const Args&... args) {
  hvx::Logger& logger = hvx::Logger::shared();
  if (!logger.willLogLegacy(level)) return;
  logger.writeLegacy(level, facility, {}, subcategory, hvx::formatLog(format, args...));
}

template <typename... Args>
void QLLogString(std::string_view facility, std::string_view subcategory, std::string_view format,
                 const Args&... args) {
  QLLogString(hvx::LogLevel::Default, facility, subcategory, format, args...);
}

// Whether a legacy line at this level is written now (the switch is on and the level passes).
inline bool QLShouldLog(hvx::LogLevel level = hvx::LogLevel::Default) {
  return hvx::Logger::shared().willLogLegacy(level);
}

// Whether a structured line at this level under this category is written now.
inline bool QLWillLog(const hvx::LogHandle& handle, hvx::LogLevel level = hvx::LogLevel::Default) {
  return hvx::Logger::shared().willLog(level, handle.category);
}

inline bool QLWillLog(std::string_view category, hvx::LogLevel level = hvx::LogLevel::Default) {
  return hvx::Logger::shared().willLog(level, category);
}
