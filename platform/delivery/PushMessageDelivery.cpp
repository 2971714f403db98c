/*
 * Sends messages over the push connection and tracks each in outstanding_ from sendMessage until
 * its completion is posted. pump starts waiting entries while there is room, start checks an entry
 * and hands it to the connection, and the connection's handlers come back through accepted,
 * responded and finished. Results, time-outs and failed starts all meet in complete, which removes
 * the entry, settles it through completeEntry and pumps again. Callbacks carry an entry's id and a
 * weak pointer, so one that arrives after the entry or the delivery is gone does nothing.
 */
#include "platform/delivery/PushMessageDelivery.h"

#include <algorithm>
#include <string>

#include "platform/delivery/MessageCompletion.h"
#include "platform/delivery/PXMessageDeliveryError.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/push/VPSConnection.h"
#include "platform/push/VPSError.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/Timer.h"

namespace hvx::delivery {
namespace {

constexpr hvx::LogHandle kLog = OSLogHandleForHVXCategory("PushDelivery");

// The command a message goes under: its class's, else its body's.
std::optional<int64_t> commandOf(const HVXBaseMessage& message, const hvx::ValueDictionary& body) {
  // A class command of 0 or less counts as none. With command() 0 and 7 in the body the result is
  // 7; with 0 in both there is none, and start refuses the message.
  if (message.command() > 0) return message.command();
  if (const hvx::Value* named = body.find(HVXCommandKey)) {
    if (std::optional<int64_t> command = named->int64Value(); command && *command > 0) return command;
  }
  return std::nullopt;
}

// Looks in the body that is about to be sent, so a key counts as present only if it really goes
// out.
std::vector<std::string> missingKeys(const HVXBaseMessage& message, const hvx::ValueDictionary& body) {
  std::vector<std::string> missing;
  for (const std::string& key : message.requiredKeys()) {
    if (!body.contains(key)) missing.push_back(key);
  }
  return missing;
}

// The name of a message in logs: a push message's GUID, else its class.
std::string logNameOf(const HVXBaseMessage& message) {
  if (const auto* push = dynamic_cast<const HVXMessage*>(&message)) return push->uniqueIDString();
  return std::string(message.className());
}

}  // namespace

std::shared_ptr<PushMessageDelivery> PushMessageDelivery::create(ConnectionSource connection) {
  // Shared ownership is needed: weak_from_this gives the timers and handlers their way back, and
  // without an owner they would find no delivery.
  return std::make_shared<PushMessageDelivery>(std::move(connection));
}

PushMessageDelivery::PushMessageDelivery(ConnectionSource connection) : connection_(std::move(connection)) {}

PushMessageDelivery::~PushMessageDelivery() {
  std::deque<Outstanding> doomed;
  // Weak pointers to this object no longer lock here, so no timer or handler can complete these
  // messages any more; it has to happen now. The posted tasks hold the messages, not the delivery.
  doomed.swap(outstanding_);
  for (Outstanding& entry : doomed) {
    completeEntry(std::move(entry), hvx::messageDeliveryError(PXMessageDeliveryErrorInvalidated),
                  kVPNSMessageDeliveryNoResultCode, std::nullopt);
  }
}

std::shared_ptr<VPSConnection> PushMessageDelivery::currentConnection() const {
  // Asked anew at each use, so a connection replaced in the meantime is picked up by the next
  // send.
  return connection_ ? connection_() : nullptr;
}

int64_t PushMessageDelivery::maxMessageSize() const {
  std::shared_ptr<VPSConnection> connection = currentConnection();
  // Without a connection the defaults answer, so a sender can size its message before the channel
  // is up.
  return connection ? connection->maxMessageSize() : VPSConnection::kDefaultMaxMessageSize;
}

int64_t PushMessageDelivery::maxLargeMessageSize() const {
  std::shared_ptr<VPSConnection> connection = currentConnection();
  return connection ? connection->maxLargeMessageSize() : VPSConnection::kDefaultMaxLargeMessageSize;
}

void PushMessageDelivery::sendMessage(std::shared_ptr<HVXBaseMessage> message) {
  if (!message) {
    QLWarn(kLog, "Asked to send no message");
    return;
  }
  std::shared_ptr<HVXMessage> pushMessage = std::dynamic_pointer_cast<HVXMessage>(message);
  // A message of another class may still go if it wants binary push. Its pushMessage is then null,
  // and the acknowledgement and per-target steps are skipped for it.
  if (!pushMessage && !message->wantsBinaryPush()) {
    QLWarn(kLog, "%@ is not a push message; the push delivery cannot send it", message->description());
    // Completed directly, since it never becomes an entry: it takes no slot and starts no timer.
    postCompletion(std::move(message),
                   hvx::messageDeliveryErrorWithReason(PXMessageDeliveryErrorUnsendableRequest, "not a push message"),
                   kVPNSMessageDeliveryNoResultCode, std::nullopt);
    return;
  }
  Outstanding entry;
  entry.id = nextID_++;
  entry.message = std::move(message);
  entry.pushMessage = std::move(pushMessage);
  const double seconds = entry.message->timeout() > 0 ? entry.message->timeout() : HVXBaseMessage::kDefaultTimeout;
  std::weak_ptr<PushMessageDelivery> weak = weak_from_this();
  // Starts before the message is sent, so time spent waiting for a slot counts. With a limit of
  // one, a message can time out behind a slow one without having been started.
  entry.timeout = platform::Timer::start(platform::Queue::main(), seconds, 0, [weak, id = entry.id] {
    if (std::shared_ptr<PushMessageDelivery> self = weak.lock()) self->timedOut(id);
  });
  outstanding_.push_back(std::move(entry));
  pump();
}

void PushMessageDelivery::invalidate() {
  if (!outstanding_.empty()) {
    QLLog(kLog, "Invalidating the push delivery with %d messages outstanding", static_cast<int64_t>(outstanding_.size()));
  }
  std::deque<Outstanding> doomed;
  // The list is emptied before anything completes, so a message sent from a callback joins the new
  // list and is not invalidated with the old ones.
  doomed.swap(outstanding_);
  for (Outstanding& entry : doomed) {
    completeEntry(std::move(entry), hvx::messageDeliveryError(PXMessageDeliveryErrorInvalidated),
                  kVPNSMessageDeliveryNoResultCode, std::nullopt);
  }
}

std::shared_ptr<HVXBaseMessage> PushMessageDelivery::currentMessage() const {
  for (const Outstanding& entry : outstanding_) {
    // With several in flight this is the one that was sent first.
    if (entry.started) return entry.message;
  }
  return nullptr;
}

std::vector<std::shared_ptr<HVXBaseMessage>> PushMessageDelivery::queuedMessages() const {
  std::vector<std::shared_ptr<HVXBaseMessage>> messages;
  for (const Outstanding& entry : outstanding_) messages.push_back(entry.message);
  return messages;
}

std::vector<std::shared_ptr<HVXBaseMessage>> PushMessageDelivery::unsentMessages() const {
  std::vector<std::shared_ptr<HVXBaseMessage>> messages;
  for (const Outstanding& entry : outstanding_) {
    if (!entry.started) messages.push_back(entry.message);
  }
  return messages;
}

size_t PushMessageDelivery::inFlightCount() const {
  return static_cast<size_t>(std::count_if(outstanding_.begin(), outstanding_.end(),
                                           [](const Outstanding& entry) { return entry.started; }));
}

// The pointer holds only until an entry is removed, so callers copy what they need before running
// outside code.
PushMessageDelivery::Outstanding* PushMessageDelivery::find(uint64_t id) {
  for (Outstanding& entry : outstanding_) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

void PushMessageDelivery::pump() {
  if (pumping_) return;  // a completion inside the loop below: the loop goes on
  pumping_ = true;
  // A failed start frees its slot at once and the loop goes on. With a limit of 2 and three
  // waiting, if the first lacks keys it completes and the other two start in the same call.
  while (static_cast<int64_t>(inFlightCount()) < maxConcurrentMessages()) {
    // Searched from the front each time: complete may have erased an entry, which invalidates the
    // old iterator. This also keeps the sending order.
    auto next = std::find_if(outstanding_.begin(), outstanding_.end(),
                             [](const Outstanding& entry) { return !entry.started; });
    if (next == outstanding_.end()) break;
    next->started = true;
    if (std::optional<HVXError> error = start(*next)) complete(next->id, std::move(error), kVPNSMessageDeliveryNoResultCode);
  }
  pumping_ = false;
}

// Returns the error that stops the message, or nothing once the connection has it. It does not
// complete the entry itself; pump does that with the returned error.
std::optional<HVXError> PushMessageDelivery::start(Outstanding& entry) {
  const HVXBaseMessage& message = *entry.message;
  // A message without a body is treated as having an empty one, so any key it requires is reported
  // missing.
  hvx::ValueDictionary body = message.messageBody().value_or(hvx::ValueDictionary());
  if (std::vector<std::string> missing = missingKeys(message, body); !missing.empty()) {
    QLWarn(kLog, "Message %@ lacks required keys %@", message.description(), missing);
    return hvx::messageDeliveryError(PXMessageDeliveryErrorMissingRequiredKeys, missing);
  }
  if (!message.topic() || message.topic()->empty()) {
    return hvx::messageDeliveryErrorWithReason(PXMessageDeliveryErrorUnsendableRequest, "the message has no topic");
  }
  const std::optional<int64_t> command = commandOf(message, body);
  if (!command) {
    return hvx::messageDeliveryErrorWithReason(PXMessageDeliveryErrorUnsendableRequest, "the message has no command");
  }
  // Kept in the entry so that a later cancelSend goes to the connection that took the message,
  // even if the source names another by then.
  entry.connection = currentConnection();
  if (!entry.connection) {
    return VPSErrorWithCode(VPSErrorCode::kNotConnected, "no push connection is configured");
  }
  std::weak_ptr<PushMessageDelivery> weak = weak_from_this();
  const uint64_t id = entry.id;
  VPSSendHandlers handlers;
  // The handlers are to run on the main queue, where outstanding_ is used without a lock.
  handlers.queue = platform::Queue::main();
  handlers.onAccepted = [weak, id] {
    if (std::shared_ptr<PushMessageDelivery> self = weak.lock()) self->accepted(id);
  };
  handlers.onResponse = [weak, id](const hvx::Data& token, int64_t code) {
    if (std::shared_ptr<PushMessageDelivery> self = weak.lock()) self->responded(id, token, code);
  };
  handlers.onFinished = [weak, id](const VPSSendOutcome& outcome) {
    if (std::shared_ptr<PushMessageDelivery> self = weak.lock()) self->finished(id, outcome);
  };
  // This file's own lines of every send are at debug; a failure or time-out stays in the log.
  if (QLWillLog(kLog, hvx::LogLevel::Debug)) {
    hvx::logDebug(kLog, "Sending %@ (%@) with command %d", message.description(), logNameOf(message), *command);
  }
  // The body is moved away here, so checks that read it have to come earlier.
  entry.sendID = entry.connection->sendCommand(*message.topic(), *command, std::move(body), std::move(handlers),
                                               message.additionalMessageHeadersForOutgoingPush());
  return std::nullopt;
}

void PushMessageDelivery::accepted(uint64_t id) {
  Outstanding* entry = find(id);
  // A repeated acknowledgement is dropped, so the block runs at most once per send.
  if (!entry || entry->acknowledged) return;
  entry->acknowledged = true;
  // Copies: the block may send, complete or replace things while it runs.
  const std::shared_ptr<HVXMessage> message = entry->pushMessage;
  if (!message) return;
  const HVXMessageDeliveryAcknowledgementBlock block = message->deliveryAcknowledgementBlock();
  if (QLWillLog(kLog, hvx::LogLevel::Debug)) {
    hvx::logDebug(kLog, "%@ (%@) taken by the push server", message->description(), message->uniqueIDString());
  }
  if (block) block(message);
}

void PushMessageDelivery::responded(uint64_t id, const hvx::Data& token, int64_t code) {
  Outstanding* entry = find(id);
  if (!entry) return;
  const std::shared_ptr<HVXMessage> message = entry->pushMessage;
  // One target's response does not end the entry; that is left to finished, the time-out or an
  // invalidation.
  if (message && message->expectingMoreResponses()) message->noteResponseForTokenWithResponseAndError(token, code, std::nullopt);
}

void PushMessageDelivery::finished(uint64_t id, const VPSSendOutcome& outcome) {
  if (!find(id)) return;
  // An error wins over whatever else the outcome carries. Without one, a result code of 0 passes
  // through as 0, and a missing code becomes -1, so it cannot be taken for success.
  if (outcome.error) return complete(id, outcome.error, kVPNSMessageDeliveryNoResultCode);
  complete(id, std::nullopt, outcome.resultCode.value_or(kVPNSMessageDeliveryNoResultCode), outcome.response);
}

void PushMessageDelivery::timedOut(uint64_t id) {
  // A timer event that arrives after the result finds no entry and is ignored.
  Outstanding* entry = find(id);
  if (!entry) return;
  QLLog(kLog, "%@ (%@) timed out after %g s", entry->message->description(), logNameOf(*entry->message),
        entry->message->timeout() > 0 ? entry->message->timeout() : HVXBaseMessage::kDefaultTimeout);
  complete(id, VPSErrorWithCode(VPSErrorCode::kTimedOut, "the message's time-out passed without its result"),
           kVPNSMessageDeliveryNoResultCode);
}

void PushMessageDelivery::complete(uint64_t id, std::optional<HVXError> error, int64_t resultCode,
                                   std::optional<hvx::ValueDictionary> response) {
  auto found = std::find_if(outstanding_.begin(), outstanding_.end(),
                            [id](const Outstanding& entry) { return entry.id == id; });
  // This is what keeps completion to once per entry: whichever of result, time-out or failed start
  // comes second finds nothing.
  if (found == outstanding_.end()) return;
  // Taken out before its callbacks run, so they no longer see the message among the queued ones
  // and its slot is already free.
  Outstanding entry = std::move(*found);
  outstanding_.erase(found);
  completeEntry(std::move(entry), std::move(error), resultCode, std::move(response));
  // Fills the freed slot. When complete was called from the loop in pump, this returns at once and
  // that loop carries on.
  pump();
}

void PushMessageDelivery::completeEntry(Outstanding entry, std::optional<HVXError> error, int64_t resultCode,
                                        std::optional<hvx::ValueDictionary> response) {
  // Takes the entry by value, already out of outstanding_, and does not pump, so invalidate and
  // the destructor can use it without starting more sends.
  if (entry.timeout) entry.timeout->invalidate();
  // An entry that was still waiting has no connection, and then there is nothing to cancel.
  if (entry.connection && entry.sendID != 0) entry.connection->cancelSend(entry.sendID);
  const std::shared_ptr<HVXBaseMessage>& message = entry.message;
  if (error) {
    QLLog(kLog, "%@ (%@) failed: %@", message->description(), logNameOf(*message), error->description());
  } else if (QLWillLog(kLog, hvx::LogLevel::Debug)) {
    hvx::logDebug(kLog, "%@ (%@) answered with result code %d", message->description(), logNameOf(*message), resultCode);
  }
  // Targets the server never answered complete now, with the message's error or as unanswered.
  const std::shared_ptr<HVXMessage>& push = entry.pushMessage;
  // Comes before the completion is posted, so the targets are settled by the time the completion
  // block runs.
  if (push && push->expectingMoreResponses()) {
    push->logFailureInfo();
    // Copied from error here because the posting below moves it away. A result without an error
    // still gives leftover targets a time-out error, while the message itself completes with the
    // server's result code.
    const HVXError missing =
        error ? *error : VPSErrorWithCode(VPSErrorCode::kTimedOut, "the server's result left targets unanswered");
    push->noteResponseForTokenWithResponseAndError(std::nullopt, kVPNSMessageDeliveryNoResultCode, missing);
  }
  // The server's own answer (a web-tunnel request's) is read before the completion runs.
  postCompletion(message, std::move(error), resultCode, std::move(response));
}

}  // namespace hvx::delivery
