#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Reads what /proc says about a process that the IPC transport identifies its peers by: its
// start time and its executable.
class ProcessIdentity {
 public:
  // The start time of `pid` (field 22 of /proc/<pid>/stat, see ProcessStatus::parse), or none
  // when it cannot be read. Any thread.
  static std::optional<uint64_t> startTime(pid_t pid);

  // The target of /proc/<pid>/exe, or empty when it cannot be read (another user's process,
  // a process that has gone). Any thread.
  static std::string executablePath(pid_t pid);
};

}  // namespace platform
