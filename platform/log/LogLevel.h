#pragma once

#include <cstdint>
#include <string_view>

namespace hvx {

// Severity of a log record, lowest first. Records below the logger's minimum level are
// dropped before their text is formatted; Always records are never dropped by level.
enum class LogLevel : uint8_t {
  Debug = 0,
  Info = 1,
  Default = 2,
  Warning = 3,
  Always = 4,
};

// "Debug", "Info", "Default", "Warning" or "Always": the level's name in a log line.
std::string_view logLevelName(LogLevel level);

}  // namespace hvx
