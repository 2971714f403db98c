// The local and reunion sync notices of a local-pairing client: the paired-device peer prefers
// infrastructure Wi-Fi for the services being synchronised, and the usage budget knows a sync
// is in progress. The reunion notices are answered by request ID.
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/delivery/api/HVXCadenzInterface.h"
#include "HVXAgent/requests/HVXDaemonCompanionRequests.h"
#include "HVXAgent/requests/RegistrationRequestsSupport.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"

namespace hvx::requests {

namespace {

constexpr hvx::LogHandle kSyncNoticeLog = OSLogHandleForTransportCategory("LocalSetup");
// Answered to a refused reunion notice, as the local-pairing requests answer a refusal.
constexpr int64_t kSyncNoticeNotEntitled = 3;

// Elements that are not strings are dropped, so ["a", 5] gives ["a"] and a non-empty array can
// yield no names. Order and duplicates are kept.
std::vector<std::string> syncNoticeServiceNames(const std::optional<hvx::Value::Array>& services) {
  std::vector<std::string> names;
  if (!services) return names;
  for (const hvx::Value& service : *services) {
    if (const std::string* name = service.stringValue()) names.push_back(*name);
  }
  return names;
}

// The caller holds the local-pairing entitlement as a boolean and, when services are named, the
// infrastructure Wi-Fi one as a boolean too; both tests write their warnings.
bool syncNoticeCallerIsEntitled(hvx::core::DaemonRequestFrame& frame, const QLMessageContext& context,
                                bool namesServices) {
  // Stays false unless the frame accepts the caller and runs the block, which writes the result
  // through the captured reference.
  bool entitled = false;
  const bool ran = frame.validateListenerForLocalObjectAndPerformBlock(context.localObject(), [&](size_t index) {
    // The result is stored before the Wi-Fi test instead of being joined to it with &&, which
    // would skip the second test, and its warning, whenever this one fails.
    const bool pairing =
        frame.clientAtIndexIsEntitledToAccessServiceForEntitlementShouldWarn(index, std::nullopt,
                                                                             kHVXLocalPairingEntitlement, true);
    const bool wifi = !namesServices || frame.clientAtIndexIsEntitledToAccessServiceForEntitlementShouldWarn(
                                            index, std::nullopt, kHVXPreferInfraWiFiEntitlement, true);
    entitled = pairing && wifi;
  });
  return ran && entitled;
}

}  // namespace

// The shared body of the four notices: check the caller, update the Wi-Fi preference, update the
// budget, then answer. `requestID` has three states: a null pointer marks an initial notice, which
// is never answered, while a pointer to an empty optional is still a reunion notice and is
// answered without an ID. `handler` is used only for the log.
void HVXDaemonCompanionRequests::syncNotice(const char* handler, bool initial, bool started,
                                            const std::optional<hvx::Value::Array>& services,
                                            const std::optional<std::string>* requestID,
                                            const QLMessageContext& context) {
  QLLog(kSyncNoticeLog, initial ? "Initial: %s services: %@" : "Reunion: %s services: %@", handler,
        services ? hvx::Value(*services) : hvx::Value());
  std::shared_ptr<hvx::core::DaemonRequestFrame> frame = registrationRequestsFrame();
  // Without a frame there is no event proxy to answer through either, so even a reunion notice
  // ends here unanswered.
  if (!frame) return;
  const std::vector<std::string> names = syncNoticeServiceNames(services);
  // Taken from the array as sent, not from the filtered names: [5] still demands the Wi-Fi
  // entitlement although `names` is empty.
  const bool namesServices = services && !services->empty();
  if (!syncNoticeCallerIsEntitled(*frame, context, namesServices)) {
    // A refused reunion notice is answered, so that the client's request completes.
    if (requestID) {
      if (hvx::core::DaemonRequestFrame::EventProxy proxy = frame->listenerForLocalObject(context.localObject())) {
        proxy->localPairingResponseForRequestIDWithError(
            *requestID, HVXError(std::string(HVXLocalPairingErrorDomain), kSyncNoticeNotEntitled));
      }
    }
    return;
  }
  // A notice that names no services leaves the preferences alone and changes only the budget's
  // sync state.
  if (namesServices) setPreferInfraWiFi(context.localObject().get(), started, names);
  if (std::shared_ptr<HVXCadenzInterface> budget = HVXCadenzInterface::sharedInstance()) {
    if (initial) {
      budget->setInitialSyncInProgress(started);
    } else {
      budget->setReunionSyncInProgress(started);
    }
  }
  if (requestID) {
    if (hvx::core::DaemonRequestFrame::EventProxy proxy = frame->listenerForLocalObject(context.localObject())) {
      // No error means success. It is sent even when the budget or the delivery controller is
      // absent, as both steps are skipped without failing the notice.
      proxy->localPairingResponseForRequestIDWithError(*requestID, std::nullopt);
    }
  }
}

// Keeps, for each client, the set of services it asked to prefer, so that
// localPairingClientRemoved can undo them if the client leaves before completing. `caller` serves
// only as a map key and is never dereferenced; it is not consulted at all when `prefer` is false.
void HVXDaemonCompanionRequests::setPreferInfraWiFi(const QLLocalObject* caller, bool prefer,
                                                    const std::vector<std::string>& services) {
  if (std::shared_ptr<HVXUTunDeliveryController> delivery = HVXUTunDeliveryController::sharedInstance()) {
    delivery->defaultPeerSetPreferInfraWiFiServices(prefer, services);
  }
  if (prefer) {
    // The first start from a client creates its entry; later ones add to it, and a repeated
    // service is stored once.
    preferInfraWiFiServicesByClient_[caller].insert(services.begin(), services.end());
    return;
  }
  // A completion takes the services back from every client that set them.
  for (auto it = preferInfraWiFiServicesByClient_.begin(); it != preferInfraWiFiServicesByClient_.end();) {
    // With client A holding {mail, notes} and B holding {mail}, completing "mail" leaves A with
    // {notes} and drops B's entry, whichever client sent the notice.
    for (const std::string& service : services) it->second.erase(service);
    // erase() returns the iterator after the removed entry. Advancing the old one instead would
    // use an invalidated iterator.
    it = it->second.empty() ? preferInfraWiFiServicesByClient_.erase(it) : std::next(it);
  }
}

void HVXDaemonCompanionRequests::localPairingClientRemoved(const QLLocalObject* localObject) {
  platform::assertMainQueue();
  // The registry may call under its lock and off the main queue; the peer is told on main.
  std::weak_ptr<HVXDaemonCompanionRequests> weakSelf = weak_from_this();
  platform::Queue::main().async([weakSelf, localObject]() {
    std::shared_ptr<HVXDaemonCompanionRequests> self = weakSelf.lock();
    if (!self) return;
    auto found = self->preferInfraWiFiServicesByClient_.find(localObject);
    if (found == self->preferInfraWiFiServicesByClient_.end()) return;
    std::set<std::string> left = std::move(found->second);
    self->preferInfraWiFiServicesByClient_.erase(found);
    // Another client still syncing a service keeps its preference.
    for (const auto& other : self->preferInfraWiFiServicesByClient_) {
      for (const std::string& service : other.second) left.erase(service);
    }
    if (left.empty()) return;
    QLLog(kSyncNoticeLog, "Local pairing client left: no longer preferring infra Wi-Fi for services %@",
          hvx::Value(hvx::Value::Array(left.begin(), left.end())));
    if (std::shared_ptr<HVXUTunDeliveryController> delivery = HVXUTunDeliveryController::sharedInstance()) {
      delivery->defaultPeerSetPreferInfraWiFiServices(false, std::vector<std::string>(left.begin(), left.end()));
    }
  });
}

void HVXDaemonCompanionRequests::initialLocalSyncStartedForServicesMessageContext(
    const std::optional<hvx::Value::Array>& services, const QLMessageContext& context) {
  platform::assertMainQueue();
  syncNotice("-[HVXDaemon(Account) initialLocalSyncStartedForServices:messageContext:]", true, true, services,
             nullptr, context);
}

void HVXDaemonCompanionRequests::initialLocalSyncCompletedForServicesMessageContext(
    const std::optional<hvx::Value::Array>& services, const QLMessageContext& context) {
  platform::assertMainQueue();
  syncNotice("-[HVXDaemon(Account) initialLocalSyncCompletedForServices:messageContext:]", true, false, services,
             nullptr, context);
}

void HVXDaemonCompanionRequests::reunionSyncStartedForServicesRequestIDMessageContext(
    const std::optional<hvx::Value::Array>& services, const std::optional<std::string>& requestID,
    const QLMessageContext& context) {
  platform::assertMainQueue();
  syncNotice("-[HVXDaemon(Account) reunionSyncStartedForServices:requestID:messageContext:]", false, true, services,
             &requestID, context);
}

void HVXDaemonCompanionRequests::reunionSyncCompletedForServicesRequestIDMessageContext(
    const std::optional<hvx::Value::Array>& services, const std::optional<std::string>& requestID,
    const QLMessageContext& context) {
  platform::assertMainQueue();
  syncNotice("-[HVXDaemon(Account) reunionSyncCompletedForServices:requestID:messageContext:]", false, false,
             services, &requestID, context);
}

}  // namespace hvx::requests
