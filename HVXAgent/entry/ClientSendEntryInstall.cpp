#include "HVXAgent/entry/ClientSendEntryInstall.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "HVXAgent/core/HVXDaemon.h"
#include "HVXAgent/core/broadcast/HVXDaemonBroadcastQueues.h"
#include "HVXAgent/core/clients/HVXDaemonClientRegistry.h"
#include "HVXAgent/store/availability/HVXDaemonResourceAvailability.h"
#include "HVXAgent/store/entry/HVXDaemonClientSend.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/QLLocalObject.h"

namespace hvx::entry {
namespace {

std::shared_ptr<hvx::core::HVXDaemon> daemon() {
  return std::dynamic_pointer_cast<hvx::core::HVXDaemon>(::HVXDaemon::sharedInstance());
}

hvx::store::HVXDaemonClientSend::Dependencies registryDependencies() {
  using Entry = hvx::store::HVXDaemonClientSend;
  Entry::Dependencies dependencies;
  dependencies.caller = [](const std::shared_ptr<QLLocalObject>& localObject) -> std::optional<Entry::Caller> {
    std::shared_ptr<hvx::core::HVXDaemon> d = daemon();
    if (!d || !d->clientRegistry()) return std::nullopt;
    std::optional<Entry::Caller> caller;
    d->clientRegistry()->validateListenerForLocalObjectAndPerformBlock(localObject, [&](size_t index) {
      auto [entitlements, listenerID] = d->clientRegistry()->listenerEntitlementsAndIDAtIndex(index);
      caller = Entry::Caller{std::move(entitlements), std::move(listenerID), std::nullopt, std::nullopt};
    });
    if (caller && localObject) {
      caller->uid = localObject->auditToken().uid;
      caller->gid = localObject->auditToken().gid;
    }
    return caller;
  };
  dependencies.isEntitled = [](const hvx::ValueDictionary& entitlements, const std::optional<std::string>& service,
                               std::string_view entitlement, const std::optional<std::string>& account) {
    return hvx::core::HVXDaemonClientRegistry::entitlementDictionaryIsEntitledToAccessServiceForEntitlementForAccountShouldWarn(
        entitlements, service, entitlement, account, false);
  };
  dependencies.eventProxy = [](const std::shared_ptr<QLLocalObject>& localObject,
                               const std::shared_ptr<QLMessageContext>& context) -> Entry::EventProxy {
    std::shared_ptr<hvx::core::HVXDaemon> d = daemon();
    return d ? d->broadcasterForLocalObjectMessageContext(localObject, context) : nullptr;
  };
  dependencies.enqueueBroadcast = [](Entry::BroadcastBlock block, const std::string& topic,
                                     std::string_view entitlement, uint32_t capabilities,
                                     const std::shared_ptr<QLMessageContext>& context) {
    std::shared_ptr<hvx::core::HVXDaemon> d = daemon();
    if (!d || !d->broadcastQueues()) return block(nullptr);
    d->broadcastQueues()->enqueueBroadcastForTopicEntitlementCommandCapabilitiesMessageContext(
        std::move(block), topic, std::string(entitlement), std::nullopt, capabilities, context);
  };
  return dependencies;
}

}  // namespace

void installClientSendEntry() {
  hvx::Instances::setFactory<hvx::store::ClientSendEntry>([]() -> std::shared_ptr<hvx::store::ClientSendEntry> {
    return hvx::store::HVXDaemonClientSend::create(registryDependencies());
  });
  hvx::store::installResourceAvailabilityFactory();
}

}  // namespace hvx::entry
