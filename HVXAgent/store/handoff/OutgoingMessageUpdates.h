#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error/HVXError.h"
#include "platform/instances/SharedInstance.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::store {

// The update about a stored outgoing message whose requesting connection is gone: broadcast to
// the clients of the push topic's service that hold the messaging entitlement and consume
// outgoing-message updates on demand, as the per-message update event with last call YES.
// halvixd installs one over the daemon's broadcast queues; without one nothing is told. Any
// queue: the broadcast itself runs on the main queue.
class OutgoingMessageUpdates : public hvx::SharedInstance<OutgoingMessageUpdates> {
 public:
  struct Update {
    std::string topic;
    std::optional<std::string> identifier;
    std::optional<std::string> alternateCallbackID;
    std::optional<std::string> account;
    int64_t responseCode = 0;
    std::optional<HVXError> error;
    hvx::ValueDictionary context;
  };

  virtual ~OutgoingMessageUpdates() = default;
  virtual void broadcastUpdate(Update update) = 0;
};

}  // namespace hvx::store
