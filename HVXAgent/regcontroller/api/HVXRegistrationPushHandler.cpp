#include "HVXAgent/regcontroller/api/HVXRegistrationPushHandler.h"

#include <algorithm>
#include <functional>
#include <map>

#include "HVXAgent/core/api/HVXDaemon.h"
#include "platform/log/Logging.h"
#include "platform/messages/QLHVXSettings.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/Base64Data.h"

namespace {

using Handler = std::shared_ptr<HVXRegistrationPushHandler>;
using Listener = HVXRegistrationPushHandlerListener;
using Command = std::function<void(const Handler&, const hvx::ValueDictionary&)>;

std::shared_ptr<HVXPushHandler> daemonPushHandler() {
  return HVXPushHandler::sharedInstanceWithPortName(std::string(hvx::core::kHVXDaemonPushPortName));
}

std::optional<std::string> textAt(const hvx::ValueDictionary& push, const char* key) {
  const hvx::Value* value = push.find(key);
  if (!value || !value->stringValue()) return std::nullopt;
  return *value->stringValue();
}

std::optional<int64_t> integerAt(const hvx::ValueDictionary& push, const char* key) {
  const hvx::Value* value = push.find(key);
  return value ? value->int64Value() : std::nullopt;
}

// The push token of command 34: base64 text decoded, bytes as they are; none for text that is
// not base64 and for any other kind.
std::optional<hvx::Data> tokenAt(const hvx::ValueDictionary& push, const char* key) {
  const hvx::Value* value = push.find(key);
  if (!value) return std::nullopt;
  if (const hvx::Data* bytes = value->dataValue()) return *bytes;
  if (const std::string* text = value->stringValue()) {
    if (std::optional<std::vector<uint8_t>> decoded = hvx::_PXDataFromBase64String(*text)) {
      return hvx::Data(decoded->begin(), decoded->end());
    }
    QLWarn("Ignoring a push token that is not base64 in a registration push");
  }
  return std::nullopt;
}

// Calls `operation` on every listener of the handler's snapshot.
void eachListener(const Handler& handler, const std::function<void(Listener&)>& operation) {
  for (const std::shared_ptr<Listener>& listener : handler->copyHandlersForEnumerating()) operation(*listener);
}

// commandToHandlerBlock: command number to its handling, built once.
const std::map<int64_t, Command>& commandTable() {
  static const std::map<int64_t, Command> table{
      {32,
       [](const Handler& handler, const hvx::ValueDictionary& push) {
         QLLog("_handleReregisterPush: %@", hvx::Value(push).description());
         const auto userID = textAt(push, "i");
         const auto style = integerAt(push, "o");
         const auto service = textAt(push, "e");
         eachListener(handler, [&](Listener& listener) {
           listener.handlerReregisterUserIDStyleService(handler, userID, style, service);
         });
       }},
      {90,
       [](const Handler& handler, const hvx::ValueDictionary& push) {
         QLLog("_handleReloadBagPush: %@", hvx::Value(push).description());
         const auto service = textAt(push, "s");
         eachListener(handler, [&](Listener& listener) { listener.handlerReloadBag(handler, service); });
       }},
      {64,
       [](const Handler& handler, const hvx::ValueDictionary& push) {
         QLLog("_handleEmailConfirmedPush: %@", hvx::Value(push).description());
         const auto profileID = textAt(push, "i");
         const auto email = textAt(push, "e");
         const auto status = integerAt(push, "v");
         eachListener(handler, [&](Listener& listener) {
           listener.handlerProfileEmailConfirmedStatus(handler, profileID, email, status);
         });
       }},
      {66,
       [](const Handler& handler, const hvx::ValueDictionary& push) {
         QLLog("_handleProfileHandlesUpdatedPush: %@", hvx::Value(push).description());
         const auto profileID = textAt(push, "i");
         const auto status = integerAt(push, "s");
         eachListener(handler, [&](Listener& listener) {
           listener.handlerProfileHandlesUpdatedStatus(handler, profileID, status);
         });
       }},
      {34,
       [](const Handler& handler, const hvx::ValueDictionary& push) {
         QLLog("_handleDevicesUpdatedPush: %@", hvx::Value(push).description());
         const auto profileID = textAt(push, "i");
         const auto token = tokenAt(push, "p");
         const auto service = textAt(push, "s");
         eachListener(handler, [&](Listener& listener) {
           listener.handlerProfileDeviceUpdatedService(handler, profileID, token, service);
         });
       }},
  };
  return table;
}

}  // namespace

const std::set<int64_t>& HVXRegistrationPushHandler::commands() {
  static const std::set<int64_t> numbers = [] {
    std::set<int64_t> all;
    for (const auto& entry : commandTable()) all.insert(entry.first);
    return all;
  }();
  return numbers;
}

std::shared_ptr<HVXRegistrationPushHandler> HVXRegistrationPushHandler::create() {
  return std::shared_ptr<HVXRegistrationPushHandler>(new HVXRegistrationPushHandler());
}

HVXRegistrationPushHandler::~HVXRegistrationPushHandler() {
  if (isListening_) daemonPushHandler()->removeListener(this);
}

void HVXRegistrationPushHandler::addListener(const std::shared_ptr<Listener>& listener) {
  if (!listener || std::find(handlerKeys_.begin(), handlerKeys_.end(), listener.get()) != handlerKeys_.end()) return;
  handlers_.push_back(listener);
  handlerKeys_.push_back(listener.get());
}

void HVXRegistrationPushHandler::removeListener(const Listener* listener) {
  auto at = std::find(handlerKeys_.begin(), handlerKeys_.end(), listener);
  if (at == handlerKeys_.end()) return;
  handlers_.erase(handlers_.begin() + (at - handlerKeys_.begin()));
  handlerKeys_.erase(at);
}

std::vector<std::shared_ptr<HVXRegistrationPushHandler::Listener>> HVXRegistrationPushHandler::copyHandlersForEnumerating()
    const {
  std::vector<std::shared_ptr<Listener>> snapshot;
  for (const std::weak_ptr<Listener>& handler : handlers_) {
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
  const std::optional<int64_t> command = integerAt(message, "c");
  if (!command) return false;
  auto entry = commandTable().find(*command);
  if (entry == commandTable().end()) return false;
  entry->second(shared_from_this(), message);
  return true;
}

void HVXRegistrationPushHandler::handlerPushTokenChanged(const std::shared_ptr<HVXPushHandler>&,
                                                         const std::optional<hvx::Data>& pushToken) {
  const Handler self = shared_from_this();
  eachListener(self, [&](Listener& listener) { listener.handlerPushTokenChanged(self, pushToken); });
}
