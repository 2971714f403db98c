// The dual-mode delivery's life: its inner deliveries, the queue and its dequeue step, the
// queue's time-outs, invalidation and what it reports as held.
#include "HVXAgent/delivery/dualmode/PXMessageDelivery_DualMode.h"

#include <algorithm>

#include "HVXAgent/delivery/dualmode/DualModeInternal.h"
#include "platform/delivery/MessageCompletion.h"
#include "platform/delivery/PXMessageDeliveryError.h"
#include "platform/foundation/HVXProtocolVersion.h"
#include "platform/runtime/Queue.h"

namespace hvx::delivery {

std::shared_ptr<PXMessageDelivery_DualMode> PXMessageDelivery_DualMode::initWithPreferedType(int64_t) {
  return createWithDeliveries(PXMessageDelivery::newHTTPMessageDelivery(), PXMessageDelivery::newVPNSMessageDelivery());
}

// Construction and start are two steps because weak_from_this() gives an empty pointer inside the
// constructor; the delegate can be set only once make_shared has returned.
std::shared_ptr<PXMessageDelivery_DualMode> PXMessageDelivery_DualMode::createWithDeliveries(
    std::shared_ptr<PXMessageDelivery> http, std::shared_ptr<PXMessageDelivery> vps) {
  auto delivery = std::make_shared<PXMessageDelivery_DualMode>(std::move(http), std::move(vps));
  delivery->start();
  return delivery;
}

PXMessageDelivery_DualMode::PXMessageDelivery_DualMode(std::shared_ptr<PXMessageDelivery> http,
                                                       std::shared_ptr<PXMessageDelivery> vps)
    : httpDelivery_(std::move(http)), vpsDelivery_(std::move(vps)), dualModeQueue_(PXMessageQueue::create()) {
  vpsDelivery_->setProtocolVersion(HVXQalmoProtocolVersionNumber());
  // This cap of 8 stays in force: passSettings hands the caller's own limit to the HTTP delivery
  // alone.
  vpsDelivery_->setMaxConcurrentMessages(kMaxConcurrentTunnelRequests);
}

// An object made directly through the constructor has no delegate, so queue time-outs would not
// reach it.
void PXMessageDelivery_DualMode::start() { dualModeQueue_->setDelegate(weak_from_this()); }

// Weak pointers to this object have expired by now, so a late tunnel answer cannot complete these
// requests; they have to be completed here.
PXMessageDelivery_DualMode::~PXMessageDelivery_DualMode() { completeHeldAsInvalidated(); }

// Runs before each send, so settings changed after construction still reach the inner deliveries.
// An empty user agent or an unset version leaves theirs as they are.
void PXMessageDelivery_DualMode::passSettings() {
  if (!userAgent().empty()) {
    httpDelivery_->setUserAgent(userAgent());
    vpsDelivery_->setUserAgent(userAgent());
  }
  // A version set on this delivery replaces the push-channel delivery's own.
  if (protocolVersion()) {
    httpDelivery_->setProtocolVersion(protocolVersion());
    vpsDelivery_->setProtocolVersion(protocolVersion());
  }
  httpDelivery_->setMaxConcurrentMessages(maxConcurrentMessages());
}

void PXMessageDelivery_DualMode::sendMessage(std::shared_ptr<HVXBaseMessage> message) {
  platform::assertMainQueue();
  if (!message) {
    QLWarn(kWebTunnelLog, "Asked to send no message");
    return;
  }
  QLLog(kWebTunnelLog, "Incoming request to send a dualMode message %@", message->description());
  dualModeQueue_->addMessage(std::move(message));
  dequeueMessageIfNeeded();
}

void PXMessageDelivery_DualMode::dequeueMessageIfNeeded() {
  platform::assertMainQueue();
  QLLog(kWebTunnelLog, "Dequeing message if needed");
  std::shared_ptr<HVXBaseMessage> message = dualModeQueue_->dequeueTopMessage();
  if (!message) return;
  // The cast gives null for a message that is not a PXHVXMessage; such a message takes the HTTP
  // road, which is why the last line sends the base pointer.
  std::shared_ptr<PXHVXMessage> request = std::dynamic_pointer_cast<PXHVXMessage>(message);
  if (request && request->allowDualDelivery()) {
    QLLog(kWebTunnelLog, "Message Allow Dual Delivery");
    if (_shouldUseDuelDeliveryForMessage(*request)) {
      QLLog(kWebTunnelLog, "Server says yes for VPS delivery, lets go ahead and use that");
      // Set before the hand-over because queueHitTimeoutForMessage ignores requests without this
      // mark. It stays set even if wrapping fails and the request goes over HTTP.
      request->setAttemptedPushChannel(true);
      handleTranslationAndDeliveryOnVPS(request);
      return;
    }
  }
  QLLog(kWebTunnelLog, "Not allowed to use VPS delivery, using HTTP");
  sendOverHTTP(message);
}

void PXMessageDelivery_DualMode::sendOverHTTP(const std::shared_ptr<HVXBaseMessage>& message) {
  // The HTTP delivery times its own sends; the queue no longer waits on this one.
  dualModeQueue_->stopTimingMessage(message);
  passSettings();
  httpDelivery_->sendMessage(message);
}

// Posting the step lets the current tunnel answer be handled in full before the next request
// starts. The weak pointer turns the step into nothing if the delivery is gone by then.
void PXMessageDelivery_DualMode::scheduleDequeue() {
  std::weak_ptr<PXMessageDelivery_DualMode> weak = weak_from_this();
  platform::Queue::main().async([weak] {
    if (std::shared_ptr<PXMessageDelivery_DualMode> self = weak.lock()) self->dequeueMessageIfNeeded();
  });
}

void PXMessageDelivery_DualMode::queueHitTimeoutForMessage(PXMessageQueue&, const std::shared_ptr<HVXBaseMessage>& message) {
  platform::assertMainQueue();
  const auto* request = dynamic_cast<const PXHVXMessage*>(message.get());
  if (!request || !request->attemptedPushChannel()) return;  // never tried: left to the queue
  auto found = inTunnel_.find(message.get());
  if (found == inTunnel_.end()) return;  // the tunnel has answered, or it fell back already
  // Ownership moves out before the erase, which would otherwise drop the map's reference. With the
  // entry gone, a later tunnel answer is dropped by tunnelCompleted.
  std::shared_ptr<PXHVXMessage> held = std::move(found->second);
  inTunnel_.erase(found);
  QLLog(kWebTunnelLog, "Web Tunnel request for %@ timed out in the queue, Falling back to HTTP", held->description());
  sendOverHTTP(held);
}

// Gathers all requests and empties both holders before completing any, so each is completed once;
// a second call, such as the destructor's after invalidate, finds nothing left.
void PXMessageDelivery_DualMode::completeHeldAsInvalidated() {
  std::vector<std::shared_ptr<HVXBaseMessage>> held;
  while (std::shared_ptr<HVXBaseMessage> waiting = dualModeQueue_->dequeueTopMessage()) held.push_back(std::move(waiting));
  for (auto& [key, message] : inTunnel_) held.push_back(std::move(message));
  inTunnel_.clear();
  for (std::shared_ptr<HVXBaseMessage>& message : held) {
    // Must come before the next statement, which moves the pointer away.
    dualModeQueue_->stopTimingMessage(message);
    postCompletion(std::move(message), hvx::messageDeliveryError(PXMessageDeliveryErrorInvalidated),
                   kPXMessageDeliveryNoResultCode, std::nullopt);
  }
}

void PXMessageDelivery_DualMode::invalidate() {
  platform::assertMainQueue();
  // Goes first on purpose: if the push-channel delivery completed its tunnel requests with an
  // error while inTunnel_ still held them, tunnelCompleted would send them over HTTP in the middle
  // of the shutdown.
  completeHeldAsInvalidated();
  httpDelivery_->invalidate();
  vpsDelivery_->invalidate();
}

// Lists waiting requests first, then those in the tunnel in the map's pointer order, then the HTTP
// delivery's. The push-channel delivery is not asked, as it was given the wrappers and not the
// requests themselves.
std::vector<std::shared_ptr<HVXBaseMessage>> PXMessageDelivery_DualMode::queuedMessages() const {
  std::vector<std::shared_ptr<HVXBaseMessage>> held = dualModeQueue_->messages();
  for (const auto& [key, message] : inTunnel_) held.push_back(message);
  for (std::shared_ptr<HVXBaseMessage>& message : httpDelivery_->queuedMessages()) {
    // Compares pointers, not contents: with A and B held and B and C reported by HTTP, the result
    // is A, B, C.
    if (std::find(held.begin(), held.end(), message) == held.end()) held.push_back(std::move(message));
  }
  return held;
}

std::shared_ptr<HVXBaseMessage> PXMessageDelivery_DualMode::currentMessage() const {
  // Takes the front of that list, so a waiting request comes before one in the tunnel, and that
  // before one with HTTP.
  std::vector<std::shared_ptr<HVXBaseMessage>> held = queuedMessages();
  return held.empty() ? nullptr : held.front();
}

}  // namespace hvx::delivery
