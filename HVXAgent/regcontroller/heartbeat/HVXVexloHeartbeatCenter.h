#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "HVXAgent/regcontroller/api/HVXVexloHeartbeatCenter.h"
#include "HVXAgent/regcontroller/heartbeat/RenewalBackoff.h"
#include "platform/notifications/NotificationObserverToken.h"
#include "platform/runtime/QLTimer.h"
#include "platform/system/QLSystemMonitorListener.h"

class QLSystemMonitor;

namespace hvx::regcontroller {

// The daemon's server registration heartbeat (the api class says what it is for): the records
// it keeps registered, one waking timer for the first of them to come due, the run that hands
// each due record to the device registration center (the registration controller as the
// fall-back), and the re-checks after a wake, a server-bag reload or a telephony change.
//
// Everything runs on the main queue and takes no lock: the callers, the timer, the delayed
// re-arming and the observers all run there. The timer, the re-arming and the observers hold the
// center weakly.
class HVXVexloHeartbeatCenter final : public ::HVXVexloHeartbeatCenter,
                                      public QLSystemMonitorListener,
                                      public std::enable_shared_from_this<HVXVexloHeartbeatCenter> {
 public:
  static constexpr const char* kTimerName = "com.vexlo.halvix.registration-hbi";
  static constexpr const char* kIntervalBagKey = "vc-registration-hbi";
  // The interval when the bag has none or one under the floor (30 days), and the floor.
  static constexpr double kDefaultRegistrationHBI = 2592000;
  static constexpr double kMinimumRegistrationHBI = 580;
  // Past a year the registrations would never be refreshed: such an interval counts as missing.
  static constexpr double kMaximumRegistrationHBI = 31536000;
  // Updates within this many seconds of the first lead to one re-arming.
  static constexpr double kUpdateDelay = 10;
  // The earliest the timer fires after it is armed.
  static constexpr double kMinimumTimeToNextHeartbeat = 1;

  // The center, a listener of the system monitor. Never null. Main queue.
  static std::shared_ptr<HVXVexloHeartbeatCenter> create();
  // Stops the timer, the re-arming and the observers and leaves the system monitor.
  ~HVXVexloHeartbeatCenter() override;
  HVXVexloHeartbeatCenter(const HVXVexloHeartbeatCenter&) = delete;
  HVXVexloHeartbeatCenter& operator=(const HVXVexloHeartbeatCenter&) = delete;

  // ---- ::HVXVexloHeartbeatCenter ----
  void updateHeartbeat() override;
  void checkHeartbeat() override;
  double registrationHBI() override;
  void addRegistrationInfo(const Registration& registration) override;
  void removeRegistrationInfo(const Registration& registration) override;

  // ---- QLSystemMonitorListener: a missed heartbeat runs now, a due one is aimed at its date ----
  void systemDidWake() override;

  // ---- the steps, for the notifications and tests ----

  // The heartbeat run: every due record to the center or the controller, then updateHeartbeat.
  void _serverHeartBeat(QLTimer* timer);
  void _serverHeartBeatTimerHit(QLTimer* timer);
  // Whether the record is due; `remaining` (may be null) gets its time left in seconds.
  bool _registrationNeedsRenewal(const Registration& registration, double* remaining);
  double _nextRegistrationHeartbeatTime();
  std::vector<Registration> _registrationsPendingHeartbeat();
  void _updateRegistrationHeartbeat();
  void reallyUpdateRegistrationHeartbeat();
  void _startRegistrationHeartbeat();
  void _stopRegistrationHeartbeat();
  void _registrationStateChangedNotification();
  void _bagReloaded();

  // ---- state, for tests ----
  const std::optional<std::vector<Registration>>& registrations() const { return registrations_; }
  const std::shared_ptr<QLTimer>& registrationHeartbeatTimer() const { return registrationHeartbeatTimer_; }
  // The wall-clock date the armed timer is due; kept after it stops.
  std::optional<double> registrationHeartbeatDate() const { return registrationHeartbeatDate_; }
  bool pendingHeartbeat() const { return pendingHeartbeat_; }
  double baseRegistrationHBI() const { return baseRegistrationHBI_; }
  bool isObserving() const { return !observers_.empty(); }
  const RenewalBackoff& backoff() const { return backoff_; }

 private:
  HVXVexloHeartbeatCenter() = default;
  bool isEligible(const Registration& registration, bool log) const;
  bool isBeingRegistered(const Registration& registration) const;
  void observeNotifications();
  void stopObserving();
  void armTimer(double delay);

  std::optional<std::vector<Registration>> registrations_;
  std::shared_ptr<QLTimer> registrationHeartbeatTimer_;
  std::optional<double> registrationHeartbeatDate_;
  bool pendingHeartbeat_ = false;
  double baseRegistrationHBI_ = 0;
  RenewalBackoff backoff_;
  std::vector<platform::NotificationObserverToken> observers_;
  std::weak_ptr<QLSystemMonitor> systemMonitor_;
};

}  // namespace hvx::regcontroller
