/*
 * Connects the daemon's push connection to a set of weakly held listeners. While accepting, the
 * handler is itself a listener of that connection: messages go to the installed command table,
 * which receives this handler along with the push, and token changes go straight to the listeners.
 * Turning acceptance on or off twice in a row has no further effect.
 */
#include "HVXAgent/regcontroller/api/HVXRegistrationPushHandler.h"

#include <algorithm>

#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/regcontroller/api/RegistrationPushCommands.h"
#include "platform/log/Logging.h"
#include "platform/messages/QLHVXSettings.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/Queue.h"

namespace {

using Handler = std::shared_ptr<HVXRegistrationPushHandler>;
using Listener = HVXRegistrationPushHandlerListener;
using hvx::regcontroller::RegistrationPushCommands;

std::shared_ptr<HVXPushHandler> daemonPushHandler() {
  return HVXPushHandler::sharedInstanceWithPortName(std::string(hvx::core::kHVXDaemonPushPortName));
}

}  // namespace

std::set<int64_t> HVXRegistrationPushHandler::commands() {
  std::shared_ptr<RegistrationPushCommands> table = RegistrationPushCommands::sharedInstance();
  return table ? table->commands() : std::set<int64_t>();
}

std::shared_ptr<HVXRegistrationPushHandler> HVXRegistrationPushHandler::create() {
  // The constructor is private, which rules out make_shared. Ownership by a shared_ptr is
  // required, since weak_from_this and shared_from_this are used later.
  return std::shared_ptr<HVXRegistrationPushHandler>(new HVXRegistrationPushHandler());
}

HVXRegistrationPushHandler::~HVXRegistrationPushHandler() {
  // Removal goes by address because weak references to this object have already expired when its
  // destructor runs.
  if (isListening_) daemonPushHandler()->removeListener(this);
}

void HVXRegistrationPushHandler::addListener(const std::shared_ptr<Listener>& listener) {
  // Identity is the object's address, so a null listener or one already present is ignored.
  if (!listener || std::find(handlerKeys_.begin(), handlerKeys_.end(), listener.get()) != handlerKeys_.end()) return;
  handlers_.push_back(listener);
  handlerKeys_.push_back(listener.get());
}

void HVXRegistrationPushHandler::removeListener(const Listener* listener) {
  // The search uses the stored addresses and never locks a weak pointer, so it also finds a
  // listener that is already being destroyed.
  auto at = std::find(handlerKeys_.begin(), handlerKeys_.end(), listener);
  if (at == handlerKeys_.end()) return;
  // Both vectors must lose the same index to stay parallel. The index is computed from `at`, so
  // this erase has to come before the one that invalidates `at`.
  handlers_.erase(handlers_.begin() + (at - handlerKeys_.begin()));
  handlerKeys_.erase(at);
}

std::vector<std::shared_ptr<HVXRegistrationPushHandler::Listener>> HVXRegistrationPushHandler::copyHandlersForEnumerating()
    const {
  std::vector<std::shared_ptr<Listener>> snapshot;
  for (const std::weak_ptr<Listener>& handler : handlers_) {
    // The strong references keep each listener alive for the whole dispatch, and listeners added
    // or removed meanwhile do not disturb the caller's loop. Expired entries are skipped but stay
    // in handlers_.
    if (std::shared_ptr<Listener> listener = handler.lock()) snapshot.push_back(std::move(listener));
  }
  return snapshot;
}

void HVXRegistrationPushHandler::setRegistered(bool registered) {
  if (registered) {
    _acceptIncomingPushes();
  } else {
    _ignoreIncomingPushes();
  }
}

std::optional<hvx::Data> HVXRegistrationPushHandler::pushToken() const {
  if (!registeredForPush_) return std::nullopt;
  return daemonPushHandler()->pushToken();
}

void HVXRegistrationPushHandler::_acceptIncomingPushes() {
  if (registeredForPush_) return;
  registeredForPush_ = true;
  QLLog("HVXRegistrationPushHandler - Accepting incoming pushes");
  const std::vector<std::string> topics = hvx::hvxSettingsPushTopics();
  // Topics and commands are gathered at this moment and handed over as sets, so repeated topics
  // collapse into one.
  daemonPushHandler()->addListenerTopicsCommandsQueue(weak_from_this(), {topics.begin(), topics.end()}, commands(),
                                                      platform::Queue::main());
  isListening_ = true;
}

void HVXRegistrationPushHandler::_ignoreIncomingPushes() {
  if (!registeredForPush_) return;
  registeredForPush_ = false;
  QLLog("HVXRegistrationPushHandler - No longer accepting incoming pushes");
  daemonPushHandler()->removeListener(this);
  isListening_ = false;
}

void HVXRegistrationPushHandler::handlerDidReceiveMessageForTopicFromIDMessageContext(
    const std::shared_ptr<HVXPushHandler>&, const hvx::ValueDictionary& message, const std::string&,
    const std::optional<std::string>&, const hvx::ValueDictionary&) {
  handlePush(message);
}

bool HVXRegistrationPushHandler::handlePush(const hvx::ValueDictionary& message) {
  std::shared_ptr<RegistrationPushCommands> table = RegistrationPushCommands::sharedInstance();
  return table && table->handlePushForHandler(message, shared_from_this());
}

void HVXRegistrationPushHandler::handlerPushTokenChanged(const std::shared_ptr<HVXPushHandler>&,
                                                         const std::optional<hvx::Data>& pushToken) {
  // Keeps this handler alive through the loop, even if a listener drops the last other reference
  // to it.
  const Handler self = shared_from_this();
  for (const std::shared_ptr<Listener>& listener : copyHandlersForEnumerating()) {
    listener->handlerPushTokenChanged(self, pushToken);
  }
}
