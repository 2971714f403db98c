#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/log/LogHandle.h"
#include "platform/log/StructuredLog.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::store {

// The receive path's log lines. Payloads, plaintext, signatures and descriptors are written only
// at debug level; the lines above it name keys, sizes and GUIDs.
inline constexpr hvx::LogHandle kIncomingLog = OSLogHandleForHVXCategory("Daemon");
inline constexpr hvx::LogHandle kBlockListLog = OSLogHandleForHVXCategory("BlockList");
inline constexpr hvx::LogHandle kMessageServiceLog = OSLogHandleForHVXCategory("MessageService");

template <typename... Args>
void logIncoming(std::string_view format, const Args&... args) {
  hvx::logDefault(kIncomingLog, format, args...);
}
template <typename... Args>
void logIncomingDebug(std::string_view format, const Args&... args) {
  hvx::logDebug(kIncomingLog, format, args...);
}
template <typename... Args>
void warnIncoming(std::string_view format, const Args&... args) {
  hvx::logWarning(kIncomingLog, format, args...);
}

// The keys of a dictionary, for lines that must not show its values.
inline std::vector<std::string> keysOf(const hvx::ValueDictionary& dictionary) {
  std::vector<std::string> keys;
  keys.reserve(dictionary.size());
  for (const auto& entry : dictionary) keys.push_back(entry.first);
  return keys;
}

}  // namespace hvx::store
