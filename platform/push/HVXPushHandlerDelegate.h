#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

class HVXPushHandler;

// A listener of the push connection. Every operation is called on the queue the listener was
// added with; a listener implements those it wants (the others do nothing).
class HVXPushHandlerDelegate {
 public:
  virtual ~HVXPushHandlerDelegate() = default;

  // A push on one of the listener's topics whose command ("c") is one of its commands.
  // `message` is the push dictionary; `fromID` the sender when the push names one;
  // `messageContext` the connection's facts about the delivery.
  virtual void handlerDidReceiveMessageForTopicFromIDMessageContext(const std::shared_ptr<HVXPushHandler>& handler,
                                                                    const hvx::ValueDictionary& message,
                                                                    const std::string& topic,
                                                                    const std::optional<std::string>& fromID,
                                                                    const hvx::ValueDictionary& messageContext) {
    (void)handler, (void)message, (void)topic, (void)fromID, (void)messageContext;
  }

  // The connection's push token changed; none while it has none.
  virtual void handlerPushTokenChanged(const std::shared_ptr<HVXPushHandler>& handler,
                                       const std::optional<hvx::Data>& pushToken) {
    (void)handler, (void)pushToken;
  }

  // The connection went up or down.
  virtual void handlerIsConnectedChanged(const std::shared_ptr<HVXPushHandler>& handler, bool isConnected) {
    (void)handler, (void)isConnected;
  }

  // The server holds messages for the topic that this device has not fetched yet.
  virtual void handlerReceivedOfflineMessagePendingForTopicMessageContext(
      const std::shared_ptr<HVXPushHandler>& handler, const std::string& topic,
      const hvx::ValueDictionary& messageContext) {
    (void)handler, (void)topic, (void)messageContext;
  }

  // The server answered a storage request for the topic with "nothing stored".
  virtual void handlerReceivedNoStorageResponseForTopicMessageContext(const std::shared_ptr<HVXPushHandler>& handler,
                                                                      const std::string& topic,
                                                                      const hvx::ValueDictionary& messageContext) {
    (void)handler, (void)topic, (void)messageContext;
  }
};
