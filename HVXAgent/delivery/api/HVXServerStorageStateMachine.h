#pragma once

#include <string>

#include "platform/instances/SharedInstance.h"
#include "platform/value/ValueDictionary.h"

// Drains the push server's offline storage, one push topic at a time: when the server says it
// holds messages for a topic, one pending-offline reply (command 160) asks for them; the drain
// ends with the server's "nothing stored" answer (165), with the last stored message, or after
// three unanswered replies 60 s apart. One further request per topic waits while a drain runs;
// more are dropped. Main queue.
class HVXServerStorageStateMachine : public hvx::SharedInstance<HVXServerStorageStateMachine> {
 public:
  virtual ~HVXServerStorageStateMachine() = default;

  // The server holds offline messages for `topic`. `messageContext` (the notice's) is not used.
  virtual void incomingStorageRequestForTopicMessageContext(const std::string& topic,
                                                            const hvx::ValueDictionary& messageContext) = 0;
  // The server answered 165 for `topic`: nothing is stored. `messageContext` is not read.
  virtual void recievedNoStorageResponseForTopicMessageContext(const std::string& topic,
                                                               const hvx::ValueDictionary& messageContext) = 0;
  // The last stored message of `topic` has arrived.
  virtual void recievedLastMessageFromStorageForTopic(const std::string& topic) = 0;
  // Ends the drain of `topic` and starts its waiting request, when there is one.
  virtual void terminateStateMachineForTopic(const std::string& topic) = 0;
};
