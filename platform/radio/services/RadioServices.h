#pragma once

#include <cstdint>
#include <memory>

#include "platform/instances/SharedInstance.h"
#include "platform/radio/services/BluetoothCentralService.h"
#include "platform/radio/services/BluetoothPipeService.h"
#include "platform/radio/services/RZVelith.h"
#include "platform/runtime/Queue.h"

namespace platform {

// This device's radio: it makes the proximity client and the two Bluetooth services. halvixd
// installs hvx-radiod's client (platform::SimulatorRadio, from conf/radio.plist); tests install
// platform::FakeRadio. Without one installed, RZVelith::initWithDelegateQueue and the services'
// create() give clients that report unsupported. Any thread.
class RadioServices : public hvx::SharedInstance<RadioServices> {
 public:
  virtual ~RadioServices() = default;

  virtual std::shared_ptr<RZVelith> makeVelith(std::weak_ptr<RZVelithDelegate> delegate, Queue queue) = 0;
  virtual std::shared_ptr<BluetoothCentralService> makeCentralService(
      std::weak_ptr<BluetoothCentralServiceDelegate> delegate, Queue queue) = 0;
  virtual std::shared_ptr<BluetoothPipeService> makePipeService(std::weak_ptr<BluetoothPipeServiceDelegate> delegate,
                                                                Queue queue) = 0;
};

// Clients of no radio: the proximity client reports PoweredOff and the Bluetooth services
// Unsupported (each once, on its queue); requests are dropped, sends complete with
// RZVelithErrorNotPoweredOn. The first one made logs why. Any thread.
std::shared_ptr<RZVelith> makeUnsupportedVelith(std::weak_ptr<RZVelithDelegate> delegate, Queue queue);
std::shared_ptr<BluetoothCentralService> makeUnsupportedCentralService(
    std::weak_ptr<BluetoothCentralServiceDelegate> delegate, Queue queue);
std::shared_ptr<BluetoothPipeService> makeUnsupportedPipeService(std::weak_ptr<BluetoothPipeServiceDelegate> delegate,
                                                                 Queue queue);

}  // namespace platform
