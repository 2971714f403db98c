/*
 * Polls the status of the processes listed for the interested bundle IDs and calls the handler
 * once for each change of state. Setters change the shared fields under mutex_ and then let
 * updateTimerLocked start or stop the timer to match. Timer and checkNow both run poll on the
 * serial queue, so polls do not overlap and known_, which poll alone uses here, needs no lock.
 */
#include "platform/system/PLSApplicationStateMonitor.h"

std::shared_ptr<PLSApplicationStateMonitor> PLSApplicationStateMonitor::create(
    std::shared_ptr<platform::ProcessStatusSource> source, std::shared_ptr<platform::ApplicationProcessTable> table) {
  return std::make_shared<PLSApplicationStateMonitor>(std::move(source), std::move(table));
}

PLSApplicationStateMonitor::PLSApplicationStateMonitor(std::shared_ptr<platform::ProcessStatusSource> source,
                                                       std::shared_ptr<platform::ApplicationProcessTable> table)
    : queue_(platform::Queue::serial("com.vexlo.halvix.application-state")),
      source_(std::move(source)),
      table_(std::move(table)) {}

PLSApplicationStateMonitor::~PLSApplicationStateMonitor() {
  if (timer_) timer_->invalidate();
}

void PLSApplicationStateMonitor::setHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
  updateTimerLocked();
}

void PLSApplicationStateMonitor::updateInterestedBundleIDs(const std::vector<std::string>& bundleIDs) {
  std::lock_guard<std::mutex> lock(mutex_);
  interested_.clear();
  for (const std::string& bundleID : bundleIDs) {
    if (!bundleID.empty()) interested_.insert(bundleID);
  }
  updateTimerLocked();
}

std::vector<std::string> PLSApplicationStateMonitor::interestedBundleIDs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<std::string>(interested_.begin(), interested_.end());
}

// The caller must hold mutex_. A timer exists only while a handler, at least one bundle ID, a
// source and a table are present; once invalidated_ is set, a later setHandler starts none.
void PLSApplicationStateMonitor::updateTimerLocked() {
  const bool wanted = !invalidated_ && handler_ && !interested_.empty() && source_ && table_;
  if (wanted && !timer_) {
    // A strong reference in the timer's block would keep the monitor alive through its own timer,
    // and the destructor that stops it would never run.
    std::weak_ptr<PLSApplicationStateMonitor> weak = weak_from_this();
    timer_ = platform::Timer::start(queue_, kPollIntervalSeconds, kPollIntervalSeconds, [weak] {
      if (auto self = weak.lock()) self->poll();
    });
  } else if (!wanted && timer_) {
    timer_->invalidate();
    timer_.reset();
  }
}

void PLSApplicationStateMonitor::checkNow() {
  std::weak_ptr<PLSApplicationStateMonitor> weak = weak_from_this();
  queue_.async([weak] {
    if (auto self = weak.lock()) self->poll();
  });
}

void PLSApplicationStateMonitor::invalidate() {
  std::lock_guard<std::mutex> lock(mutex_);
  invalidated_ = true;
  handler_ = nullptr;
  updateTimerLocked();
}

void PLSApplicationStateMonitor::poll() {
  Handler handler;
  std::set<std::string> interested;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (invalidated_ || !handler_ || !source_ || !table_) return;
    // Copies are taken so that the status reads and the handler run without the lock; the handler
    // may then call back into this object without deadlock.
    handler = handler_;
    interested = interested_;
  }
  std::map<std::pair<pid_t, uint64_t>, int64_t> seen;
  std::vector<hvx::ValueDictionary> changes;
  for (const platform::ApplicationProcessTable::Entry& process : table_->processesFor(interested)) {
    const auto key = std::make_pair(process.pid, process.startTime);
    std::optional<platform::ProcessStatus> status = source_->status(process.pid);
    int64_t state = PLSApplicationStateRunning;
    // A different start time means the pid now belongs to another process, so the noted one has
    // ended: noted with 100, found with 250, reported as terminated.
    if (!status || status->startTime != process.startTime) {
      state = PLSApplicationStateTerminated;
    } else if (status->stopped()) {
      state = PLSApplicationStateSuspended;
    }
    auto known = known_.find(key);
    // A process not seen before is taken to have been running, so a running newcomer is not
    // reported but a stopped one is.
    const int64_t before = known == known_.end() ? PLSApplicationStateRunning : known->second;
    seen[key] = state;
    if (state == before) continue;
    hvx::ValueDictionary change;
    change.set(std::string(PLSApplicationStateProcessIDKey), hvx::Value(static_cast<int64_t>(process.pid)));
    change.set(std::string(PLSApplicationStateKey), hvx::Value(state));
    change.set(std::string(PLSApplicationStateBundleIDKey), hvx::Value(process.bundleID));
    change.set(std::string(PLSApplicationStateProcessStartTimeKey), hvx::Value(process.startTime));
    changes.push_back(std::move(change));
  }
  known_ = std::move(seen);  // processes no longer listed are forgotten
  for (const hvx::ValueDictionary& change : changes) {
    {
      // Checked before each call, so invalidating from inside the handler drops the remaining
      // changes.
      std::lock_guard<std::mutex> lock(mutex_);
      if (invalidated_) return;
    }
    handler(change);
  }
}
