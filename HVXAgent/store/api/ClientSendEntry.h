#pragma once

#include <memory>

#include "platform/instances/SharedInstance.h"
#include "platform/value/ValueDictionary.h"

class QLMessageContext;

namespace hvx::store {

// Where a client's send request enters the message pipeline: the daemon's request handler of
// "sendMessageWithSendParameters:" hands it the request dictionary and the calling connection's
// message context. halvixd installs it; until then the request is dropped. Any queue; returns at
// once. Nothing is answered directly: every answer is an event to the client.
class ClientSendEntry : public hvx::SharedInstance<ClientSendEntry> {
 public:
  virtual ~ClientSendEntry() = default;

  virtual void sendMessageWithSendParametersMessageContext(const hvx::ValueDictionary& dictionary,
                                                           std::shared_ptr<QLMessageContext> context) = 0;
};

}  // namespace hvx::store
