#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/keychain/SettableProtectionState.h"
#include "platform/system/QLSystemMonitorListener.h"
#include "platform/system/QLSystemMonitorState.h"
#include "platform/value/Date.h"

// The device's state as the daemon sees it: shutting down, lock and data-protection lock
// (first unlock since boot included), sleep, memory pressure, migration, backup, setup, screen.
// On Linux nothing outside drives it by itself: tests call the driving operations, and in a
// running daemon the control socket does (addSystemMonitorControlCommands, `hvxctl lock`).
//
// The lock state drives the credential store's protection state (by default
// SettableProtectionState::processDefault()), so class A items close while locked and class C
// items until the first unlock.
//
// A change applies at once (the queries see it when the driving call returns); listeners hear
// of it afterwards on the main queue, one task per callback in the order the changes were
// made. Early listeners hear each callback before the other listeners; a listener in both lists
// hears it once, as an early one. Listeners are held weakly: one that has gone away is skipped
// and dropped. The watch and delivery switches (setActive, setWatches...) are recorded; every
// listener hears every change whatever they say.
class QLSystemMonitor : public std::enable_shared_from_this<QLSystemMonitor> {
 public:
  // The process's monitor, from the instance table (hvx::Instances); null without a factory.
  // Any thread.
  static std::shared_ptr<QLSystemMonitor> sharedInstance();
  // The program's factory (platform::installPlatformFactories): a monitor in the state of
  // conf/system-monitor.plist (the defaults without a root or a readable file).
  static std::shared_ptr<QLSystemMonitor> fromConfiguration();

  // A monitor starting from `initial`, driving `protection`. Any thread.
  static std::shared_ptr<QLSystemMonitor> create(
      const QLSystemMonitorState& initial = {},
      std::shared_ptr<platform::SettableProtectionState> protection = platform::SettableProtectionState::processDefault());

  explicit QLSystemMonitor(const QLSystemMonitorState& initial,
                           std::shared_ptr<platform::SettableProtectionState> protection);
  QLSystemMonitor(const QLSystemMonitor&) = delete;
  QLSystemMonitor& operator=(const QLSystemMonitor&) = delete;

  // ---- queries: any thread ----
  bool systemIsShuttingDown() const;
  bool isUnderFirstDataProtectionLock() const;  // not unlocked since boot
  bool isUnderDataProtectionLock() const;       // locked now (before the first unlock too)
  bool isSystemLocked() const;                  // the same: the screen lock is the data lock here
  bool isSetup() const;
  bool isAsleep() const;
  bool isUnderMemoryPressure() const;
  bool hasFinishedMigration() const;
  bool isBackingUp() const;
  bool isScreenLit() const;
  hvx::Date dateScreenLightLastChanged() const;
  bool isFastUserSwitched() const;
  QLSystemMonitorState state() const;

  // ---- switches the daemon sets at start-up; recorded only. Any thread ----
  void setActive(bool active);
  bool isActive() const;
  void setReceivesMemoryWarnings(bool on);
  void setUsesPowerNotifications(bool on);
  void setWatchesSystemLockState(bool on);
  void setWatchesDataProtectionLockState(bool on);
  void setWatchesScreenLightState(bool on);

  // ---- listeners: any thread; callbacks on the main queue ----
  // Adding a listener already in the list does nothing.
  void addListener(const std::weak_ptr<QLSystemMonitorListener>& listener);
  void addEarlyListener(const std::weak_ptr<QLSystemMonitorListener>& listener);
  // Removes it; a callback already handed to the main queue is not made to it afterwards.
  void removeListener(const QLSystemMonitorListener* listener);
  void removeEarlyListener(const QLSystemMonitorListener* listener);

  // ---- driving (control socket, tests). Any thread. Each returns true when the state changed
  // (and listeners will hear of it), false when there was nothing to do. ----
  bool lock();         // systemDidLock, systemDidEnterDataProtectionLock
  bool unlock();       // at the first: systemDidLeaveFirstDataProtectionLock; then systemDidLeaveDataProtectionLock
  bool firstUnlock();  // unlock, only while under the first lock since boot
  void returnToFirstLock();  // as after a restart: locked, not unlocked since boot; nobody hears
  bool sleep();        // systemWillSleep
  void wake();         // systemDidWake, also without a sleep before (a spurious wake)
  bool setUnderMemoryPressure(bool on);  // systemDidEnter/LeaveMemoryPressure
  void finishMigration();                // systemDidFinishMigration, every time
  bool setBackingUp(bool on);            // systemDidStart/StopBackup
  bool setSetup(bool done);              // systemRestoreStateDidChange
  bool setShuttingDown(bool on);         // nobody hears
  bool setScreenLit(bool lit);           // going dark: systemScreenDidPowerDown
  bool setFastUserSwitched(bool on);     // nobody hears

 private:
  using Callback = void (QLSystemMonitorListener::*)();
  struct Announcement {
    Callback callback;
    const char* name;  // for the log
  };
  struct ListenerEntry {
    const QLSystemMonitorListener* identity;
    std::weak_ptr<QLSystemMonitorListener> listener;
  };

  static void add(std::vector<ListenerEntry>& list, const std::weak_ptr<QLSystemMonitorListener>& listener);
  static void remove(std::vector<ListenerEntry>& list, const QLSystemMonitorListener* listener);
  void announce(std::initializer_list<Announcement> announcements);
  void deliver(const Announcement& announcement);
  void applyProtectionLocked();
  bool flip(bool QLSystemMonitorState::*field, bool value);

  mutable std::mutex mutex_;
  QLSystemMonitorState state_;
  hvx::Date screenChanged_;
  bool active_ = false;
  bool receivesMemoryWarnings_ = false;
  bool usesPowerNotifications_ = false;
  bool watchesSystemLockState_ = false;
  bool watchesDataProtectionLockState_ = false;
  bool watchesScreenLightState_ = false;
  std::vector<ListenerEntry> earlyListeners_;
  std::vector<ListenerEntry> listeners_;
  std::shared_ptr<platform::SettableProtectionState> protection_;
};
