#pragma once

#include <cstdint>
#include <memory>

#include "platform/device/DeviceFactsStore.h"

// The network's view of its links, from the device facts (conf/device.plist): how good each
// kind of link is right now. Every call runs on any thread and cannot fail.
class NetworkChangeNotifier {
 public:
  // Interface types of linkQualityForInterfaceType.
  static constexpr int64_t kInterfaceTypeWiFi = 2;
  static constexpr int64_t kInterfaceTypeCellular = 3;
  // Link qualities: 0 the link cannot be used, 2 it is good.
  static constexpr int64_t kLinkQualityUnusable = 0;
  static constexpr int64_t kLinkQualityGood = 2;

  // The process's instance (through hvx::Instances), over DeviceFactsStore::shared(). Any thread.
  static std::shared_ptr<NetworkChangeNotifier> sharedInstance();

  explicit NetworkChangeNotifier(std::shared_ptr<platform::DeviceFactsStore> store);

  // The quality of the link of `interfaceType`: Wi-Fi gives the fact wiFiLinkQuality while the
  // fact isWiFiUsable holds and 0 otherwise, cellular gives cellularLinkQuality, any other type 0.
  int64_t linkQualityForInterfaceType(int64_t interfaceType) const;

 private:
  std::shared_ptr<platform::DeviceFactsStore> store_;
};
