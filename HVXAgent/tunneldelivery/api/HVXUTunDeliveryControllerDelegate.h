#pragma once

// The delivery controller's delegate (the daemon, set during its deferred start-up). Its
// callbacks about room for waiting messages on the default paired device's connections come
// with the sending side of the paired-device delivery; until then the interface is empty.
class HVXUTunDeliveryControllerDelegate {
 public:
  virtual ~HVXUTunDeliveryControllerDelegate() = default;
};
