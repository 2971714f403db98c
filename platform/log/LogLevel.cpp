/*
 * Maps a severity to fixed text for log lines; a value outside the enum reads "Default".
 */
#include "platform/log/LogLevel.h"

namespace hvx {

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "Debug";
    case LogLevel::Info: return "Info";
    case LogLevel::Default: return "Default";
    case LogLevel::Warning: return "Warning";
    case LogLevel::Always: return "Always";
  }
  return "Default";
}

}  // namespace hvx
