#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Reads what /proc says about a process: its start time and its executable.
class ProcessIdentity {
 public:
  // Field 22 (starttime) of the text of /proc/<pid>/stat, counted after the last ')' so that
  // a command name holding spaces or parentheses cannot shift the fields. None when the text
  // is malformed. Pure; any thread.
  static std::optional<uint64_t> startTimeFromStat(std::string_view statText);

  // The start time of `pid`, or none when /proc/<pid>/stat cannot be read. Any thread.
  static std::optional<uint64_t> startTime(pid_t pid);

  // The target of /proc/<pid>/exe, or empty when it cannot be read (another user's process,
  // a process that has gone). Any thread.
  static std::string executablePath(pid_t pid);
};

}  // namespace platform
