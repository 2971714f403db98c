#include "HVXAgent/relaytest/push/HVXInvitationPushHandler.h"

#include <algorithm>
#include <set>

#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/relaytest/push/HVXInvitationPushDecoders.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/Queue.h"

namespace {

const hvx::LogHandle kInvitationPushHandlerLog = hvx::LogHandle(hvx::LogFamily::HVX, "HVXInvitationPushHandler");
// Payload lines go under this category, apart from the handler's own registration and error lines.
const hvx::LogHandle kInvitationPushDeliveryLog = hvx::LogHandle(hvx::LogFamily::HVX, "PXMessageDelivery");

std::shared_ptr<HVXPushHandler> invitationPushConnectionHandler() {
  return HVXPushHandler::sharedInstanceWithPortName(std::string(hvx::core::kHVXDaemonPushPortName));
}

// What the decoder log shows of a payload: its keys and each value's kind and size, never the
// tokens and addresses it carries.
std::string invitationPushLoggablePayload(const hvx::ValueDictionary& payload) {
  // The text starts with its brace, so a length above 1 means that an entry is already there and a
  // comma is due. An empty payload gives {}.
  std::string text = "{";
  for (const auto& [key, value] : payload) {
    if (text.size() > 1) text += ", ";
    text += key + ": " + hvx::Value::kindName(value.kind());
    // Bytes and text add their size in parentheses, so a 32-byte value ends in (32); other kinds
    // show the kind name alone.
    if (const hvx::Data* bytes = value.dataValue()) text += "(" + std::to_string(bytes->size()) + ")";
    if (const std::string* chars = value.stringValue()) text += "(" + std::to_string(chars->size()) + ")";
    // The command is the one value shown itself, since it decides which decoder runs.
    if (key == "c") text += "=" + value.description();
  }
  return text + "}";
}

// One command: its decoder, the listener operation and the texts of its log lines.
template <typename Arguments>
struct InvitationPushCommandEntry {
  // Passed to implementsInvitationPushCommand(), so a listener without this operation is skipped
  // before any decoding. It is separate from the table's number, which picks the row.
  HVXInvitationPushCommand command;
  const char* title;
  const char* operationName;
  // An error returned here keeps the operation from being called for that listener.
  std::optional<HVXError> (*decode)(const hvx::ValueDictionary&, const std::string&, Arguments&);
  HVXInvitationPushHandlerListener::Result (HVXInvitationPushHandlerListener::*operation)(
      const HVXInvitationPushHandlerListener::Handler&, const Arguments&);
};

// Runs one push through one table row: log the payload, then for each live listener that
// implements the command decode and call. Nothing is returned to the push connection, so failures
// are visible in the log alone.
template <typename Arguments>
void invitationPushRunCommand(const InvitationPushCommandEntry<Arguments>& entry, HVXInvitationPushHandler& handler,
                              const std::string& topic, const hvx::ValueDictionary& payload) {
  hvx::logDebug(kInvitationPushDeliveryLog, "userInfo: %@", invitationPushLoggablePayload(payload));
  QLLogString(hvx::LogLevel::Debug, "PXMessageDelivery", entry.title, "userInfo: %@",
              invitationPushLoggablePayload(payload));
  // Listeners receive a shared pointer, which also keeps the handler alive if one of them drops
  // the last outside reference during the loop. This needs a handler already owned by a
  // shared_ptr, as initWithTopics() arranges.
  const std::shared_ptr<HVXInvitationPushHandler> self = handler.shared_from_this();
  // The walk is over a copy of the list. A listener added meanwhile first sees the next push; one
  // removed meanwhile but still alive is still called for this one.
  for (const std::weak_ptr<HVXInvitationPushHandlerListener>& weakListener : handler.copyHandlersForEnumerating()) {
    const std::shared_ptr<HVXInvitationPushHandlerListener> listener = weakListener.lock();
    if (!listener || !listener->implementsInvitationPushCommand(entry.command)) continue;
    // Each listener decodes the payload for itself and gets its own objects.
    Arguments arguments{};
    std::optional<HVXError> error = entry.decode(payload, topic, arguments);
    // Decoding and the operation share one error variable, so a failure of either is logged below
    // and the loop goes on with the next listener.
    if (!error) error = ((*listener).*(entry.operation))(self, arguments);
    if (error) {
      QLWarn(kInvitationPushHandlerLog, "Exception: %@ in handler: %@ while executing: %@", error->description(),
             static_cast<const void*>(listener.get()), entry.operationName);
    }
  }
}

// Wraps a row in a function of one common type, so that rows with different argument types fit in
// the same map. The entry is captured by value because the table outlives the temporary it was
// built from.
template <typename Arguments>
HVXInvitationPushHandler::Decoder invitationPushDecoder(InvitationPushCommandEntry<Arguments> entry) {
  return [entry](HVXInvitationPushHandler& handler, const std::string& topic, const hvx::ValueDictionary& payload) {
    invitationPushRunCommand(entry, handler, topic, payload);
  };
}

}  // namespace

std::shared_ptr<HVXInvitationPushHandler> HVXInvitationPushHandler::initWithTopics(std::vector<std::string> topics) {
  return std::shared_ptr<HVXInvitationPushHandler>(new HVXInvitationPushHandler(std::move(topics)));
}

// In the destructor the weak references have already expired and shared_from_this() would throw,
// so the connection is told by plain address. The call is made whether or not the handler was
// listening.
HVXInvitationPushHandler::~HVXInvitationPushHandler() {
  invitationPushConnectionHandler()->removeListener(static_cast<const HVXPushHandlerDelegate*>(this));
}

// The keys serve twice: they match the "c" value of a message, and updateListenerIfNeeded()
// subscribes to exactly these numbers. A new row therefore also widens the subscription.
const std::map<int64_t, HVXInvitationPushHandler::Decoder>& HVXInvitationPushHandler::commandToHandlerBlock() {
  using L = HVXInvitationPushHandlerListener;
  using C = HVXInvitationPushCommand;
  namespace rt = hvx::relaytest;
  // A function-local static is built once, safely across threads.
  static const std::map<int64_t, Decoder> table{
      {1, invitationPushDecoder<HVXInvitationInitiateArguments>(
              {C::initiate, "Handling initiate push", "handler:sessionInitated:",
               &rt::decodeInvitationInitiate, &L::handlerSessionInitated})},
      {2, invitationPushDecoder<HVXInvitationAcceptArguments>(
              {C::accept, "Handling accept push", "handler:sessionAccepted:",
               &rt::decodeInvitationAccept, &L::handlerSessionAccepted})},
      {3, invitationPushDecoder<HVXInvitationRejectArguments>(
              {C::reject, "Handling reject push", "handler:sessionRejected:",
               &rt::decodeInvitationReject, &L::handlerSessionRejected})},
      {4, invitationPushDecoder<HVXInvitationCancelArguments>(
              {C::cancel, "Handling cancel push", "handler:sessionCancelled:",
               &rt::decodeInvitationCancel, &L::handlerSessionCancelled})},
      {5, invitationPushDecoder<HVXInvitationRelayInitiateArguments>(
              {C::relayInitiate, "Handling relay initate push", "handler:relayInitiated:", &rt::decodeInvitationRelayInitiate,
               &L::handlerRelayInitiated})},
      {6, invitationPushDecoder<HVXInvitationRelayUpdateArguments>(
              {C::relayUpdate, "Handling relay update push", "handler:relayUpdated:", &rt::decodeInvitationRelayUpdate, &L::handlerRelayUpdated})},
      {7, invitationPushDecoder<HVXInvitationRelayCancelArguments>(
              {C::relayCancel, "Handling relay cancel push", "handler:relayCancelled:", &rt::decodeInvitationRelayCancel,
               &L::handlerRelayCancelled})},
      {8, invitationPushDecoder<HVXInvitationSendMessageArguments>(
              {C::sendMessage, "Handling send message push", "handler:incomingMessage:", &rt::decodeInvitationSendMessage,
               &L::handlerIncomingMessage})},
  };
  return table;
}

void HVXInvitationPushHandler::setRegistered(bool registered) {
  platform::assertMainQueue();
  if (registered) {
    acceptIncomingPushes();
  } else {
    ignoreIncomingPushes();
  }
}

std::optional<hvx::Data> HVXInvitationPushHandler::pushToken() const {
  if (!registeredForPush_) return std::nullopt;
  return invitationPushConnectionHandler()->pushToken();
}

void HVXInvitationPushHandler::addListener(const std::shared_ptr<Listener>& listener) {
  platform::assertMainQueue();
  if (!listener) return;
  if (!handlers_) handlers_.emplace();
  const bool present = std::any_of(handlers_->begin(), handlers_->end(),
                                   [&](const std::weak_ptr<Listener>& held) { return held.lock() == listener; });
  if (!present) handlers_->push_back(listener);
}

void HVXInvitationPushHandler::removeListener(const Listener* listener) {
  platform::assertMainQueue();
  if (!handlers_) return;
  // A listener that has gone away goes too.
  std::erase_if(*handlers_, [&](const std::weak_ptr<Listener>& held) {
    const std::shared_ptr<Listener> strong = held.lock();
    return !strong || strong.get() == listener;
  });
  if (handlers_->empty()) handlers_.reset();
}

std::vector<std::weak_ptr<HVXInvitationPushHandler::Listener>> HVXInvitationPushHandler::copyHandlersForEnumerating()
    const {
  if (!handlers_) return {};
  return *handlers_;
}

void HVXInvitationPushHandler::acceptIncomingPushes() {
  if (registeredForPush_) return;
  // Set before the call below, which returns at once for an unregistered handler.
  registeredForPush_ = true;
  QLAlwaysLog(kInvitationPushHandlerLog, "Accepting incoming pushes");
  updateListenerIfNeeded();
}

void HVXInvitationPushHandler::updateListenerIfNeeded() {
  if (!registeredForPush_) return;
  // The set drops repeated topics: a, b, a becomes a, b.
  const std::set<std::string> topics(topics_.begin(), topics_.end());
  // The full subscription is made once, and with at least one topic. Otherwise the connection gets
  // just the topic set, and with no topics isListening_ stays false.
  if (isListening_ || topics.empty()) {
    invitationPushConnectionHandler()->setTopicsForListener(topics, this);
    return;
  }
  std::set<int64_t> commands;
  for (const auto& entry : commandToHandlerBlock()) commands.insert(entry.first);
  // The connection gets a weak reference, so the subscription does not keep this handler alive.
  // Passing the main queue keeps deliveries on the queue this class works on.
  invitationPushConnectionHandler()->addListenerTopicsCommandsQueue(
      std::weak_ptr<HVXPushHandlerDelegate>(shared_from_this()), topics, commands, platform::Queue::main());
  isListening_ = true;
}

void HVXInvitationPushHandler::ignoreIncomingPushes() {
  if (!registeredForPush_) return;
  registeredForPush_ = false;
  QLAlwaysLog(kInvitationPushHandlerLog, "No longer accepting incoming pushes");
  invitationPushConnectionHandler()->removeListener(this);
  // Cleared so that the next registration passes commands and queue again instead of taking the
  // topics-only path.
  isListening_ = false;
}

void HVXInvitationPushHandler::handlerDidReceiveMessageForTopicFromIDMessageContext(
    const std::shared_ptr<HVXPushHandler>&, const hvx::ValueDictionary& message, const std::string& topic,
    const std::optional<std::string>&, const hvx::ValueDictionary&) {
  platform::assertMainQueue();
  const hvx::Value* command = message.find("c");
  // Only a number finds a decoder: the text "1" is not command 1.
  if (!command || command->kind() != hvx::Value::Kind::Integer) return;
  const std::optional<int64_t> number = command->int64Value();
  if (!number) return;
  const auto& table = commandToHandlerBlock();
  const auto found = table.find(*number);
  if (found == table.end()) return;
  found->second(*this, topic, message);
}
