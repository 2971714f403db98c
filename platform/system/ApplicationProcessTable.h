#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace platform {

// Which running processes belong to which application bundle ID. Linux has no application
// registry, so whoever learns of a client process and its bundle ID (the IPC admission of
// clients) notes it here, and the application-state monitors watch the processes of the
// bundle IDs they are interested in.
class ApplicationProcessTable {
 public:
  struct Entry {
    std::string bundleID;
    pid_t pid = 0;
    uint64_t startTime = 0;  // see PLSApplicationStateProcessStartTimeKey
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // The process-wide table. Any thread.
  static std::shared_ptr<ApplicationProcessTable> shared();

  // Records a process of `bundleID`; noting the same process again replaces its bundle ID. An
  // empty bundle ID or a pid of 0 or less is ignored. Any thread.
  void noteProcess(const std::string& bundleID, pid_t pid, uint64_t startTime);

  // Forgets one process (pid and start time must both match). Any thread.
  void forgetProcess(pid_t pid, uint64_t startTime);

  // The processes of the given bundle IDs, in the order they were noted. Any thread.
  std::vector<Entry> processesFor(const std::set<std::string>& bundleIDs) const;

  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace platform
