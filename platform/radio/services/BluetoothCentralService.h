#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/error/HVXError.h"
#include "platform/radio/services/RadioUUID.h"
#include "platform/runtime/Queue.h"

namespace platform {

// The states of the Bluetooth central and pipe services (the same numbering for both).
inline constexpr int64_t kBluetoothStateUnknown = 0;
inline constexpr int64_t kBluetoothStateResetting = 1;
inline constexpr int64_t kBluetoothStateUnsupported = 2;
inline constexpr int64_t kBluetoothStateUnauthorized = 3;
inline constexpr int64_t kBluetoothStatePoweredOff = 4;
inline constexpr int64_t kBluetoothStatePoweredOn = 5;

// The error domain of the Bluetooth services' callbacks; its codes are RZVelith's
// (RZVelithError...), docs/formats.md "Radio client".
inline constexpr const char* kBluetoothErrorDomain = "BluetoothErrorDomain";

// A classic peripheral this device may connect to, named by its Bluetooth identifier.
class BluetoothPeripheral {
 public:
  explicit BluetoothPeripheral(RadioUUID identifier) : identifier_(identifier) {}
  const RadioUUID& identifier() const { return identifier_; }

 private:
  RadioUUID identifier_;
};

class BluetoothCentralService;

// The central service's events, on the queue the service was created with; none after
// invalidate().
class BluetoothCentralServiceDelegate {
 public:
  virtual ~BluetoothCentralServiceDelegate() = default;
  virtual void centralManagerDidUpdateState(BluetoothCentralService& central) = 0;
  virtual void centralManagerDidConnectPeripheral(BluetoothCentralService& central,
                                                  const std::shared_ptr<BluetoothPeripheral>& peripheral) = 0;
  virtual void centralManagerDidFailToConnectPeripheralError(BluetoothCentralService& central,
                                                             const std::shared_ptr<BluetoothPeripheral>& peripheral,
                                                             const std::optional<HVXError>& error) = 0;
  virtual void centralManagerDidDisconnectPeripheralError(BluetoothCentralService& central,
                                                          const std::shared_ptr<BluetoothPeripheral>& peripheral,
                                                          const std::optional<HVXError>& error) = 0;
};

// The Bluetooth central service: connections to classic peripherals. A connect request for a
// peripheral that is not in range stays pending until it comes (the request does not time out);
// the pipes of a connected peripheral come through the pipe service. Any thread; events on the
// creation queue.
class BluetoothCentralService {
 public:
  virtual ~BluetoothCentralService() = default;

  // A service of this device's radio (platform::RadioServices) reporting to `delegate` (held
  // weakly) on `queue`; its first state arrives as centralManagerDidUpdateState. Never null:
  // without a radio it reports Unsupported. Any thread.
  static std::shared_ptr<BluetoothCentralService> create(std::weak_ptr<BluetoothCentralServiceDelegate> delegate,
                                                         Queue queue);

  virtual int64_t state() const = 0;
  // One peripheral per identifier, in order (this radio knows every identifier).
  virtual std::vector<std::shared_ptr<BluetoothPeripheral>> retrievePeripheralsWithIdentifiers(
      const std::vector<RadioUUID>& identifiers) = 0;
  virtual void connectPeripheral(const std::shared_ptr<BluetoothPeripheral>& peripheral) = 0;
  virtual void cancelPeripheralConnection(const std::shared_ptr<BluetoothPeripheral>& peripheral) = 0;
  // Detaches: no event after it returns on the creation queue; its connections end.
  virtual void invalidate() = 0;
};

}  // namespace platform
