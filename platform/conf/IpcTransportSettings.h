#pragma once

#include <filesystem>
#include <string>

#include "platform/ipc/UnfinishedFrameTimeLimits.h"

namespace platform {

// The IPC transport's settings in conf/ipc.plist: a dictionary whose "FrameIdleTimeout" and
// "FrameTimeLimit" (numbers of seconds above 0 and at most a day; integer or real) replace the
// default idle time and the default time limit of a frame that has begun to arrive. A missing
// file or key keeps the default; a refused file keeps every default, and a value of another kind
// or out of range keeps its own, each saying why in `reason`. Any thread; keeps no state.
class IpcTransportSettings {
 public:
  static constexpr const char* kFileName = "ipc.plist";
  static constexpr const char* kFrameIdleTimeoutKey = "FrameIdleTimeout";
  static constexpr const char* kFrameTimeLimitKey = "FrameTimeLimit";

  static std::filesystem::path defaultPath();  // conf/ipc.plist of the current root
  static UnfinishedFrameTimeLimits read(const std::filesystem::path& path, std::string* reason = nullptr);
};

}  // namespace platform
