#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HVXAgent/delivery/api/PXMessageDelivery_DualMode.h"
#include "platform/delivery/PXMessageQueue.h"
#include "platform/messages/HVXMessageTypes.h"
#include "platform/messages/PXHVXMessage.h"

class HVXWebTunnelRequestMessage;

namespace hvx::delivery {

// The dual-mode delivery: each request waits in its queue for the decision, then goes either to
// the HTTP delivery or, wrapped as a web-tunnel request, to the push-channel delivery; a tunnel
// failure sends it over HTTP, and four of the server's answers keep every request on HTTP for
// an hour ("DualDeliveryBackOffDate" of the daemon's preferences, so the back-off outlives the
// process). A request falls back to HTTP at most once: after the tunnel's failure or the
// queue's time-out, whichever comes first; a later answer of the tunnel is dropped. Every
// request's completion runs exactly once: the delivery that carried it calls it, or this
// delivery after a tunnel answer, or with PXMessageDeliveryErrorInvalidated on invalidate.
// Values, keys and logs: docs/formats.md, "Dual-mode delivery". Main queue.
class PXMessageDelivery_DualMode final : public ::PXMessageDelivery_DualMode,
                                         public PXMessageQueueDelegate,
                                         public std::enable_shared_from_this<PXMessageDelivery_DualMode> {
 public:
  static constexpr std::string_view kBackOffDateKey = "DualDeliveryBackOffDate";
  static constexpr double kBackOffSeconds = 3600;
  static constexpr int64_t kMaxConcurrentTunnelRequests = 8;
  static constexpr double kDefaultMinimumVersion = 2;
  static constexpr double kDefaultPercentage = 0;
  static constexpr double kDefaultWaitTime = 10.0;
  // The bag's wait time is taken only within these (seconds).
  static constexpr double kShortestWaitTime = 1.0;
  static constexpr double kLongestWaitTime = 300.0;

  // Over a new HTTP delivery of the process's HTTP class and a new push-channel delivery (the
  // Qalmo protocol version, at most 8 in flight). `preferedType` is not read.
  static std::shared_ptr<PXMessageDelivery_DualMode> initWithPreferedType(int64_t preferedType);
  // Over the given deliveries (a test's); the push-channel one gets the same settings.
  static std::shared_ptr<PXMessageDelivery_DualMode> createWithDeliveries(std::shared_ptr<PXMessageDelivery> http,
                                                                          std::shared_ptr<PXMessageDelivery> vps);
  PXMessageDelivery_DualMode(std::shared_ptr<PXMessageDelivery> http, std::shared_ptr<PXMessageDelivery> vps);
  // Completes what it still holds with PXMessageDeliveryErrorInvalidated.
  ~PXMessageDelivery_DualMode() override;

  // Logs the request, queues it and runs one dequeue step.
  void sendMessage(std::shared_ptr<HVXBaseMessage> message) override;
  // Completes every request waiting or in the tunnel with PXMessageDeliveryErrorInvalidated and
  // invalidates both inner deliveries (which complete theirs).
  void invalidate() override;
  // The oldest request held, or null.
  std::shared_ptr<HVXBaseMessage> currentMessage() const override;
  // Every request not yet completed: waiting, in the tunnel or with the HTTP delivery.
  std::vector<std::shared_ptr<HVXBaseMessage>> queuedMessages() const override;

  // A request tried through the tunnel and still waiting for its answer goes over HTTP now;
  // any other is left as it is.
  void queueHitTimeoutForMessage(PXMessageQueue& queue, const std::shared_ptr<HVXBaseMessage>& message) override;

  // ---- steps, public for tests ----
  // Sends the first waiting request on (one per step).
  void dequeueMessageIfNeeded();
  // The decision's gates, in order; logs each "no".
  bool _shouldUseDuelDeliveryForMessage(const PXHVXMessage& message);
  // Whether a stored back-off end lies ahead; erases one that has passed.
  bool _isInBackoffMode();
  void _enterBackOffMode();
  // The percentage gate and the draw of 0 to 100.
  bool _randomPercentageChanceForDualDelivery();
  // Wraps the request and hands it to the push-channel delivery (over HTTP when it cannot be
  // wrapped).
  void handleTranslationAndDeliveryOnVPS(const std::shared_ptr<PXHVXMessage>& message);

  // The query string of a tunnel request: each pair escaped as the HTTP delivery escapes it
  // ("name=value"), in order, joined by "&"; a pair whose name and value both escape to nothing
  // is left out. Empty for none.
  static std::string webTunnelQueryString(const std::optional<HVXQueryStringParameters>& parameters);
  // The answer of the request a tunnel answer carries: its body dictionary, or its body bytes
  // (gzip inflated) read as a property-list dictionary; none when the HTTP status is not 200 or
  // there is no such body.
  static std::optional<hvx::ValueDictionary> innerResponseOfTunnel(const HVXWebTunnelRequestMessage& tunnel);

  const std::shared_ptr<PXMessageDelivery>& httpDelivery() const { return httpDelivery_; }
  const std::shared_ptr<PXMessageDelivery>& vpsDelivery() const { return vpsDelivery_; }
  const std::shared_ptr<PXMessageQueue>& dualModeQueue() const { return dualModeQueue_; }

 private:
  void start();
  // Hands the settings callers gave this delivery to the inner ones.
  void passSettings();
  void sendOverHTTP(const std::shared_ptr<HVXBaseMessage>& message);
  void tunnelCompleted(const std::shared_ptr<PXHVXMessage>& message, const std::shared_ptr<HVXWebTunnelRequestMessage>& tunnel,
                       const std::optional<HVXError>& error, int64_t resultCode);
  void scheduleDequeue();
  void completeHeldAsInvalidated();

  std::shared_ptr<PXMessageDelivery> httpDelivery_;
  std::shared_ptr<PXMessageDelivery> vpsDelivery_;
  std::shared_ptr<PXMessageQueue> dualModeQueue_;
  // Requests in the tunnel, waiting for its answer; leaving this map is their one fall-back.
  std::map<const HVXBaseMessage*, std::shared_ptr<PXHVXMessage>> inTunnel_;
};

}  // namespace hvx::delivery
