#include "HVXAgent/entry/PushConnectionInstall.h"

#include <memory>

#include "platform/delivery/PushMessageDelivery.h"
#include "platform/log/QLLog.h"
#include "platform/log/QLLogStateDump.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/push/PushIdentityStore.h"
#include "platform/push/PushServerAddress.h"
#include "platform/push/VPSConnection.h"
#include "platform/push/VexloPushServiceSymbols.h"
#include "platform/runtime/Queue.h"
#include "platform/weaklink/WeakLinkRegistry.h"

namespace hvx::entry {

void installPushConnection(const std::string& portName) {
  const std::filesystem::path file = platform::pushServerConfigurationFile();
  const platform::PushServerConfiguration configuration = platform::readPushServerConfiguration(file);
  if (configuration.status == platform::PushServerConfiguration::Status::missing) {
    QLLog("No push server configured (%@ is absent): the push connection stays down", file.string());
    return;
  }
  if (configuration.status == platform::PushServerConfiguration::Status::refused) {
    QLWarn("Push server configuration %@ refused: %@; the push connection stays down", file.string(),
           configuration.reason);
    return;
  }
  const platform::PushServerAddress address = configuration.address;
  // The connection works on the main queue, where the delivery controller sends its frames and
  // hears their results and the push handler's listeners take the pushes: a frame is written and
  // a result or a push read in the main queue's turn, with no hop to a thread of its own and back.
  std::shared_ptr<VPSConnection> connection = VPSConnection::create(
      [address](std::string* error) { return platform::startPushServerConnect(address, error); },
      address.description(), std::make_shared<platform::CredentialPushIdentityStore>(), platform::Queue::main());
  HVXPushHandler::sharedInstanceWithPortName(portName)->useConnection(connection);
  // The state dump tells what the pushes waiting for a listener hold.
  QLLogRegisterStateToSyslensBlock("Push handler", [portName] {
    QLLog("%@", HVXPushHandler::sharedInstanceWithPortName(portName)->stateDescription());
  });
  connection->start();
}

void installPushMessageDelivery(const std::string& portName) {
  registerVexloPushServiceSymbols(*hvx::WeakLinkRegistry::shared());
  // Both closures hold the port name by value, since they run after this call has returned. The
  // inner one fetches the handler's connection when it is called and not at installation.
  PXMessageDelivery::setVPNSMessageDeliveryClass([portName] {
    return hvx::delivery::PushMessageDelivery::create(
        [portName] { return HVXPushHandler::sharedInstanceWithPortName(portName)->connection(); });
  });
}

}  // namespace hvx::entry
