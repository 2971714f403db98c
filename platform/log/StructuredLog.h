#pragma once

#include <string_view>

#include "platform/log/LogFormatter.h"
#include "platform/log/LogHandle.h"
#include "platform/log/Logger.h"

namespace hvx {

// Writes a line to the structured log under a family and category, e.g.
//   hvx::logDefault(OSLogHandleForRegistrationCategory("GDR"), "Ignoring update - %@", why);
// The format is a printf-style text with %@ (see formatLogArguments). A level the logger
// drops costs one atomic load: nothing is formatted and no description is asked for.
// Any thread; nothing is returned and nothing fails towards the caller.
template <typename... Args>
void logAt(LogLevel level, const LogHandle& handle, std::string_view format, const Args&... args) {
  Logger& logger = Logger::shared();
  if (!logger.willLog(level, handle.category)) return;
  logger.writeStructured(level, handle, formatLog(format, args...));
}

template <typename... Args>
void logDebug(const LogHandle& handle, std::string_view format, const Args&... args) {
  logAt(LogLevel::Debug, handle, format, args...);
}

template <typename... Args>
void logInfo(const LogHandle& handle, std::string_view format, const Args&... args) {
  logAt(LogLevel::Info, handle, format, args...);
}

template <typename... Args>
void logDefault(const LogHandle& handle, std::string_view format, const Args&... args) {
  logAt(LogLevel::Default, handle, format, args...);
}

// A warning under the handle's category (QLWarn without a handle uses the category "Warning").
template <typename... Args>
void logWarning(const LogHandle& handle, std::string_view format, const Args&... args) {
  logAt(LogLevel::Warning, handle, format, args...);
}

}  // namespace hvx
