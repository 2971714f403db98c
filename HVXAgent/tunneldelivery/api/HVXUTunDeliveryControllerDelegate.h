#pragma once

#include <cstdint>
#include <vector>

class HVXUTunDeliveryController;

// The delivery controller's delegate (the daemon, set during its deferred start-up). The
// controller tells it, on the main queue and only for the default paired device's peer, when a
// connection has room again for waiting messages. Every callback is optional: the defaults do
// nothing.
class HVXUTunDeliveryControllerDelegate {
 public:
  virtual ~HVXUTunDeliveryControllerDelegate() = default;

  // An urgent connection (local or cloud) has room for messages of the class; `messageTypes` are
  // the types that connection carries.
  virtual void deliveryControllerHasSpaceforUrgentMessagesDataProtectionClassOfTypes(
      HVXUTunDeliveryController& /*controller*/, uint32_t /*dataProtectionClass*/,
      const std::vector<int64_t>& /*messageTypes*/) {}
  // The local default (200) or sync (100) connection has room for messages of the class.
  virtual void deliveryControllerHasSpaceforNonUrgentMessagesPriorityDataProtectionClass(
      HVXUTunDeliveryController& /*controller*/, int64_t /*priority*/, uint32_t /*dataProtectionClass*/) {}
  // A cloud connection of the priority has room; `messageTypes` are the types it carries.
  virtual void deliveryControllerHasSpaceforNonUrgentMessagesPriorityDataProtectionClassOfTypes(
      HVXUTunDeliveryController& /*controller*/, int64_t /*priority*/, uint32_t /*dataProtectionClass*/,
      const std::vector<int64_t>& /*messageTypes*/) {}
};
