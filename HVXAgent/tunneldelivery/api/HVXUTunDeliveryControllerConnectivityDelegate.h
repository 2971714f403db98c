#pragma once

#include <string>

class HVXUTunDeliveryController;

// Receives the delivery controller's per-device connectivity changes. Each callback is optional
// (the defaults do nothing) and is called on the main queue with the peer's device unique ID and
// the new state, whenever that state changes.
class HVXUTunDeliveryControllerConnectivityDelegate {
 public:
  virtual ~HVXUTunDeliveryControllerConnectivityDelegate() = default;

  virtual void deliveryControllerUniqueIDIsNearby(HVXUTunDeliveryController& /*controller*/,
                                                  const std::string& /*uniqueID*/, bool /*isNearby*/) {}
  virtual void deliveryControllerUniqueIDIsConnected(HVXUTunDeliveryController& /*controller*/,
                                                     const std::string& /*uniqueID*/, bool /*isConnected*/) {}
  virtual void deliveryControllerUniqueIDIsCloudConnected(HVXUTunDeliveryController& /*controller*/,
                                                          const std::string& /*uniqueID*/,
                                                          bool /*isCloudConnected*/) {}
};
