// Expiry of messages that waited too long, the one removal of a message with a response code,
// and the hand-over of slow messages to their cloud fall-back.
#include <algorithm>
#include <cmath>
#include <map>

#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/metrics/api/HVXQMTLogging.h"
#include "HVXAgent/tunneldelivery/connection/HVXUTunConnection.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXLocalDeliveryMessage.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/QLTimer.h"
#include "platform/serverbag/HVXServerBag.h"

namespace hvx::tunneldelivery {

namespace {

// Ends messages that are past their expiration date and starts the fallback of those that are slow
// to be delivered. Each job has its own timer, and both timers post their work to the priority
// queue, where the message lists are used. Expired messages leave through one removal method,
// which clears them from the lists and reports a response code on the main queue. A fallback only
// runs the message's own block and takes it off the fallback list; it also sets lastFallback_,
// which shortens the wait of the messages after it for up to half an hour.
constexpr double kUTunConnectionExpiryGrace = 0.5;
constexpr double kUTunConnectionExpiryShortestTimer = 1.0;
constexpr double kUTunConnectionFallbackShortestTimer = 0.005;
constexpr double kUTunConnectionFallbackFreshDelay = 0.1;
constexpr double kUTunConnectionFallbackFreshWindow = 0.5;
constexpr double kUTunConnectionFallbackStickySeconds = 1800.0;
// Roughly 31 years in seconds: long enough to mean never, yet finite, so it can be added to dates
// and passed to a timer like other delays.
constexpr double kUTunConnectionFallbackNever = 1000000000.0;
constexpr double kUTunConnectionFallbackRecheck = 60.0;
constexpr double kUTunConnectionFallbackConnectedDelay = 60.0;
constexpr double kUTunConnectionFallbackDisconnectedDelay = 20.0;
constexpr int64_t kUTunConnectionExpiryUnloggedCommand = 244;
constexpr uint64_t kUTunConnectionExpiryDeliveryError = 101;

}  // namespace

// A given date is used as it is, replacing any running timer without a comparison with the waiting
// messages. Without a date, the earliest expiration among sending and queued messages is looked
// up.
void HVXUTunConnection::_resetTimeout(std::optional<double> date) {
  assertPriorityQueue();
  if (!date) {
    auto consider = [&](const std::shared_ptr<HVXLocalDeliveryMessage>& message) {
      // Messages without an expiration date are passed over, so a connection holding only such
      // messages gets no timer.
      if (message && message->expirationDate() && (!date || *message->expirationDate() < *date)) {
        date = message->expirationDate();
      }
    };
    for (const auto& sending : sendingMessages_) consider(sending->context());
    for (const auto& queued : deliveryQueue_.messages()) consider(queued);
  }
  // The old timer is invalidated first so that it cannot fire beside the new one. The fire date is
  // cleared too, and stays unset when nothing is left to expire.
  if (timeoutTimer_) timeoutTimer_->invalidate();
  timeoutTimer_.reset();
  timeoutFireDate_.reset();
  if (!date) {
    QLLog("%@ - no messages in queue, clearing timer", identifier_);
    return;
  }
  const double now = platform::Clock::now();
  // A message expiring in 10 seconds gives 10.5, and one that expired 3 seconds ago gives -2.5,
  // raised to 1. The grace puts the firing after the date, because the check at that time treats a
  // message as expired only when its date is strictly in the past.
  const double interval = std::max(*date - now + kUTunConnectionExpiryGrace, kUTunConnectionExpiryShortestTimer);
  QLLogDebug("%@ - messages in queue, setting timer for: %f", identifier_, interval);
  // Records when the timer will fire, with grace and minimum included, and not the expiration date
  // itself.
  timeoutFireDate_ = now + interval;
  timeoutTimer_ = QLTimer::initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
      interval, "", false, shared_from_this(), &HVXUTunConnection::_timeoutTimerFired);
}

void HVXUTunConnection::_timeoutTimerFired() {
  // The block holds the connection weakly, so a firing that is still queued does not prolong its
  // life.
  std::weak_ptr<HVXUTunConnection> weak = weak_from_this();
  HVXDaemonPriorityQueueController::sharedInstance()->performBlockWithPriorityPriority(
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        QLLog("%@ timeout timer fired, sending queue: %lu %lu", self->identifier_, self->sendingMessages_.size(),
              self->deliveryQueue_.count());
        const double now = platform::Clock::now();
        auto expired = [now](const std::shared_ptr<HVXLocalDeliveryMessage>& message) {
          return message && message->expirationDate() && *message->expirationDate() - now < 0;
        };
        // A copy, because timing out a message erases it from sendingMessages_ during the loop.
        const auto sending = self->sendingMessages_;
        for (const auto& message : sending) {
          if (auto local = message->context(); expired(local)) self->_messageTimedOutLocalMessage(message, local);
        }
        // Taken after the first loop on purpose: local messages timed out there have already been
        // dequeued, so their completion is not called a second time.
        const std::vector<std::shared_ptr<HVXLocalDeliveryMessage>> queued(self->deliveryQueue_.messages().begin(),
                                                                           self->deliveryQueue_.messages().end());
        for (const auto& local : queued) {
          // There is no socket message to name for a queued one, so the removal skips the sending
          // lists.
          if (expired(local)) self->_messageTimedOutLocalMessage(nullptr, local);
        }
        // Arms the timer for whichever message now expires first, or clears it if none remains.
        self->_resetTimeout(std::nullopt);
      },
      static_cast<int32_t>(priority_));
}

bool HVXUTunConnection::_shouldQMTLogMessage(const HVXLocalDeliveryMessage& message) {
  return message.command() != kUTunConnectionExpiryUnloggedCommand;
}

void HVXUTunConnection::_messageTimedOutLocalMessage(const std::shared_ptr<HVXSocketPairMessage>& message,
                                                     const std::shared_ptr<HVXLocalDeliveryMessage>& localMessage) {
  const uint32_t dataProtectionClass = localMessage->dataProtectionClass();
  // Counted before the removal, because only the step from some to none is reported. Going from 2
  // to 1 reports nothing, going from 1 to 0 does, and a class that had nothing in flight stays
  // silent.
  const uint64_t before = _inflightMessageCountForClass(dataProtectionClass);
  if (_shouldQMTLogMessage(*localMessage)) {
    if (auto metrics = HVXQMTLogging::sharedInstance()) {
      metrics->messageDeliveredForServiceIsToDefaultPairedDeviceMessageSizeLinkTypeDeliveryErrorRTTPriority(
          localMessage->qmtTopic().value_or(""), _isFluxarConnection(), localMessage->sentMessageDataSize(),
          _currentLink(), kUTunConnectionExpiryDeliveryError, 0, static_cast<uint64_t>(localMessage->priority()));
    }
  }
  _removeSocketPairMessageLocalMessageReasonResponseCode(message, localMessage, "timed out",
                                                         kHVXUTunConnectionResponseTimedOut);
  if (before != 0 && _inflightMessageCountForClass(dataProtectionClass) == 0) {
    _handleBecomingEmptyForDataProtectionClass(dataProtectionClass);
  }
}

// Either message may be null, but not both. A local message alone has nothing to take off the
// sending lists; a socket message alone has no completion to call and no queue entry to drop.
void HVXUTunConnection::_removeSocketPairMessageLocalMessageReasonResponseCode(
    const std::shared_ptr<HVXSocketPairMessage>& message, const std::shared_ptr<HVXLocalDeliveryMessage>& localMessage,
    const std::string& reason, int64_t responseCode) {
  assertPriorityQueue();
  if (!message && !localMessage) return;
  if (message) {
    if (localMessage) _removeMessageFromStatistics(*localMessage);
    sendingMessages_.erase(std::remove(sendingMessages_.begin(), sendingMessages_.end(), message),
                           sendingMessages_.end());
    // The map is keyed by the raw pointer, so the entry has to go while the message still exists;
    // a later message could be given the same address.
    sendingContexts_.erase(message.get());
    // A message waiting for its OTR session leaves that list too.
    for (auto& [token, waiting] : tokenToOTREncryptionQueue_) {
      waiting.erase(std::remove(waiting.begin(), waiting.end(), message), waiting.end());
    }
    // The power assertion covers messages in flight only, so it is given up even if others are
    // still queued.
    if (sendingMessages_.empty()) _clearSendingPowerAssertionWithReason("No in flight messages remaining");
  }
  if (localMessage) {
    if (const auto& completion = localMessage->completionBlock()) {
      // The completion runs later on the main queue. The block, code and device ID are copied into
      // it, so it does not depend on the local message still being there.
      platform::Queue::main().async([completion, responseCode, toDeviceID = localMessage->toDeviceID()] {
        completion(responseCode, toDeviceID);
      });
    }
    deliveryQueue_.dequeueMessage(localMessage);
    invalidateCachedBytes(localMessage->dataProtectionClass());
    removeFromFallbackMessages(localMessage);
  }
  QLLog("Message %@ %@ %@ removed, total message count %d - %@", message ? static_cast<int>(message->command()) : -1,
        localMessage ? localMessage->messageID() : 0u, localMessage ? localMessage->messageUUID() : std::nullopt,
        deliveryQueue_.count() + sendingMessages_.size(), reason);
  if (!message && localMessage) localMessage->clearSocketPairMessage();
  if (message) {
    // Left until the end because it cuts the link between the two messages. Callers must hold
    // their own pointer to the local message, as the timeout loop does.
    message->setContext(nullptr);
    message->setCancelled(true);
  }
}

double HVXUTunConnection::_fallbackTimeout() {
  assertPriorityQueue();
  if (lastFallback_) {
    const double since = std::fabs(HVXMonotonicTimeGetSeconds() - *lastFallback_);
    if (since < kUTunConnectionFallbackFreshWindow) return kUTunConnectionFallbackFreshDelay;
    if (since < kUTunConnectionFallbackStickySeconds) return 0;
    _clearLastFallbackWithReason("expiration");
  }
  if (QLGetDomainBoolForKey(platform::kDaemonPreferencesDomain, "DisableCloudFallback")) {
    QLLog("   **** cloud fallback disabled ****");
    return kUTunConnectionFallbackNever;
  }
  // The configured delay further down is for Nearlo peers only; other peers get 60 seconds while
  // connected and 20 while not.
  if (!_isNearloPeer()) {
    return isConnected() ? kUTunConnectionFallbackConnectedDelay : kUTunConnectionFallbackDisconnectedDelay;
  }
  if (auto bag = HVXServerBag::sharedInstanceForBagType(1)) {
    // A delay that is not finite counts as none (it would arm the timer with no time at all);
    // a negative one, or one past never, means never.
    if (auto delay = bag->doubleForKey("hvx-local-cloud-fallback-delay"); delay && std::isfinite(*delay)) {
      return *delay < 0 || *delay > kUTunConnectionFallbackNever ? kUTunConnectionFallbackNever : *delay;
    }
  }
  // Without a usable setting a message is due as soon as any time has passed since it was
  // enqueued.
  return 0;
}

void HVXUTunConnection::_resetFallbackTimeoutUseNextFallback(double delay, bool useNextFallback) {
  // A running timer is left alone, so a caller that wants a new time must clear the old timer
  // first.
  if (fallbackTimer_) return;
  if (!useNextFallback) {
    if (fallbackMessages_.empty()) return;
    // The delay passed in is ignored in this case. A front message enqueued 15 seconds ago with a
    // timeout of 20 gives 5 seconds.
    delay = fallbackMessages_.front()->timeEnqueued() - platform::Clock::now() + _fallbackTimeout();
  }
  QLLog("%@ - messages in queue in need of fallback, setting timer for: %f", identifier_, delay);
  // An overdue message gives a negative delay, which is raised to 5 milliseconds.
  fallbackTimer_ = QLTimer::initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
      std::max(delay, kUTunConnectionFallbackShortestTimer), "", false, shared_from_this(),
      &HVXUTunConnection::_fallbackTimerFired);
}

void HVXUTunConnection::_fallbackTimerFired() {
  std::weak_ptr<HVXUTunConnection> weak = weak_from_this();
  HVXDaemonPriorityQueueController::sharedInstance()->performBlockWithPriorityPriority(
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        QLLog("%@ fallback timer fired, fallback queue: %lu", self->identifier_, self->fallbackMessages_.size());
        // Keeps the answer for each topic during one firing, so many messages of the same topic
        // cost one permission check.
        std::map<std::string, bool> allowedByTopic;
        bool rearm = false;
        std::optional<double> earliestWaiting;
        std::vector<std::shared_ptr<HVXLocalDeliveryMessage>> done;
        const auto messages = self->fallbackMessages_;
        for (const auto& message : messages) {
          const std::string topic = message->topic().value_or("");
          auto entry = allowedByTopic.find(topic);
          if (entry == allowedByTopic.end()) {
            const bool allowed = !message->deniedToSend() && self->_messageIsAllowedToSendMessageOnTopic(message->topic());
            entry = allowedByTopic.emplace(topic, allowed).first;
          }
          if (!entry->second) {
            // Messages that may not be sent on their topic stay in the list and are looked at
            // again, after 60 seconds unless a waiting message sets another time.
            rearm = true;
            continue;
          }
          if (self->_performFallbackIfNecessary(message)) {
            done.push_back(message);
          } else if (!earliestWaiting) {
            // The first waiting message is taken as the earliest, which relies on the list being
            // in the order of enqueueing.
            earliestWaiting = message->timeEnqueued();
          }
        }
        for (const auto& message : done) self->removeFromFallbackMessages(message);
        double delay = kUTunConnectionFallbackRecheck;
        if (earliestWaiting) {
          // Worked out after the loop because a fallback made in it shortens the timeout. For a
          // message enqueued 5 seconds ago, a timeout of 20 would leave 15 seconds; after a fresh
          // fallback it is 0.1, the result is -4.9, and the timer fires almost at once.
          delay = *earliestWaiting - platform::Clock::now() + self->_fallbackTimeout();
          rearm = true;
        }
        // The old timer must be gone before the next call, which returns early while one is set.
        if (self->fallbackTimer_) self->fallbackTimer_->invalidate();
        self->fallbackTimer_.reset();
        if (rearm) self->_resetFallbackTimeoutUseNextFallback(delay, true);
      },
      static_cast<int32_t>(priority_));
}

// True means the message can leave the fallback list, and that includes one that is due but has no
// fallback block. A message whose age exactly equals the timeout still waits.
bool HVXUTunConnection::_performFallbackIfNecessary(const std::shared_ptr<HVXLocalDeliveryMessage>& message) {
  assertPriorityQueue();
  if (message->didFallback()) return false;
  if (platform::Clock::now() - message->timeEnqueued() <= _fallbackTimeout()) return false;
  if (const auto& fallback = message->fallbackBlock()) {
    // Must come from the same monotonic clock that _fallbackTimeout compares it with, and not from
    // the clock used for message ages.
    lastFallback_ = HVXMonotonicTimeGetSeconds();
    if (socketConnection_) socketConnection_->setNotifyWhenConnectionReceivesBytes(true);
    QLLog("%@ performing cloud fallback for message[%u] %@ which is scheduled to expire %@", identifier_,
          message->messageID(), message->messageUUID(), message->expirationDate().value_or(0));
    // Set before the block is posted, so another pass cannot run the same fallback twice while the
    // first is still waiting on the main queue.
    message->setDidFallback(true);
    platform::Queue::main().async([fallback] { fallback(); });
  }
  return true;
}

void HVXUTunConnection::_clearLastFallbackWithReason(const std::string& reason) {
  if (!lastFallback_) return;
  QLLog("Clearing fallback stickiness due to: %@", reason);
  lastFallback_.reset();
}

}  // namespace hvx::tunneldelivery
