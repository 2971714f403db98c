#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace platform {

// What /proc/<pid>/stat says about a process: its state letter and its start time.
struct ProcessStatus {
  char state = '?';        // 'R', 'S', 'T' (stopped), 't' (traced stop), 'Z', ...
  uint64_t startTime = 0;  // clock ticks since boot

  bool stopped() const { return state == 'T' || state == 't'; }

  // Reads the text of a stat file: the fields after the last ')' (the name may hold anything).
  // Failure: absent for text that does not have them.
  static std::optional<ProcessStatus> parse(std::string_view statText);
};

// Where the application-state monitor learns of processes: /proc in production, a fake in tests.
class ProcessStatusSource {
 public:
  virtual ~ProcessStatusSource() = default;

  // The status of `pid`. Failure: absent when there is no such process. Any thread.
  virtual std::optional<ProcessStatus> status(pid_t pid) = 0;

  // The source reading /proc/<pid>/stat.
  static std::shared_ptr<ProcessStatusSource> system();
};

}  // namespace platform
