#include "HVXAgent/entry/OutgoingMessageUpdatesInstall.h"

#include <memory>
#include <string>
#include <utility>

#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/store/handoff/OutgoingMessageUpdates.h"
#include "platform/foundation/HVXClientRouting.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/instances/Instances.h"
#include "platform/runtime/Queue.h"

namespace hvx::entry {
namespace {

// Each update is a record of the main queue's broadcast map: delivered to the consumers of the
// topic's service that hold the messaging entitlement, waking one that consumes outgoing-message
// updates on demand.
class BroadcastQueueUpdates final : public hvx::store::OutgoingMessageUpdates {
 public:
  void broadcastUpdate(Update update) override {
    platform::Queue::main().async([update = std::move(update)]() mutable {
      std::shared_ptr<::HVXDaemon> daemon = ::HVXDaemon::sharedInstance();
      if (!daemon) return;
      const std::string topic = update.topic;
      auto shared = std::make_shared<Update>(std::move(update));
      daemon->enqueueBroadcastForTopicEntitlementCommandCapabilitiesMessageContext(
          [shared](const ::HVXDaemon::EventProxy& proxy) {
            if (!proxy) return;
            proxy->messageIdentifierAlternateCallbackIDForAccountUpdatedWithResponseCodeErrorLastCallContext(
                shared->identifier, shared->alternateCallbackID, shared->account, shared->responseCode, shared->error,
                true, shared->context);
          },
          topic, std::string(kHVXMessagingEntitlement), std::nullopt,
          kHVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates, nullptr);
    });
  }
};

}  // namespace

void installOutgoingMessageUpdates() {
  hvx::Instances::setFactory<hvx::store::OutgoingMessageUpdates>(
      []() -> std::shared_ptr<hvx::store::OutgoingMessageUpdates> { return std::make_shared<BroadcastQueueUpdates>(); });
}

}  // namespace hvx::entry
