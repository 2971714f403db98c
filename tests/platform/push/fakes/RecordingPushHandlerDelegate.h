// A push handler's delegate that keeps what the handler tells it, in order: each push with the
// queue it arrived on, the token changes, the connection changes, and the pending and
// nothing-stored answers of the offline store. `onPush` runs after each push is kept. Called on
// the handler's delivery queue; read on that queue or once the test has waited for it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/push/HVXPushHandler.h"
#include "platform/push/HVXPushHandlerDelegate.h"
#include "platform/runtime/Queue.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"

namespace platform::push::testing {

class RecordingPushHandlerDelegate : public HVXPushHandlerDelegate {
 public:
  struct ReceivedPush {
    hvx::ValueDictionary message;
    std::string topic;
    std::optional<std::string> fromID;
    hvx::ValueDictionary context;
    int64_t command = -1;   // the message's "c", -1 without one
    std::string queueName;  // the queue it arrived on, empty off every queue
  };

  void handlerDidReceiveMessageForTopicFromIDMessageContext(const std::shared_ptr<HVXPushHandler>&,
                                                            const hvx::ValueDictionary& message,
                                                            const std::string& topic,
                                                            const std::optional<std::string>& fromID,
                                                            const hvx::ValueDictionary& context) override {
    const platform::Queue queue = platform::Queue::current();
    pushes.push_back({message, topic, fromID, context, commandOf(message), queue ? queue.name() : std::string()});
    if (onPush) onPush();
  }
  void handlerPushTokenChanged(const std::shared_ptr<HVXPushHandler>&, const std::optional<hvx::Data>& token) override {
    tokens.push_back(token);
  }
  void handlerIsConnectedChanged(const std::shared_ptr<HVXPushHandler>&, bool connected) override {
    connections.push_back(connected);
  }
  void handlerReceivedOfflineMessagePendingForTopicMessageContext(const std::shared_ptr<HVXPushHandler>&,
                                                                  const std::string& topic,
                                                                  const hvx::ValueDictionary&) override {
    pending.push_back(topic);
  }
  void handlerReceivedNoStorageResponseForTopicMessageContext(const std::shared_ptr<HVXPushHandler>&,
                                                              const std::string& topic,
                                                              const hvx::ValueDictionary&) override {
    nothingStored.push_back(topic);
  }

  std::vector<ReceivedPush> pushes;
  std::vector<std::optional<hvx::Data>> tokens;
  std::vector<bool> connections;
  std::vector<std::string> pending;
  std::vector<std::string> nothingStored;
  std::function<void()> onPush;

 private:
  static int64_t commandOf(const hvx::ValueDictionary& message) {
    const hvx::Value* c = message.find("c");
    return c && c->int64Value() ? *c->int64Value() : -1;
  }
};

}  // namespace platform::push::testing
