#pragma once

#include <atomic>
#include <memory>

#include "platform/device/DeviceFactsStore.h"

// The device's network policy and Wi-Fi state, from the device facts (conf/device.plist). Every
// read answers the facts in use at the moment of the call; any thread.
class PXNetworkSupport {
 public:
  // The process's instance (through hvx::Instances), over DeviceFactsStore::shared(). Any thread.
  static std::shared_ptr<PXNetworkSupport> sharedInstance();

  explicit PXNetworkSupport(std::shared_ptr<platform::DeviceFactsStore> store);

  // Calls may use any network, not only the carrier's (allowAnyNetwork).
  bool allowAnyNetwork() const;
  // Wi-Fi is up and reaches the network. Not a fact of its own: Wi-Fi is usable (isWiFiUsable)
  // and its link quality is above 0, so it can never disagree with those facts (docs/formats.md).
  bool wiFiActiveAndReachable() const;
  // Some network is up: Wi-Fi as above, or cellular with a link quality above 0.
  bool validNetworkReachable() const;
  // Some network may come up: Wi-Fi is switched on or the device has cellular service
  // (cellular link quality above 0).
  bool validNetworkEnabled() const;

  // The critical-reliability network mode the real-time sessions ask for while any is live.
  // There is no radio to configure here: the mode is kept and shown by the control command
  // "network-state". Any thread.
  void setEnableCriticalReliability(bool enable);
  bool enableCriticalReliability() const;

 private:
  std::shared_ptr<platform::DeviceFactsStore> store_;
  std::atomic<bool> criticalReliability_{false};
};
