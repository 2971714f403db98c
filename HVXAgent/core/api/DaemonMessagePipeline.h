#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
};

}  // namespace hvx::core
