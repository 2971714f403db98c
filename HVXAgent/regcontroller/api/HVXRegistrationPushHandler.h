#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/regcontroller/api/HVXRegistrationPushHandlerListener.h"
#include "platform/push/HVXPushHandlerDelegate.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

// Takes the directory server's registration pushes from the daemon's push connection and turns
// each known command into a call on its listeners (docs/formats.md, "Registration pushes"). A
// plain object: the registration push manager owns one, each account whose registration is
// active another, and each registers with the push connection on its own while it accepts
// pushes. Listeners are not owned and held once each. Main queue.
class HVXRegistrationPushHandler final : public HVXPushHandlerDelegate,
                                         public std::enable_shared_from_this<HVXRegistrationPushHandler> {
 public:
  using Listener = HVXRegistrationPushHandlerListener;

  // The command numbers the handler listens for: those of the installed
  // hvx::regcontroller::RegistrationPushCommands (none without one).
  static std::set<int64_t> commands();

  static std::shared_ptr<HVXRegistrationPushHandler> create();
  ~HVXRegistrationPushHandler() override;
  HVXRegistrationPushHandler(const HVXRegistrationPushHandler&) = delete;
  HVXRegistrationPushHandler& operator=(const HVXRegistrationPushHandler&) = delete;

  void addListener(const std::shared_ptr<Listener>& listener);
  void removeListener(const Listener* listener);
  // The listeners still there, in the order they were added; every dispatch walks this copy.
  std::vector<std::shared_ptr<Listener>> copyHandlersForEnumerating() const;

  // True: accept pushes (listen on the push connection for the registration topics and the
  // commands); false: ignore them and leave the push connection.
  void setRegistered(bool registered);
  bool registered() const { return registeredForPush_; }
  bool isListening() const { return isListening_; }
  // The push connection's token while accepting pushes; none otherwise.
  std::optional<hvx::Data> pushToken() const;

  // ---- HVXPushHandlerDelegate ----
  void handlerDidReceiveMessageForTopicFromIDMessageContext(const std::shared_ptr<HVXPushHandler>& handler,
                                                            const hvx::ValueDictionary& message,
                                                            const std::string& topic,
                                                            const std::optional<std::string>& fromID,
                                                            const hvx::ValueDictionary& messageContext) override;
  void handlerPushTokenChanged(const std::shared_ptr<HVXPushHandler>& handler,
                               const std::optional<hvx::Data>& pushToken) override;

  // Runs the command of one push dictionary on the listeners through the installed command
  // table; pushes without a known integer "c" are ignored. True when a command ran.
  bool handlePush(const hvx::ValueDictionary& message);

 private:
  HVXRegistrationPushHandler() = default;
  void _acceptIncomingPushes();
  void _ignoreIncomingPushes();

  std::vector<std::weak_ptr<Listener>> handlers_;
  std::vector<const Listener*> handlerKeys_;  // identities of handlers_, in the same order
  bool registeredForPush_ = false;
  bool isListening_ = false;
};
