#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>

#include "platform/procfs/ProcessStatus.h"

namespace platform {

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
