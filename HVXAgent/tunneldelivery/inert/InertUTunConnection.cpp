#include "HVXAgent/tunneldelivery/inert/InertUTunConnection.h"

#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXLocalDeliveryMessage.h"
#include "platform/runtime/Queue.h"

namespace hvx::tunneldelivery {

void InertUTunConnection::sendMessage(const std::shared_ptr<HVXLocalDeliveryMessage>& message) {
  logNotYetAvailable("HVXUTunConnection", "sendMessage");
  if (!message || !message->completionBlock()) return;
  // The message's completion is its call-once wrapper; it runs where completions of sends run.
  platform::Queue::main().async(
      [completion = message->completionBlock(), deviceID = message->toDeviceID()] { completion(1, deviceID); });
}

}  // namespace hvx::tunneldelivery
