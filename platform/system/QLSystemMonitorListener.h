#pragma once

// What the system monitor tells its listeners, on the main queue. Every operation does nothing
// unless a listener overrides it, so each listener implements only what it reacts to.
class QLSystemMonitorListener {
 public:
  virtual ~QLSystemMonitorListener() = default;

  virtual void systemDidLock() {}
  virtual void systemDidEnterDataProtectionLock() {}
  virtual void systemDidLeaveFirstDataProtectionLock() {}  // the first unlock since boot
  virtual void systemDidLeaveDataProtectionLock() {}       // every unlock
  virtual void systemWillSleep() {}
  virtual void systemDidWake() {}
  virtual void systemDidEnterMemoryPressure() {}
  virtual void systemDidLeaveMemoryPressure() {}
  virtual void systemDidFinishMigration() {}
  virtual void systemDidStartBackup() {}
  virtual void systemDidStopBackup() {}
  virtual void systemRestoreStateDidChange() {}  // setup (restore) finished or started again
  virtual void systemScreenDidPowerDown() {}
};
