#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/device/DeviceFacts.h"
#include "platform/device/DeviceFactsStore.h"

// The mobile network's state, from the same facts as PXDeviceSupport (conf/device.plist).
// Built in: no cellular network (no SIM required, none locked, airplane mode off, Wi-Fi usable).
// A change of airplane mode is posted as QLMobileNetworkManagerAirplaneModeChangedNotification
// by the facts' reload. Every call runs on any thread and cannot fail.
class QLMobileNetworkManager {
 public:
  // The process's instance (through hvx::Instances), over DeviceFactsStore::shared(). Any thread.
  static std::shared_ptr<QLMobileNetworkManager> sharedInstance();

  explicit QLMobileNetworkManager(std::shared_ptr<platform::DeviceFactsStore> store);

  bool requiresSIMInserted() const { return flag(platform::DeviceFlag::requiresSIMInserted); }
  bool inValidSIMState() const { return flag(platform::DeviceFlag::inValidSIMState); }
  bool isSIMLocked() const { return flag(platform::DeviceFlag::isSIMLocked); }
  bool showSIMUnlock() const { return flag(platform::DeviceFlag::showSIMUnlock); }
  bool isAirplaneModeEnabled() const { return flag(platform::DeviceFlag::isAirplaneModeEnabled); }
  bool isWiFiUsable() const { return flag(platform::DeviceFlag::isWiFiUsable); }
  bool isWiFiEnabled() const { return flag(platform::DeviceFlag::isWiFiEnabled); }

  // Callers that send hold a token while traffic is queued to keep a cellular radio out of fast
  // dormancy. There is no radio here; the tokens are counted so that the holders can be seen.
  // Adding a token held already, or removing one not held, changes nothing.
  void addFastDormancyDisableToken(const std::string& token);
  void removeFastDormancyDisableToken(const std::string& token);
  // True while any token is held.
  bool isFastDormancyDisabled() const;

 private:
  bool flag(platform::DeviceFlag which) const { return store_->snapshot()->flag(which); }

  std::shared_ptr<platform::DeviceFactsStore> store_;
  mutable std::mutex tokensMutex_;
  std::set<std::string> fastDormancyTokens_;
};
