#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/device/DeviceFactsStore.h"
#include "platform/runtime/Timer.h"

// Waits for the device's networks to come up and tells which did, from the device facts: Wi-Fi
// (bit 0) is up while isWiFiUsable holds and its link quality is above 0, cellular (bit 1) while
// its link quality is above 0. The check completes with the requested networks that are up: as
// soon as Wi-Fi is (at `start` or after a facts reload); with cellular alone once the Wi-Fi
// time-out has passed (at once when Wi-Fi was not requested); at the overall time-out with
// whatever is up, possibly nothing. The completion runs once, on the main queue; the checker
// keeps itself alive until then.
//
// The options (0, 2, 5 from the sessions) select nothing here (docs/formats.md, "Network
// availability stand-in").
class QLNetworkAvailability : public std::enable_shared_from_this<QLNetworkAvailability> {
 public:
  static constexpr uint64_t kWiFiFlag = 1;
  static constexpr uint64_t kCellularFlag = 2;
  using Completion = std::function<void(uint64_t availableFlags)>;

  // Over the process's device facts.
  static std::shared_ptr<QLNetworkAvailability> initWithFlagsOptionsTimeoutWifiTimeoutCompletionBlock(
      uint64_t flags, uint64_t options, double timeout, double wifiTimeout, Completion completion);
  static std::shared_ptr<QLNetworkAvailability> createWithStore(std::shared_ptr<platform::DeviceFactsStore> store,
                                                                uint64_t flags, double timeout, double wifiTimeout,
                                                                Completion completion);
  ~QLNetworkAvailability();

  // Starts the wait. Main queue; a second call does nothing.
  void start();

  // What the facts say is up now, of the requested flags. Any thread.
  uint64_t availableNow() const;

  QLNetworkAvailability(std::shared_ptr<platform::DeviceFactsStore> store, uint64_t flags, double timeout,
                        double wifiTimeout, Completion completion);

 private:
  void finishWith(uint64_t flags);
  void reconsider(bool overallTimeoutPassed);

  const std::shared_ptr<platform::DeviceFactsStore> store_;
  const uint64_t flags_;
  const double timeout_;
  const double wifiTimeout_;
  Completion completion_;  // main queue; emptied when called
  bool started_ = false;
  bool wifiTimeoutPassed_ = false;
  std::shared_ptr<QLNetworkAvailability> self_;  // held until the completion ran
  std::shared_ptr<platform::Timer> wifiTimer_;
  std::shared_ptr<platform::Timer> overallTimer_;
  platform::DeviceFactsStore::ObserverID observer_ = 0;
};
