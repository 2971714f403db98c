#pragma once

#include <string_view>

#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"

// The foundation library's timing marks. On this host they measure nothing: each writes its
// text, at the debug level, under the category it names (a string literal), so that the start
// and the end of a step show in a log asked for debug lines. Any thread.
template <typename... Args>
void QLTimingStartTimingForKey(std::string_view key, std::string_view category, std::string_view format,
                               const Args&... args) {
  (void)key;
  QLLogDebug(OSLogHandleForHVXCategory(category), format, args...);
}

template <typename... Args>
void QLTimingStopTimingForKey(std::string_view key, std::string_view category, std::string_view format,
                              const Args&... args) {
  (void)key;
  QLLogDebug(OSLogHandleForHVXCategory(category), format, args...);
}
