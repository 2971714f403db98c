// The way in of outgoing messages: acceptance, room, cancellation and the gates a queued message
// passes before it is sent.
#include <algorithm>
#include <cctype>

#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/metrics/api/HVXQMTLogging.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "HVXAgent/tunneldelivery/connection/HVXUTunConnection.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXLocalDeliveryMessage.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXTrafficClasses.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Clock.h"

namespace hvx::tunneldelivery {

namespace {

// The one topic whose fall-back is checked at once rather than from the oldest message.
constexpr const char* kUTunConnectionIntakePhoneVelithTopic = "com.vexlo.private.ferrix.phonevelith";

bool utunConnectionIntakeSameIgnoringCase(const std::string& a, const std::string& b) {
  // Sizes are compared first because std::equal takes only the start of b and would otherwise read
  // past its end. The casts matter too: tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string utunConnectionIntakeTopicsText(const std::set<std::string>* topics) {
  if (!topics) return "(null)";
  std::string text = "{";
  // The opening brace makes the size 1, so the comma appears only from the second topic on: "{a,
  // b}".
  for (const auto& topic : *topics) text += (text.size() > 1 ? ", " : "") + topic;
  return text + "}";
}

}  // namespace

bool HVXUTunConnection::hasSpaceForMessagesWithDataProtectionClass(uint32_t dataProtectionClass) const {
  assertPriorityQueue();
  // A limit of 0 means no limit. An empty connection always has room, so a single message larger
  // than the limit can still be sent. Otherwise only the bytes already pending count: with a limit
  // of 100, 99 pending accepts another message of any size and 100 does not.
  if (maxQueueSize_ == 0 || isEmpty()) return true;
  // The estimate caches; the cache is no part of what the connection answers.
  return const_cast<HVXUTunConnection*>(this)->_pendingOutgoingBytesForClass(dataProtectionClass) < maxQueueSize_;
}

void HVXUTunConnection::sendMessage(const std::shared_ptr<HVXLocalDeliveryMessage>& message) {
  assertPriorityQueue();
  if (!message) return;
  QLLogDebug("%@ enqueuing%@ message %@ messageCount %lu - QoS=0x%x", identifier_,
             message->nonWaking() ? " (non waking)" : "", message->messageUUID(), deliveryQueue_.count(), 0x15);

  // Queue-one: a newer message replaces one older one of its topic and identifier, preferably
  // one already on the socket.
  if (message->topic() && message->queueOneIdentifier()) {
    QLLog("Message with topic %@ has queueOneIdentifier %@, flushing older messages that match.", message->topic(),
          message->queueOneIdentifier());
    // Excluding the message itself keeps one that is submitted again from replacing itself.
    auto matches = [&](const std::shared_ptr<HVXLocalDeliveryMessage>& older) {
      return older && older != message && older->queueOneIdentifier() == message->queueOneIdentifier() &&
             older->topic() == message->topic();
    };
    // sendingMatch stays null when the older message was found only in the queue; localMatch is
    // set in either case. The search stops at the first match, so at most one older message is
    // replaced per call.
    std::shared_ptr<HVXSocketPairMessage> sendingMatch;
    std::shared_ptr<HVXLocalDeliveryMessage> localMatch;
    for (const auto& sending : sendingMessages_) {
      if (auto context = sending->context(); matches(context)) {
        sendingMatch = sending;
        localMatch = context;
        break;
      }
    }
    if (!localMatch) {
      for (const auto& queued : deliveryQueue_.messages()) {
        if (matches(queued)) {
          localMatch = queued;
          break;
        }
      }
    }
    _removeSocketPairMessageLocalMessageReasonResponseCode(sendingMatch, localMatch, "queue one identifier",
                                                           kHVXUTunConnectionResponseReplaced);
  }

  const double now = platform::Clock::now();
  // A date set by the caller is kept. From here on the message always has one, which the timer
  // code at the end relies on when it dereferences it.
  if (!message->expirationDate()) {
    message->setExpirationDate(now + (_isNearloPeer() ? kHVXUTunConnectionNearbyMessageLifetime
                                                      : kHVXUTunConnectionMessageLifetime));
  }
  if (message->resourcePath()) message->setManualQueueRemoval(true);

  // A message the queue cannot take (full, or no socket-pair form) would otherwise wait for its
  // ending for ever: it falls back first when it can, then times out at once.
  auto endUnsent = [&](const char* reason) {
    // The didFallback mark is set before the block is posted, so the fall-back cannot be started a
    // second time for this message.
    if (message->fallbackBlock() && !message->didFallback()) {
      message->setDidFallback(true);
      platform::Queue::main().async([fallback = message->fallbackBlock()] { fallback(); });
    }
    _removeSocketPairMessageLocalMessageReasonResponseCode(nullptr, message, reason, kHVXUTunConnectionResponseTimedOut);
  };
  // Tested before queueing, so a message that can never be put on the socket does not take up a
  // place in the queue.
  if (!message->socketPairMessage()) {
    endUnsent("cannot build socketpair message");
    return;
  }
  const size_t before = deliveryQueue_.count();
  // The queue's refusal is recognised by its count. With 5 queued, an accepted message makes 6 and
  // a refused one leaves 5. One that was already queued also leaves 5, which is why that is noted
  // beforehand and not mistaken for a refusal.
  const bool alreadyQueued = deliveryQueue_.contains(message);
  deliveryQueue_.enqueueMessage(message);
  // The cached byte estimate behind hasSpaceForMessagesWithDataProtectionClass no longer matches
  // the queue once it may have grown.
  invalidateCachedBytes(message->dataProtectionClass());
  message->setTimeEnqueued(now);
  if (!alreadyQueued && deliveryQueue_.count() == before) {
    endUnsent("queue full");
    return;
  }

  // Listed once only, so that a message submitted again does not appear twice among those awaiting
  // fall-back.
  if (message->fallbackBlock() &&
      std::find(fallbackMessages_.begin(), fallbackMessages_.end(), message) == fallbackMessages_.end()) {
    fallbackMessages_.push_back(message);
    _resetFallbackTimeoutUseNextFallback(0, message->topic() == kUTunConnectionIntakePhoneVelithTopic);
  }

  kickAfterIntake(*message);

  const double expiry = *message->expirationDate();
  // The single timer must fire for the earliest expiry. If it is set for 100, a message expiring
  // at 80 moves it to 80, while one expiring at 120 leaves it alone.
  if (!timeoutTimer_ || !timeoutFireDate_ || *timeoutFireDate_ > expiry) _resetTimeout(expiry);
}

void HVXUTunConnection::kickAfterIntake(const HVXLocalDeliveryMessage& message) {
  const uint64_t inFlight = socketConnection_ ? socketConnection_->inFlightMessageCount() : 0;
  // At the maximum nothing is dequeued and the message just stays queued. If the maximum were 5,
  // four messages in flight would still let another go and five would not.
  if (inFlight > kHVXUTunConnectionMaxInFlight - 1) return;
  // A non-waking message must not be the reason for waking the peer, so it waits in the queue
  // until the peer is known to be awake.
  if (!message.nonWaking() || isPeerAwake_) {
    QLLogDebug("%@ socket buffer is empty, dequeuing a message.", identifier_);
    _dequeueMessages();
  } else {
    QLLog("%@ Waiting for remote device wake before dequeuing message.", identifier_);
  }
}

// Only messages still in the queue are cancelled; those already in sendingMessages_ are left to
// finish. UUIDs are compared without regard to case.
void HVXUTunConnection::cancelMessageID(const std::string& messageUUID) {
  assertPriorityQueue();
  if (messageUUID.empty()) return;
  const uint32_t classes[] = {1, 0, 2};
  uint64_t before[3];
  // Queued and sending messages are counted together, so a class is reported as emptied only when
  // nothing of it is left in either place.
  for (int i = 0; i < 3; ++i) before[i] = _inflightMessageCountForClass(classes[i]);

  // Matches are collected first and removed after the loop, so the queue does not change while it
  // is being walked.
  std::vector<std::shared_ptr<HVXLocalDeliveryMessage>> cancelled;
  for (const auto& queued : deliveryQueue_.messages()) {
    if (queued->messageUUID() && utunConnectionIntakeSameIgnoringCase(*queued->messageUUID(), messageUUID)) {
      queued->clearSocketPairMessage();
      cancelled.push_back(queued);
    }
  }
  if (!cancelled.empty()) {
    QLLog("Cancelling messages %@", messageUUID);
    deliveryQueue_.removeMessages(cancelled);
    for (const auto& message : cancelled) {
      invalidateCachedBytes(message->dataProtectionClass());
      // Otherwise the list would keep the cancelled message and its fall-back could still be
      // started.
      removeFromFallbackMessages(message);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (before[i] != 0 && _inflightMessageCountForClass(classes[i]) == 0) {
      _handleBecomingEmptyForDataProtectionClass(classes[i]);
    }
  }
}

void HVXUTunConnection::admissionPolicyChangedForTopicAllowed(const std::string& topic, bool allowed) {
  // An empty topic stands for all topics: the whole denied set is dropped and a dequeue is posted,
  // as any waiting message may now be free to go.
  if (topic.empty()) {
    admissionDeniedTopics_.reset();
    std::weak_ptr<HVXUTunConnection> weak = weak_from_this();
    priorityQueue().async([weak] {
      if (auto strong = weak.lock()) strong->_dequeueMessages();
    });
    return;
  }
  assertPriorityQueue();
  if (allowed) {
    // If the topic was not denied, nothing was being held back and no dequeue is needed.
    if (!admissionDeniedTopics_ || admissionDeniedTopics_->erase(topic) == 0) return;
    std::weak_ptr<HVXUTunConnection> weak = weak_from_this();
    priorityQueue().async([weak] {
      if (auto strong = weak.lock()) strong->_dequeueMessages();
    });
    return;
  }
  const auto& queued = deliveryQueue_.messages();
  // Walked from the newest message back, and the first one of the topic decides: the topic is
  // denied only if that message carries a resource path. If an older one has a path but the newest
  // does not, the topic stays allowed.
  for (auto it = queued.rbegin(); it != queued.rend(); ++it) {
    if ((*it)->topic() != topic) continue;
    if ((*it)->resourcePath()) {
      if (!admissionDeniedTopics_) admissionDeniedTopics_.emplace();
      admissionDeniedTopics_->insert(topic);
    }
    break;
  }
}

bool HVXUTunConnection::_messageIsAllowedToSendMessageOnTopic(const std::optional<std::string>& topic) const {
  // Traffic classes restrict only the default paired device's connection.
  if (!_isFluxarConnection()) return true;
  std::optional<std::set<std::string>> serviceClasses;
  if (auto services = HVXDServiceController::sharedInstance()) {
    // An unknown service leaves its classes unset rather than empty; HVXIsTrafficAllowed receives
    // that difference, and the log shows "(null)" instead of "{}".
    if (auto service = services->serviceWithPushTopic(topic)) serviceClasses = service->allowedTrafficClasses();
  }
  std::optional<std::set<std::string>> linkClasses;
  if (auto controller = HVXUTunDeliveryController::sharedInstance()) linkClasses = controller->allowedTrafficClasses();
  if (HVXIsTrafficAllowed(linkClasses, serviceClasses)) return true;
  QLLog("Message on service %@ not allowed! Permitted traffic classes: %@ Universal traffic classes: %@", topic,
        utunConnectionIntakeTopicsText(serviceClasses ? &*serviceClasses : nullptr),
        utunConnectionIntakeTopicsText(linkClasses ? &*linkClasses : nullptr));
  return false;
}

bool HVXUTunConnection::checkServiceCompabilityLocalMessage(const std::shared_ptr<HVXSocketPairMessage>& message,
                                                            const std::shared_ptr<HVXLocalDeliveryMessage>& localMessage) {
  const uint64_t required = localMessage->minCompatibilityVersion();
  if (required == 0) return true;
  // A requirement of 1 needs only new-service support, a higher one also needs the peer's version:
  // for 3, a peer at 2 is refused and one at 3 passes. Without new-service support anything above
  // 0 is refused.
  if (newServiceSupported_ && (required == 1 || serviceMinCompatibilityVersion_ >= required)) return true;
  if (auto metrics = HVXQMTLogging::sharedInstance()) {
    metrics->messageDeliveredForServiceIsToDefaultPairedDeviceMessageSizeLinkTypeDeliveryErrorRTTPriority(
        localMessage->qmtTopic().value_or(""), localMessage->toDeviceID() == HVXDeviceDefaultPairedDeviceUniqueID, 0, 0,
        3, 0, static_cast<uint64_t>(localMessage->priority()));
  }
  // The message is ended here with its own response code, so after a false result the caller must
  // not send or end it again.
  _removeSocketPairMessageLocalMessageReasonResponseCode(nullptr, localMessage, "remote does not support new service",
                                                         kHVXUTunConnectionResponseServiceUnsupported);
  (void)message;
  return false;
}

bool HVXUTunConnection::supportsMessageOfType(int64_t type) const {
  return std::find(supportedMessageTypes_.begin(), supportedMessageTypes_.end(), type) != supportedMessageTypes_.end();
}

uint64_t HVXUTunConnection::_sendingMessageCountForClass(uint32_t dataProtectionClass) const {
  return std::count_if(sendingMessages_.begin(), sendingMessages_.end(), [&](const auto& sending) {
    auto context = sending->context();
    // A sending message without a local context, such as one the connection sends for itself,
    // belongs to no class and is not counted.
    return context && context->dataProtectionClass() == dataProtectionClass;
  });
}

uint64_t HVXUTunConnection::_sendingMessageCountForType(int64_t type) const {
  return std::count_if(sendingMessages_.begin(), sendingMessages_.end(), [&](const auto& sending) {
    auto context = sending->context();
    return context && context->messageType() == type;
  });
}

uint64_t HVXUTunConnection::_inflightMessageCountForClass(uint32_t dataProtectionClass) const {
  // The sum covers a message's whole stay, first in the queue and then on the socket, so a move
  // from one to the other does not make the class look empty.
  return deliveryQueue_.countForDataProtectionClass(dataProtectionClass) + _sendingMessageCountForClass(dataProtectionClass);
}

uint64_t HVXUTunConnection::_inflightMessageCountForType(int64_t type) const {
  return deliveryQueue_.countForDataMessageType(type) + _sendingMessageCountForType(type);
}

void HVXUTunConnection::removeFromFallbackMessages(const std::shared_ptr<HVXLocalDeliveryMessage>& message) {
  // Removes every occurrence by identity and does nothing if the message is not listed, so callers
  // need not check first.
  fallbackMessages_.erase(std::remove(fallbackMessages_.begin(), fallbackMessages_.end(), message),
                          fallbackMessages_.end());
}

}  // namespace hvx::tunneldelivery
