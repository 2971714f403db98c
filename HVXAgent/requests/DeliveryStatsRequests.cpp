// The delivery statistics a client asks for: the companion message connections' figures, the
// client events still queued per service and the links' statistics. The links' come from the
// transport thread; the answer waits for them only up to a bound and then goes without them.
#include <memory>
#include <optional>
#include <utility>

#include "HVXAgent/requests/HVXDaemonCompanionRequests.h"
#include "HVXAgent/requests/RegistrationRequestsSupport.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"

namespace hvx::requests {

namespace {

constexpr hvx::LogHandle kDeliveryStatsTransportLog = OSLogHandleForTransportCategory("UTun");

// A source without figures leaves its key out.
void deliveryStatsPut(hvx::ValueDictionary& stats, const char* key, hvx::ValueDictionary figures) {
  if (!figures.empty()) stats.set(key, hvx::Value(std::move(figures)));
}

// One request's answer, sent once: with the link statistics, or without them after the wait.
struct DeliveryStatsAnswer {
  std::shared_ptr<QLLocalObject> caller;
  hvx::ValueDictionary stats;
  bool answered = false;

  void send(std::optional<hvx::ValueDictionary> linkStats) {
    if (answered) return;
    answered = true;
    if (linkStats) deliveryStatsPut(stats, "linkStats", std::move(*linkStats));
    std::shared_ptr<hvx::core::DaemonRequestFrame> frame = hvx::core::DaemonRequestFrame::sharedInstance();
    hvx::core::DaemonRequestFrame::EventProxy proxy = frame ? frame->listenerForLocalObject(caller) : nullptr;
    if (!proxy) return;
    QLLog(kDeliveryStatsTransportLog, "Broadcasting delivery stats to client");
    proxy->deliveryStats(stats);
  }
};

void deliveryStatsFetchFromTunnel(HVXDaemonCompanionRequests::LinkStatsDone done) {
  platform::Queue::global().async([done = std::move(done)]() mutable {
    std::shared_ptr<HVXUTunController> tunnel = HVXUTunController::sharedInstance();
    hvx::ValueDictionary linkStats = tunnel ? tunnel->copyLinkStatsDict() : hvx::ValueDictionary{};
    platform::Queue::main().async(
        [done = std::move(done), linkStats = std::move(linkStats)]() mutable { done(std::move(linkStats)); });
  });
}

}  // namespace

void HVXDaemonCompanionRequests::getDeliveryStatsWithMessageContext(const QLMessageContext& context) {
  platform::assertMainQueue();
  auto answer = std::make_shared<DeliveryStatsAnswer>();
  answer->caller = context.localObject();
  if (std::shared_ptr<HVXUTunDeliveryController> delivery = HVXUTunDeliveryController::sharedInstance()) {
    deliveryStatsPut(answer->stats, "syncMessagesStats", delivery->syncPriorityMessageStatistics());
    deliveryStatsPut(answer->stats, "defaultMessagesStats", delivery->defaultPriorityMessageStatistics());
    deliveryStatsPut(answer->stats, "urgentMessagesStats", delivery->urgentPriorityMessageStatistics());
    deliveryStatsPut(answer->stats, "urgentCloudMessagesStats", delivery->urgentCloudPriorityMessageStatistics());
    deliveryStatsPut(answer->stats, "sendingMessageStats", delivery->sendingMessageStatistics());
    deliveryStatsPut(answer->stats, "queuedIncomingMessages", delivery->queuedIncomingMessageDictionary());
  }
  platform::Queue::main().after(kHVXDeliveryStatsLinkStatsWait, [answer] {
    if (!answer->answered) QLWarn("Delivery stats: no link statistics in time, answering without them");
    answer->send(std::nullopt);
  });
  LinkStatsDone done = [answer](hvx::ValueDictionary linkStats) { answer->send(std::move(linkStats)); };
  if (linkStatsFetch_) {
    linkStatsFetch_(std::move(done));
  } else {
    deliveryStatsFetchFromTunnel(std::move(done));
  }
}

}  // namespace hvx::requests
