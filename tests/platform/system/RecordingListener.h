/*
 * Gives the tests a listener that turns each callback into a line of text. Each override passes
 * its own name to one helper, which checks the current queue and appends to a log that several
 * listeners may share, so the log shows the order across listeners.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/Queue.h"
#include "platform/system/QLSystemMonitorListener.h"

namespace hvxtest {

// A listener that writes "<tag> <callback>" to a shared log, and notes any call made off the
// main queue.
class RecordingListener : public QLSystemMonitorListener {
 public:
  RecordingListener(std::string tag, std::shared_ptr<std::vector<std::string>> log)
      : tag_(std::move(tag)), log_(std::move(log)) {}

  void systemDidLock() override { note("systemDidLock"); }
  void systemDidEnterDataProtectionLock() override { note("systemDidEnterDataProtectionLock"); }
  void systemDidLeaveFirstDataProtectionLock() override { note("systemDidLeaveFirstDataProtectionLock"); }
  void systemDidLeaveDataProtectionLock() override { note("systemDidLeaveDataProtectionLock"); }
  void systemWillSleep() override { note("systemWillSleep"); }
  void systemDidWake() override { note("systemDidWake"); }
  void systemDidEnterMemoryPressure() override { note("systemDidEnterMemoryPressure"); }
  void systemDidLeaveMemoryPressure() override { note("systemDidLeaveMemoryPressure"); }
  void systemDidFinishMigration() override { note("systemDidFinishMigration"); }
  void systemDidStartBackup() override { note("systemDidStartBackup"); }
  void systemDidStopBackup() override { note("systemDidStopBackup"); }
  void systemRestoreStateDidChange() override { note("systemRestoreStateDidChange"); }
  void systemScreenDidPowerDown() override { note("systemScreenDidPowerDown"); }

  bool calledOffMain() const { return calledOffMain_; }

 private:
  // With the tag "early", a lock adds "early systemDidLock". The vector has no lock of its own, so
  // calls must not overlap.
  void note(const char* callback) {
    if (!platform::Queue::current().isMain()) calledOffMain_ = true;
    log_->push_back(tag_ + " " + callback);
  }

  std::string tag_;
  std::shared_ptr<std::vector<std::string>> log_;
  // Stays true once set: a single call off the main queue is enough, whatever follows.
  bool calledOffMain_ = false;
};

}  // namespace hvxtest
