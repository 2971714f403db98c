/*
 * Keeps the simulated device state behind one mutex and tells listeners about changes. A driving
 * call alters the state under the mutex, passes a changed lock state on to the protection object,
 * then lets go of the mutex and queues one main-queue task per callback. Each task looks up the
 * listeners when it runs and calls them without the mutex, so a callback may call back into the
 * monitor. The queued tasks reach the monitor through weak_from_this, so it has to be owned by a
 * shared_ptr.
 */
#include "platform/system/QLSystemMonitor.h"

#include <algorithm>

#include "platform/instances/Instances.h"
#include "platform/log/QLLog.h"
#include "platform/paths/RootDirectory.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"

namespace {

constexpr hvx::LogHandle kSystemMonitorLog = OSLogHandleForHVXCategory("SystemMonitor");

using LockState = platform::SettableProtectionState::LockState;

// Takes the member pointer and the logged text from the same word, so the log cannot name another
// callback than the one made.
#define HVX_ANNOUNCEMENT(name) \
  { &QLSystemMonitorListener::name, #name }

}  // namespace

std::shared_ptr<QLSystemMonitor> QLSystemMonitor::sharedInstance() {
  return hvx::Instances::sharedInstance<QLSystemMonitor>();
}

std::shared_ptr<QLSystemMonitor> QLSystemMonitor::fromConfiguration() {
  std::string warning;
  std::filesystem::path file;
  // Without a root the path stays empty, and fromFile then gives the defaults with no warning.
  if (!platform::RootDirectory::current().empty()) file = platform::RootDirectory::conf() / "system-monitor.plist";
  QLSystemMonitorState initial = QLSystemMonitorState::fromFile(file, &warning);
  if (!warning.empty()) QLWarn(kSystemMonitorLog, "System monitor configuration: %@", warning);
  return QLSystemMonitor::create(initial);
}

std::shared_ptr<QLSystemMonitor> QLSystemMonitor::create(const QLSystemMonitorState& initial,
                                                         std::shared_ptr<platform::SettableProtectionState> protection) {
  return std::make_shared<QLSystemMonitor>(initial, std::move(protection));
}

QLSystemMonitor::QLSystemMonitor(const QLSystemMonitorState& initial,
                                 std::shared_ptr<platform::SettableProtectionState> protection)
    : state_(initial), screenChanged_{platform::Clock::now()}, protection_(std::move(protection)) {
  // Before the first unlock the device counts as locked. An initial state with both flags false is
  // corrected here, or the queries would report it unlocked while the protection object is told
  // beforeFirstUnlock.
  if (!state_.unlockedSinceBoot) state_.locked = true;
  if (protection_) {
    // The first unlock is tested before the lock flag: both conditions hold before the first
    // unlock, and the other order would choose the plain locked state.
    protection_->restart(!state_.unlockedSinceBoot ? LockState::beforeFirstUnlock
                         : state_.locked           ? LockState::locked
                                                   : LockState::unlocked);
  }
}

// ---- queries ----

bool QLSystemMonitor::systemIsShuttingDown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.shuttingDown;
}

bool QLSystemMonitor::isUnderFirstDataProtectionLock() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !state_.unlockedSinceBoot;
}

bool QLSystemMonitor::isUnderDataProtectionLock() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.locked;
}

bool QLSystemMonitor::isSystemLocked() const { return isUnderDataProtectionLock(); }

bool QLSystemMonitor::isSetup() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.setup;
}

bool QLSystemMonitor::isAsleep() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.asleep;
}

bool QLSystemMonitor::isUnderMemoryPressure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.underMemoryPressure;
}

bool QLSystemMonitor::hasFinishedMigration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.migrationFinished;
}

bool QLSystemMonitor::isBackingUp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.backingUp;
}

bool QLSystemMonitor::isScreenLit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.screenLit;
}

hvx::Date QLSystemMonitor::dateScreenLightLastChanged() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return screenChanged_;
}

bool QLSystemMonitor::isFastUserSwitched() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.fastUserSwitched;
}

QLSystemMonitorState QLSystemMonitor::state() const {
  // The copy is made under one lock, so its fields belong to the same moment, which several
  // separate queries cannot promise.
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

// ---- switches ----

void QLSystemMonitor::setActive(bool active) {
  std::lock_guard<std::mutex> lock(mutex_);
  active_ = active;
}

bool QLSystemMonitor::isActive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_;
}

void QLSystemMonitor::setReceivesMemoryWarnings(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  receivesMemoryWarnings_ = on;
}

void QLSystemMonitor::setUsesPowerNotifications(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  usesPowerNotifications_ = on;
}

void QLSystemMonitor::setWatchesSystemLockState(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  watchesSystemLockState_ = on;
}

void QLSystemMonitor::setWatchesDataProtectionLockState(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  watchesDataProtectionLockState_ = on;
}

void QLSystemMonitor::setWatchesScreenLightState(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  watchesScreenLightState_ = on;
}

// ---- listeners ----

void QLSystemMonitor::add(std::vector<ListenerEntry>& list, const std::weak_ptr<QLSystemMonitorListener>& listener) {
  std::shared_ptr<QLSystemMonitorListener> strong = listener.lock();
  if (!strong) return;
  // Dead entries go before the comparison below: a new listener may be allocated at the address of
  // a dead one and would otherwise be taken for already listed.
  std::erase_if(list, [](const ListenerEntry& e) { return e.listener.expired(); });
  for (const ListenerEntry& entry : list) {
    if (entry.identity == strong.get()) return;
  }
  list.push_back(ListenerEntry{strong.get(), listener});
}

void QLSystemMonitor::remove(std::vector<ListenerEntry>& list, const QLSystemMonitorListener* listener) {
  // Only the address is compared and the pointer is never dereferenced. Dead entries are swept out
  // on the way.
  std::erase_if(list, [listener](const ListenerEntry& e) { return e.identity == listener || e.listener.expired(); });
}

void QLSystemMonitor::addListener(const std::weak_ptr<QLSystemMonitorListener>& listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  add(listeners_, listener);
}

void QLSystemMonitor::addEarlyListener(const std::weak_ptr<QLSystemMonitorListener>& listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  add(earlyListeners_, listener);
}

void QLSystemMonitor::removeListener(const QLSystemMonitorListener* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  remove(listeners_, listener);
}

void QLSystemMonitor::removeEarlyListener(const QLSystemMonitorListener* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  remove(earlyListeners_, listener);
}

void QLSystemMonitor::announce(std::initializer_list<Announcement> announcements) {
  // The tasks hold the monitor weakly, so waiting announcements do not keep it alive; a task that
  // runs after it is gone does nothing.
  std::weak_ptr<QLSystemMonitor> weak = weak_from_this();
  for (const Announcement& announcement : announcements) {
    QLLog(kSystemMonitorLog, "Announcing %s", announcement.name);
    // The announcement is captured by value, because the initializer list's array no longer exists
    // when the task runs.
    platform::Queue::main().async([weak, announcement] {
      if (auto self = weak.lock()) self->deliver(announcement);
    });
  }
}

void QLSystemMonitor::deliver(const Announcement& announcement) {
  // Looked up at delivery time, so a listener removed in between is not called.
  std::vector<std::shared_ptr<QLSystemMonitorListener>> order;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Strong references keep the listeners alive for the calls made after the mutex is released.
    // Early listeners go in first, and the search in order drops repeats: early {a, b} and others
    // {b, c} give a, b, c.
    for (const std::vector<ListenerEntry>* list : {&earlyListeners_, &listeners_}) {
      for (const ListenerEntry& entry : *list) {
        std::shared_ptr<QLSystemMonitorListener> strong = entry.listener.lock();
        if (!strong) continue;
        if (std::find(order.begin(), order.end(), strong) != order.end()) continue;
        order.push_back(std::move(strong));
      }
    }
  }
  for (const auto& listener : order) {
    // A listener removed by an earlier one during this delivery is skipped.
    bool stillListening = false;
    {
      // The mutex covers only this check. It is not recursive, so a callback that queries the
      // monitor or removes a listener would deadlock if it were still held. An entry in either
      // list is enough, so a listener taken off just one of its two lists is still called.
      std::lock_guard<std::mutex> lock(mutex_);
      for (const std::vector<ListenerEntry>* list : {&earlyListeners_, &listeners_}) {
        for (const ListenerEntry& entry : *list) stillListening = stillListening || entry.identity == listener.get();
      }
    }
    // The callbacks are virtual, so the call through the member pointer reaches the listener's
    // override.
    if (stillListening) ((*listener).*announcement.callback)();
  }
}

// ---- driving ----

void QLSystemMonitor::applyProtectionLocked() {
  // The caller holds mutex_, so the protection object gets the lock states in the order they were
  // made. Without such an object only the monitor's own state changes.
  if (!protection_) return;
  if (!state_.unlockedSinceBoot) {
    protection_->restart(LockState::beforeFirstUnlock);
  } else {
    protection_->setLockState(state_.locked ? LockState::locked : LockState::unlocked);
  }
}

// Sets one flag and tells whether it differed, in a single step under the mutex: of two threads
// setting the same new value, just one gets true. The lock flags are not set through here, since
// they must change together with the protection object.
bool QLSystemMonitor::flip(bool QLSystemMonitorState::*field, bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_.*field == value) return false;
  state_.*field = value;
  return true;
}

bool QLSystemMonitor::lock() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The flag is already true before the first unlock, so locking then changes and announces
    // nothing.
    if (state_.locked) return false;
    state_.locked = true;
    applyProtectionLocked();
  }
  announce({HVX_ANNOUNCEMENT(systemDidLock), HVX_ANNOUNCEMENT(systemDidEnterDataProtectionLock)});
  return true;
}

bool QLSystemMonitor::unlock() {
  bool first = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!state_.locked) return false;
    // This has to be read before unlockedSinceBoot is set below; afterwards no unlock would count
    // as the first.
    first = !state_.unlockedSinceBoot;
    state_.locked = false;
    state_.unlockedSinceBoot = true;
    applyProtectionLocked();
  }
  if (first) {
    announce({HVX_ANNOUNCEMENT(systemDidLeaveFirstDataProtectionLock), HVX_ANNOUNCEMENT(systemDidLeaveDataProtectionLock)});
  } else {
    announce({HVX_ANNOUNCEMENT(systemDidLeaveDataProtectionLock)});
  }
  return true;
}

bool QLSystemMonitor::firstUnlock() {
  // Once the device has been unlocked since boot this gives false, even if it is locked again,
  // where unlock would open it.
  if (!isUnderFirstDataProtectionLock()) return false;
  return unlock();
}

void QLSystemMonitor::returnToFirstLock() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Both flags change under one lock, so no query sees a state before the first unlock that is not
  // locked.
  state_.unlockedSinceBoot = false;
  state_.locked = true;
  applyProtectionLocked();
}

bool QLSystemMonitor::sleep() {
  if (!flip(&QLSystemMonitorState::asleep, true)) return false;
  announce({HVX_ANNOUNCEMENT(systemWillSleep)});
  return true;
}

void QLSystemMonitor::wake() {
  // The result of flip is not looked at, so waking a device that is already awake is announced as
  // well.
  flip(&QLSystemMonitorState::asleep, false);
  announce({HVX_ANNOUNCEMENT(systemDidWake)});
}

bool QLSystemMonitor::setUnderMemoryPressure(bool on) {
  if (!flip(&QLSystemMonitorState::underMemoryPressure, on)) return false;
  if (on) {
    announce({HVX_ANNOUNCEMENT(systemDidEnterMemoryPressure)});
  } else {
    announce({HVX_ANNOUNCEMENT(systemDidLeaveMemoryPressure)});
  }
  return true;
}

void QLSystemMonitor::finishMigration() {
  flip(&QLSystemMonitorState::migrationFinished, true);
  announce({HVX_ANNOUNCEMENT(systemDidFinishMigration)});
}

bool QLSystemMonitor::setBackingUp(bool on) {
  if (!flip(&QLSystemMonitorState::backingUp, on)) return false;
  if (on) {
    announce({HVX_ANNOUNCEMENT(systemDidStartBackup)});
  } else {
    announce({HVX_ANNOUNCEMENT(systemDidStopBackup)});
  }
  return true;
}

bool QLSystemMonitor::setSetup(bool done) {
  if (!flip(&QLSystemMonitorState::setup, done)) return false;
  announce({HVX_ANNOUNCEMENT(systemRestoreStateDidChange)});
  return true;
}

bool QLSystemMonitor::setShuttingDown(bool on) { return flip(&QLSystemMonitorState::shuttingDown, on); }

bool QLSystemMonitor::setScreenLit(bool lit) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Setting the same value again leaves the date alone. The flag and its date change under one
    // lock, which flip could not do.
    if (state_.screenLit == lit) return false;
    state_.screenLit = lit;
    screenChanged_ = hvx::Date{platform::Clock::now()};
  }
  // Lighting up has no callback: the state and the date change, and the call still returns true.
  if (!lit) announce({HVX_ANNOUNCEMENT(systemScreenDidPowerDown)});
  return true;
}

bool QLSystemMonitor::setFastUserSwitched(bool on) { return flip(&QLSystemMonitorState::fastUserSwitched, on); }
