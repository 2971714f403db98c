#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/Queue.h"
#include "platform/runtime/Timer.h"
#include "platform/system/ApplicationProcessTable.h"
#include "platform/system/PLSApplicationStateKeys.h"
#include "platform/system/ProcessStatusSource.h"
#include "platform/value/ValueDictionary.h"

// Reports state changes of the applications a client of the daemon runs in: a process that is
// stopped (state "T" or "t" in /proc/<pid>/stat) is suspended, one that is gone (or whose pid
// now names a process with another start time) has terminated, any other is running.
//
// It watches the processes that the ApplicationProcessTable lists for the bundle IDs given to
// updateInterestedBundleIDs, every kPollIntervalSeconds while there are any, and calls the
// handler on its own queue once per change with a dictionary of PLSApplicationStateProcessIDKey,
// PLSApplicationStateKey, PLSApplicationStateBundleIDKey and PLSApplicationStateProcessStartTimeKey.
// A process is assumed running when first seen, so a process that is already stopped then is
// reported at once; a terminated process is reported once.
class PLSApplicationStateMonitor : public std::enable_shared_from_this<PLSApplicationStateMonitor> {
 public:
  using Handler = std::function<void(const hvx::ValueDictionary& change)>;
  static constexpr double kPollIntervalSeconds = 1.0;

  // A monitor reading `source` for the processes of `table`. Any thread.
  static std::shared_ptr<PLSApplicationStateMonitor> create(
      std::shared_ptr<platform::ProcessStatusSource> source = platform::ProcessStatusSource::system(),
      std::shared_ptr<platform::ApplicationProcessTable> table = platform::ApplicationProcessTable::shared());

  PLSApplicationStateMonitor(std::shared_ptr<platform::ProcessStatusSource> source,
                             std::shared_ptr<platform::ApplicationProcessTable> table);
  ~PLSApplicationStateMonitor();
  PLSApplicationStateMonitor(const PLSApplicationStateMonitor&) = delete;
  PLSApplicationStateMonitor& operator=(const PLSApplicationStateMonitor&) = delete;

  // The handler for every change (empty: none). Any thread; it runs on queue().
  void setHandler(Handler handler);

  // The applications whose changes are reported, replacing the earlier list (empty entries are
  // left out). Any thread.
  void updateInterestedBundleIDs(const std::vector<std::string>& bundleIDs);
  std::vector<std::string> interestedBundleIDs() const;

  // Looks at the watched processes now instead of at the next tick. Any thread; the look
  // happens on queue().
  void checkNow();

  // Stops watching for good; no handler call starts afterwards (on queue(); from another thread
  // one already running may finish). Any thread.
  void invalidate();

  const platform::Queue& queue() const { return queue_; }

 private:
  void poll();
  void updateTimerLocked();

  const platform::Queue queue_;
  std::shared_ptr<platform::ProcessStatusSource> source_;
  std::shared_ptr<platform::ApplicationProcessTable> table_;

  mutable std::mutex mutex_;
  Handler handler_;
  std::set<std::string> interested_;
  std::shared_ptr<platform::Timer> timer_;
  bool invalidated_ = false;

  // Touched on queue_ only: the last state reported (or assumed) per process.
  std::map<std::pair<pid_t, uint64_t>, int64_t> known_;
};
