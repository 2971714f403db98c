/*
 * Answers both questions straight from /proc at each call and keeps nothing between calls.
 */
#include "platform/procfs/ProcessIdentity.h"

#include <unistd.h>

#include "platform/procfs/ProcessStatus.h"

namespace platform {

std::optional<uint64_t> ProcessIdentity::startTime(pid_t pid) {
  std::optional<ProcessStatus> status = ProcessStatus::read(pid);
  if (!status) return std::nullopt;
  return status->startTime;
}

std::string ProcessIdentity::executablePath(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/exe";
  char buffer[4096];
  const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
  // readlink cuts a long target without an error and adds no terminator, so a result that fills
  // the buffer counts as unreadable.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<size_t>(length));
}

}  // namespace platform
