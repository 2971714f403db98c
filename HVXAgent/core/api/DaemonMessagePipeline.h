#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/tunneldelivery/api/HVXLocalIncomingMessage.h"
#include "platform/instances/SharedInstance.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::core {

// The daemon's message pipeline as the daemon object sees it: the operations that the start-up,
// the system-state reactions and the signals hand on. The message pipeline library installs it
// (hvx::Instances); until then an inert one logs "not yet available". None of them reports a
// result or fails towards the caller.
class DaemonMessagePipeline : public hvx::SharedInstance<DaemonMessagePipeline> {
 public:
  virtual ~DaemonMessagePipeline() = default;

  // Cleans the outgoing-message stores of messages that can no longer be sent. The sync (100)
  // priority queue.
  virtual void _cleanupOutgoingMessageDatabase() = 0;

  // Re-processes the stored incoming messages of classes C and A, and of class D too when
  // `includingClassD`. Main queue.
  virtual void _processStoredMessagesIncludingClassD(bool includingClassD) = 0;

  // Sends the waiting non-urgent messages over the internet. Main queue.
  virtual void _processOutgoingNonUrgentInternetMessages() = 0;

  // The usage budget of the identifiers became available again: retries what waits for them.
  // Without priorities or classes, the pipeline's defaults. Main queue.
  virtual void _resourceAvailabilityChangedForIdentifiersPrioritiesDataProtectionClasses(
      const std::vector<std::string>& identifiers, const std::optional<std::vector<int64_t>>& priorities,
      const std::optional<std::vector<uint64_t>>& dataProtectionClasses) = 0;

  // A message the push connection delivered on one of the daemon's topics: `message` the push
  // dictionary, `fromID` the sender when the push names one, `deliveryFacts` the connection's
  // facts about the delivery (platform/push/VPSMessageContext.h). Main queue.
  virtual void handlerDidReceiveMessageForTopicFromIDMessageContext(const hvx::ValueDictionary& message,
                                                                    const std::string& topic,
                                                                    const std::optional<std::string>& fromID,
                                                                    const hvx::ValueDictionary& deliveryFacts) = 0;

  // A message of the paired device, as the delivery controller's receive callbacks report it, on
  // the daemon queue of its priority.
  virtual void deliveryControllerDidReceiveLocalMessage(const HVXLocalIncomingMessage& message) = 0;
  // The push connection's notices about the server's offline storage on one of the daemon's
  // topics: it holds messages for the topic, or (its answer 165) it has none. `messageContext`
  // is the notice's. Main queue.
  virtual void handlerReceivedOfflineMessagePendingForTopicMessageContext(const std::string& topic,
                                                                          const hvx::ValueDictionary& messageContext) = 0;
  virtual void handlerReceivedNoStorageResponseForTopicMessageContext(const std::string& topic,
                                                                      const hvx::ValueDictionary& messageContext) = 0;

  // The paired device was unpaired: its stored outgoing messages fail; or it let fewer traffic
  // classes through: the stored outgoing messages of no allowed class fail. Main queue.
  virtual void _processMessagesUponUnpairing() = 0;
  virtual void _processDisallowedMessages() = 0;

  // The client registry's news for the stored incoming messages that clients got and did not
  // acknowledge (service identifiers): a client set up for `services`, or the last client of
  // each of `services` has gone. Main queue.
  virtual void clientSetUpForServices(const std::set<std::string>& services) = 0;
  virtual void servicesLeftWithoutClients(const std::set<std::string>& services) = 0;
};

}  // namespace hvx::core
