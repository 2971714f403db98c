// The proximity radio requests of clients holding the Velith entitlement: passed unchanged to
// the radio's link manager, which tells the entitled clients the power state and what scans
// find. Nothing is answered; an unentitled caller is ignored without a log line of its own.
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/links/api/HVXRZLinkManager.h"
#include "HVXAgent/requests/HVXDaemonCompanionRequests.h"
#include "HVXAgent/requests/RegistrationRequestsSupport.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/runtime/Queue.h"

namespace hvx::requests {

namespace {

// The link manager when the caller is a registered client holding the Velith entitlement as a
// boolean (for no service); null otherwise.
std::shared_ptr<HVXRZLinkManager> velithLinksForEntitledCaller(const QLMessageContext& context) {
  // The gate for each request below that reaches the radio. Null covers three cases alike: no
  // request frame, a caller that fails the check, and no link manager. The handlers need only test
  // the pointer and do nothing when it is null.
  std::shared_ptr<hvx::core::DaemonRequestFrame> frame = registrationRequestsFrame();
  if (!frame || !frame->validateListenerForLocalObjectAndCheckEntitlement(context.localObject(), kHVXVelithEntitlement)) {
    return nullptr;
  }
  return HVXRZLinkManager::sharedInstance();
}

}  // namespace

void HVXDaemonCompanionRequests::velithClientInstanceCreatedWithMessageContext(const QLMessageContext& context) {
  platform::assertMainQueue();
  std::shared_ptr<HVXRZLinkManager> links = velithLinksForEntitledCaller(context);
  if (!links) return;
  // The link manager answers later; the request's context lives only as long as the call.
  auto shared = std::make_shared<QLMessageContext>();
  shared->setLocalObject(context.localObject());
  shared->setPriority(context.priority());
  shared->setMessageID(context.messageID());
  shared->setShouldBoost(context.shouldBoost());
  links->clientInstanceCreatedWithMessageContext(shared);
}

void HVXDaemonCompanionRequests::velithStartAdvertisingOfTypeWithDataWithOptionsMessageContext(
    int64_t type, const std::optional<hvx::Data>& data, const std::optional<hvx::ValueDictionary>& options,
    const QLMessageContext& context) {
  platform::assertMainQueue();
  if (std::shared_ptr<HVXRZLinkManager> links = velithLinksForEntitledCaller(context)) {
    links->startAdvertisingOfTypeWithDataWithOptions(type, data, options);
  }
}

void HVXDaemonCompanionRequests::velithStopAdvertisingOfTypeMessageContext(int64_t type,
                                                                         const QLMessageContext& context) {
  platform::assertMainQueue();
  if (std::shared_ptr<HVXRZLinkManager> links = velithLinksForEntitledCaller(context)) links->stopAdvertisingOfType(type);
}

void HVXDaemonCompanionRequests::velithStartScanningForTypeWithDataMaskMessageContext(
    int64_t type, const std::optional<hvx::Data>& data, const std::optional<hvx::Data>& mask,
    const QLMessageContext& context) {
  platform::assertMainQueue();
  if (std::shared_ptr<HVXRZLinkManager> links = velithLinksForEntitledCaller(context)) {
    links->startScanningForTypeWithDataMask(type, data, mask);
  }
}

void HVXDaemonCompanionRequests::velithStartScanningForTypeWithDataMaskPeersMessageContext(
    int64_t type, const std::optional<hvx::Data>& data, const std::optional<hvx::Data>& mask,
    const std::optional<hvx::Value::Array>& peers, const QLMessageContext& context) {
  platform::assertMainQueue();
  if (std::shared_ptr<HVXRZLinkManager> links = velithLinksForEntitledCaller(context)) {
    links->startScanningForTypeWithDataMaskPeers(type, data, mask, peers);
  }
}

void HVXDaemonCompanionRequests::velithStartScanningForTypeWithDataMaskBoostedScanDuplicatesMessageContext(
    int64_t type, const std::optional<hvx::Data>& data, const std::optional<hvx::Data>& mask, bool boostedScan,
    bool duplicates, const QLMessageContext& context) {
  platform::assertMainQueue();
  if (std::shared_ptr<HVXRZLinkManager> links = velithLinksForEntitledCaller(context)) {
    links->startScanningForTypeWithDataMaskBoostedScanDuplicates(type, data, mask, boostedScan, duplicates);
  }
}

void HVXDaemonCompanionRequests::velithStartScanningForTypeWithDataMaskPeersBoostedScanDuplicatesMessageContext(
    int64_t type, const std::optional<hvx::Data>& data, const std::optional<hvx::Data>& mask,
    const std::optional<hvx::Value::Array>& peers, bool boostedScan, bool duplicates, const QLMessageContext& context) {
  platform::assertMainQueue();
  if (std::shared_ptr<HVXRZLinkManager> links = velithLinksForEntitledCaller(context)) {
    links->startScanningForTypeWithDataMaskPeersBoostedScanDuplicates(type, data, mask, peers, boostedScan, duplicates);
  }
}

void HVXDaemonCompanionRequests::velithStopScanningForTypeMessageContext(int64_t type, const QLMessageContext& context) {
  platform::assertMainQueue();
  if (std::shared_ptr<HVXRZLinkManager> links = velithLinksForEntitledCaller(context)) links->stopScanningForType(type);
}

// Accepted and empty, for every client: the radio offers no connection by request here.
void HVXDaemonCompanionRequests::velithConnectToPeerMessageContext(const std::optional<std::string>& /*peer*/,
                                                                 const QLMessageContext& /*context*/) {}
// Like the connect request, this runs no entitlement check and never reaches the link manager, so
// a client sees no difference between being entitled and not.
void HVXDaemonCompanionRequests::velithDisconnectFromPeerMessageContext(const std::optional<std::string>& /*peer*/,
                                                                      const QLMessageContext& /*context*/) {}

void HVXDaemonCompanionRequests::velithStartTrackingPeerForTypeMessageContext(const std::optional<std::string>& peer,
                                                                            int64_t type,
                                                                            const QLMessageContext& context) {
  platform::assertMainQueue();
  if (std::shared_ptr<HVXRZLinkManager> links = velithLinksForEntitledCaller(context)) {
    links->velithStartTrackingPeerForType(peer, type);
  }
}

void HVXDaemonCompanionRequests::velithStopTrackingPeerForTypeMessageContext(const std::optional<std::string>& peer,
                                                                           int64_t type,
                                                                           const QLMessageContext& context) {
  platform::assertMainQueue();
  if (std::shared_ptr<HVXRZLinkManager> links = velithLinksForEntitledCaller(context)) {
    links->velithStopTrackingPeerForType(peer, type);
  }
}

}  // namespace hvx::requests
