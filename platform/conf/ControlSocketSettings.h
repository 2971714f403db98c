#pragma once

#include <filesystem>
#include <string>

#include "platform/conf/SecondsSetting.h"
#include "platform/control/ControlServer.h"

namespace platform {

// The control socket's settings in conf/control.plist: a dictionary whose "IdleTimeout" and
// "FrameTimeLimit" (numbers of seconds above 0; integer or real) replace the default idle
// time-out and the default time limit of an unfinished frame. A missing file or key keeps the
// default; a refused file keeps every default, and a value of another kind or out of range
// keeps its own, each saying why in `reason`. Any thread; keeps no state.
class ControlSocketSettings {
 public:
  static constexpr const char* kFileName = "control.plist";
  static constexpr const char* kIdleTimeoutKey = "IdleTimeout";
  static constexpr const char* kFrameTimeLimitKey = "FrameTimeLimit";

  static std::filesystem::path defaultPath();  // conf/control.plist of the current root
  static ControlServer::Options read(const std::filesystem::path& path, std::string* reason = nullptr);
};

}  // namespace platform
