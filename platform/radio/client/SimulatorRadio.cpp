/*
 * Chooses the radio services from the configuration file: a readable configuration gives a device
 * client that talks to the radio over a socket, anything else gives services that report
 * unsupported. Either way the caller gets a usable object, never null, and asks it for its
 * services in the same way.
 */
#include "platform/radio/client/SimulatorRadio.h"

#include <string>
#include <utility>
#include <vector>

#include "platform/log/QLLog.h"
#include "platform/radio/client/RadioLog.h"
#include "platform/radio/client/SocketRadioTransport.h"

namespace platform {

namespace {

// Keeps no state and passes the delegate and queue on, so one instance can serve any number of
// callers.
class NoRadio final : public RadioServices {
 public:
  std::shared_ptr<RZVelith> makeVelith(std::weak_ptr<RZVelithDelegate> delegate, Queue queue) override {
    return makeUnsupportedVelith(std::move(delegate), std::move(queue));
  }
  std::shared_ptr<BluetoothCentralService> makeCentralService(std::weak_ptr<BluetoothCentralServiceDelegate> delegate,
                                                              Queue queue) override {
    return makeUnsupportedCentralService(std::move(delegate), std::move(queue));
  }
  std::shared_ptr<BluetoothPipeService> makePipeService(std::weak_ptr<BluetoothPipeServiceDelegate> delegate,
                                                        Queue queue) override {
    return makeUnsupportedPipeService(std::move(delegate), std::move(queue));
  }
};

}  // namespace

std::shared_ptr<RadioDeviceClient> makeSimulatorRadio(const RadioConfiguration& configuration) {
  // A new connection to the socket for each attempt: a restarted simulator is joined again.
  return RadioDeviceClient::create(configuration.identifier, [path = configuration.socketPath] {
    return std::static_pointer_cast<RadioTransport>(std::make_shared<SocketRadioTransport>(path));
  });
}

std::shared_ptr<RadioServices> radioServicesFromConfiguration() {
  const std::filesystem::path file = RadioConfiguration::defaultPath();
  std::vector<std::string> problems;
  const std::optional<RadioConfiguration> configuration = RadioConfiguration::read(file, &problems);
  // A missing file and an unusable one are treated alike if read() returns nothing; the collected
  // problems are logged first, so the reason stands before the summary.
  if (!configuration) {
    for (const std::string& problem : problems) QLWarn(kRadioLog, "conf/radio.plist: %@", problem);
    QLLog(kRadioLog, "Radio: no usable conf/radio.plist; Bluetooth and proximity report unsupported");
    return std::make_shared<NoRadio>();
  }
  QLLog(kRadioLog, "Radio: device %@ on the radio at %@", configuration->identifier, configuration->socketPath.string());
  return makeSimulatorRadio(*configuration);
}

}  // namespace platform
