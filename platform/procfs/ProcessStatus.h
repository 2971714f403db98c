#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// What /proc/<pid>/stat says about a process: its state letter and its start time.
struct ProcessStatus {
  char state = '?';        // 'R', 'S', 'T' (stopped), 't' (traced stop), 'Z', ...
  uint64_t startTime = 0;  // clock ticks since boot

  bool stopped() const { return state == 'T' || state == 't'; }

  // Reads the text of a stat file: field 3 (the state, one letter) and field 22 (starttime),
  // counted after the last ')' so that a command name holding spaces or parentheses cannot
  // shift the fields. Failure: absent for text that does not have them. Pure; any thread.
  static std::optional<ProcessStatus> parse(std::string_view statText);

  // Reads /proc/<pid>/stat. Failure: absent when there is no such process or the file cannot
  // be read or parsed. Any thread.
  static std::optional<ProcessStatus> read(pid_t pid);
};

}  // namespace platform
