#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/relaytest/api/HVXInvitationPushHandlerListener.h"
#include "platform/push/HVXPushHandlerDelegate.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

// The daemon's listener on its push connection for the invitation protocol's eight commands.
// It decodes each push and calls the matching operation on every listener that implements it,
// each under its own guard. Listeners are held without ownership. Main queue.
class HVXInvitationPushHandler : public HVXPushHandlerDelegate,
                                 public std::enable_shared_from_this<HVXInvitationPushHandler> {
 public:
  using Listener = HVXInvitationPushHandlerListener;
  using Decoder = std::function<void(HVXInvitationPushHandler&, const std::string& topic,
                                     const hvx::ValueDictionary& payload)>;

  // Unregistered, not listening, no listeners.
  static std::shared_ptr<HVXInvitationPushHandler> initWithTopics(std::vector<std::string> topics);
  ~HVXInvitationPushHandler() override;

  // The decoders by command number 1 to 8; built once, never changed.
  static const std::map<int64_t, Decoder>& commandToHandlerBlock();

  void setRegistered(bool registered);
  bool registered() const { return registeredForPush_; }
  bool isListening() const { return isListening_; }
  // None while unregistered; otherwise the push connection's token.
  std::optional<hvx::Data> pushToken() const;

  // By identity: adding one already there does nothing.
  void addListener(const std::shared_ptr<Listener>& listener);
  void removeListener(const Listener* listener);
  // The listeners now, for walking while they add or remove listeners.
  std::vector<std::weak_ptr<Listener>> copyHandlersForEnumerating() const;
  const std::vector<std::string>& pushTopics() const { return topics_; }

  void handlerDidReceiveMessageForTopicFromIDMessageContext(const std::shared_ptr<HVXPushHandler>& handler,
                                                            const hvx::ValueDictionary& message,
                                                            const std::string& topic,
                                                            const std::optional<std::string>& fromID,
                                                            const hvx::ValueDictionary& messageContext) override;

 private:
  explicit HVXInvitationPushHandler(std::vector<std::string> topics) : topics_(std::move(topics)) {}
  void acceptIncomingPushes();
  void ignoreIncomingPushes();
  void updateListenerIfNeeded();

  const std::vector<std::string> topics_;
  bool registeredForPush_ = false;
  bool isListening_ = false;
  // None while there is no listener.
  std::optional<std::vector<std::weak_ptr<Listener>>> handlers_;
};
