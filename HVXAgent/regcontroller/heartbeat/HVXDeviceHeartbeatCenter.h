#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/regcontroller/api/HVXDeviceHeartbeatCenter.h"
#include "platform/runtime/QLTimer.h"
#include "platform/system/QLSystemMonitorListener.h"

class QLSystemMonitor;

namespace hvx::regcontroller {

// The daemon's device heartbeat (the api class says what it is for): the expiry of each user's
// list of other devices, rebuilt from the accounts, and one timer that does not wake the device:
// the expiry timer for the earliest expiry, or after it fired the rescue timer, which repeats the
// request while no answer moves the expiry forward.
//
// Main queue only; no lock. The timer holds the center weakly.
class HVXDeviceHeartbeatCenter final : public ::HVXDeviceHeartbeatCenter,
                                       public QLSystemMonitorListener,
                                       public std::enable_shared_from_this<HVXDeviceHeartbeatCenter> {
 public:
  static constexpr const char* kTimerName = "com.vexlo.halvix.device-hbi";
  static constexpr const char* kRescueIntervalBagKey = "vc-temporary-get-dependent-interval";
  // The rescue interval without a positive bag value, and its floor.
  static constexpr double kDefaultRescueInterval = 3600;
  static constexpr double kMinimumRescueInterval = 60;
  // A rescue further off than a week counts as missing.
  static constexpr double kMaximumRescueInterval = 604800;
  // An expiry found in the past becomes now plus this.
  static constexpr double kStaleExpiryDelay = 60;
  // The credential-store item of an older heartbeat, removed at setup.
  static constexpr const char* kOldItemService = "com.vexlo.hvx";
  static constexpr const char* kOldItemAccount = "DeviceHBI";

  // The center with an empty map, a listener of the system monitor. Never null. Main queue.
  static std::shared_ptr<HVXDeviceHeartbeatCenter> create();
  // Leaves the system monitor and stops the timer.
  ~HVXDeviceHeartbeatCenter() override;
  HVXDeviceHeartbeatCenter(const HVXDeviceHeartbeatCenter&) = delete;
  HVXDeviceHeartbeatCenter& operator=(const HVXDeviceHeartbeatCenter&) = delete;

  // ---- ::HVXDeviceHeartbeatCenter ----
  void setup() override;
  void accountsChanged() override;
  void resetExpiryForUser(const std::string& userID) override;

  // ---- QLSystemMonitorListener: the timer is armed again from the stored expiries ----
  void systemDidWake() override;

  // The rescue interval: the bag's value when positive (at least 60 s), else 3600 s. Any thread.
  static double rescueInterval();

  // Logs the map and the next heartbeat date.
  void printInfo();
  void invalidateTimer();

  // ---- the steps, for tests ----
  void _heartBeat();
  // The next expiry date (seconds since 2001); none when the map is empty and no override is on.
  std::optional<double> _getNextExpirationDate();
  bool _scheduleDependantRegistrations();
  void _scheduleRescueHeartBeat();
  void _updateDependantRegistrations();
  void _updateExpiryForUser(double secondsSince1970, const std::string& userID);
  bool _fetchExpiryDatesIfNecessary();
  void _cleanupKeychain();

  // ---- state, for tests ----
  // Expiries in seconds since 1970, by user ID.
  const std::map<std::string, double>& usersToHeartbeatDatesMap() const { return usersToHeartbeatDatesMap_; }
  const std::shared_ptr<QLTimer>& getDependantHeartbeatTimer() const { return getDependantHeartbeatTimer_; }
  bool isSetup() const { return isSetup_; }
  // Whether the armed timer is the rescue timer.
  bool isRescueTimerArmed() const { return timerArmed() && rescueArmed_; }
  bool timerArmed() const { return getDependantHeartbeatTimer_ && getDependantHeartbeatTimer_->isScheduled(); }
  // The wall-clock date (seconds since 2001) the armed timer aims at; none when none is armed.
  std::optional<double> timerFireDate() const;

 private:
  HVXDeviceHeartbeatCenter() = default;
  void armTimer(double delay, bool rescue);

  std::map<std::string, double> usersToHeartbeatDatesMap_;
  std::shared_ptr<QLTimer> getDependantHeartbeatTimer_;
  double timerFireDate_ = 0;
  bool rescueArmed_ = false;
  bool isSetup_ = false;
  std::weak_ptr<QLSystemMonitor> systemMonitor_;
};

}  // namespace hvx::regcontroller
