#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace platform {

// Who is at the other end of a connection, read once when it is accepted: the process id,
// user and group, the process's start time (clock ticks after boot, field 22 of
// /proc/<pid>/stat) and the executable's path. Pid and start time together name one process:
// a later process that reuses the pid has another start time.
struct AuditToken {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  uint64_t startTime = 0;
  std::string executablePath;  // empty when it could not be read

  // The same process: pid, start time and user equal.
  bool isSameProcess(const AuditToken& other) const {
    return pid == other.pid && startTime == other.startTime && uid == other.uid;
  }
  friend bool operator==(const AuditToken&, const AuditToken&) = default;

  // "pid 123 (uid 1000, /usr/bin/x)" for logs.
  std::string description() const;
};

}  // namespace platform
