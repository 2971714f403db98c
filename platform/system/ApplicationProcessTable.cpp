/*
 * Keeps a mutex-guarded list of processes and their bundle IDs, searched linearly and handed out
 * as copies, so callers hold no reference into it after the lock is released.
 */
#include "platform/system/ApplicationProcessTable.h"

#include <algorithm>

namespace platform {

std::shared_ptr<ApplicationProcessTable> ApplicationProcessTable::shared() {
  static const std::shared_ptr<ApplicationProcessTable> table = std::make_shared<ApplicationProcessTable>();
  return table;
}

void ApplicationProcessTable::noteProcess(const std::string& bundleID, pid_t pid, uint64_t startTime) {
  if (bundleID.empty() || pid <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // A process is identified by pid and start time together. When pid 500 is reused with a new
  // start time, a second entry is added and the old one stays until forgetProcess removes it.
  for (Entry& entry : entries_) {
    if (entry.pid == pid && entry.startTime == startTime) {
      entry.bundleID = bundleID;
      return;
    }
  }
  entries_.push_back(Entry{bundleID, pid, startTime});
}

void ApplicationProcessTable::forgetProcess(pid_t pid, uint64_t startTime) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.pid == pid && e.startTime == startTime; });
}

std::vector<ApplicationProcessTable::Entry> ApplicationProcessTable::processesFor(
    const std::set<std::string>& bundleIDs) const {
  std::vector<Entry> out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& entry : entries_) {
    if (bundleIDs.count(entry.bundleID)) out.push_back(entry);
  }
  return out;
}

void ApplicationProcessTable::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

}  // namespace platform
