#pragma once

#include <filesystem>
#include <string>

#include "platform/control/ControlServer.h"

namespace platform {

// The control socket's settings in conf/control.plist: a dictionary whose "IdleTimeout" (a
// number of seconds above 0; integer or real) replaces the default idle time-out. A missing
// file or key keeps the defaults; a refused file, or a value of another kind or out of range,
// keeps them too and says why in `reason`. Any thread; keeps no state.
class ControlSocketSettings {
 public:
  static constexpr const char* kFileName = "control.plist";
  static constexpr const char* kIdleTimeoutKey = "IdleTimeout";
  // The longest idle time-out a file may set (a day).
  static constexpr double kMaxIdleTimeoutSeconds = 86400;

  static std::filesystem::path defaultPath();  // conf/control.plist of the current root
  static ControlServer::Options read(const std::filesystem::path& path, std::string* reason = nullptr);
};

}  // namespace platform
