// What the paired device tells the daemon through a client: the sub-services it runs under a
// super service, and the Bluetooth identifier under which a device was paired through the
// cloud. Neither is answered.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/links/api/HVXRZLinkManager.h"
#include "HVXAgent/registration/api/HVXRegistrationLogEvent.h"
#include "HVXAgent/requests/AccountRequestsLog.h"
#include "HVXAgent/requests/HVXDaemonCompanionRequests.h"
#include "HVXAgent/requests/RegistrationRequestsSupport.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AsciiCase.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::requests {

namespace {

// Changes of the cloud pairing identifier are logged to both categories below, while sub-service
// updates go to this one only.
constexpr hvx::LogHandle kDeviceUpdateLog = OSLogHandleForHVXCategory("Registration");
constexpr hvx::LogHandle kCloudPairingLog = OSLogHandleForTransportCategory("CloudPairing");
// The proximity radio clients are reset this long after a new identifier is stored.
constexpr double kCloudPairingResetDelaySeconds = 5.0;

// Keeps missing text apart from empty text in the log: nullopt becomes an empty Value, while ""
// stays a string Value.
hvx::Value deviceUpdateLoggable(const std::optional<std::string>& text) {
  return text ? hvx::Value(*text) : hvx::Value();
}

// Without a system monitor the answer is false, so the pairing is then treated as made after the
// first unlock and is not noted.
bool deviceUpdateIsUnderFirstLock() {
  std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance();
  return monitor && monitor->isUnderFirstDataProtectionLock();
}

// Without device support the answer is false, which skips the extra logging and the event for
// internal installs.
bool deviceUpdateIsInternalInstall() {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  return device && device->isInternalInstall();
}

}  // namespace

void HVXDaemonCompanionRequests::updateSubServicesForServiceDeviceUniqueIDMessageContext(
    const std::optional<hvx::Value::Array>& subServices, const std::optional<std::string>& superService,
    const std::optional<std::string>& deviceUniqueID, const QLMessageContext& context) {
  platform::assertMainQueue();
  QLLog(kDeviceUpdateLog, "Updating sub services %@ for service %@ deviceUniqueID %@",
        subServices ? hvx::Value(*subServices) : hvx::Value(), deviceUpdateLoggable(superService),
        deviceUpdateLoggable(deviceUniqueID));
  std::shared_ptr<hvx::core::DaemonRequestFrame> frame = registrationRequestsFrame();
  // The caller is entitled for the super service the sub-services run under.
  if (!frame || !frame->validateListenerForLocalObjectAndCheckEntitlementForAccessToServiceWithIdentifier(
                    context.localObject(), kHVXSubServicesEntitlement, superService)) {
    return;
  }
  std::vector<std::string> names;
  if (subServices) {
    for (const hvx::Value& service : *subServices) {
      if (const std::string* name = service.stringValue()) names.push_back(*name);
    }
  }
  if (std::shared_ptr<HVXDServiceController> services = HVXDServiceController::sharedInstance()) {
    services->updateSubServicesForServiceDeviceUniqueID(names, superService.value_or(""), deviceUniqueID.value_or(""));
  }
}

void HVXDaemonCompanionRequests::setBTUUIDOnDeviceWithUniqueIDForServiceMessageContext(
    const std::optional<std::string>& btUUID, const std::optional<std::string>& deviceUniqueID,
    const std::optional<std::string>& service, const QLMessageContext& context) {
  platform::assertMainQueue();
  std::shared_ptr<hvx::core::DaemonRequestFrame> frame = registrationRequestsFrame();
  if (!frame) return;
  bool entitled = false;
  frame->validateListenerForLocalObjectAndPerformBlock(context.localObject(), [&](size_t index) {
    entitled = frame->clientAtIndexIsEntitledToAccessServiceForEntitlementShouldWarn(index, service,
                                                                                     kHVXDeviceUUIDEntitlement, true);
  });
  if (!entitled) return;

  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  const std::optional<std::string> current = accounts ? accounts->cloudPairedIDForDeviceID(deviceUniqueID) : std::nullopt;
  QLLog(kDeviceUpdateLog, "Setting BTUUID %@ on device with uniqueID %@  current pariedID: %@  service %@ localObject %@",
        deviceUpdateLoggable(btUUID), deviceUpdateLoggable(deviceUniqueID), deviceUpdateLoggable(current),
        deviceUpdateLoggable(service), accountRequestsCallerDescription(context.localObject()));
  QLLog(kCloudPairingLog, " *** Cloud pairing detected setting BTUUID %@   on device ID: %@ **** (From: %@)",
        deviceUpdateLoggable(btUUID), deviceUpdateLoggable(deviceUniqueID), deviceUpdateLoggable(current));

  // Noted whether or not the identifier changes: the first unlock then re-announces the
  // dependent devices.
  if (deviceUpdateIsUnderFirstLock()) {
    frame->setCloudPairingBeforeFirstUnlock(true);
    QLLog(kDeviceUpdateLog, " => Noting it was before first unlock");
  }
  // A removal is never "no change", even when nothing is stored.
  if (btUUID && current && hvx::asciiEqualIgnoringCase(*btUUID, *current)) {
    QLLog(kDeviceUpdateLog, " => Ignoring, no change");
    QLLog(kCloudPairingLog, " => Ignoring, no change");
    return;
  }
  if (deviceUpdateIsInternalInstall()) {
    QLLog(kDeviceUpdateLog, "   => Device properties: %@",
          accounts ? hvx::Value(accounts->propertiesForDeviceWithUniqueID(deviceUniqueID).value_or(hvx::ValueDictionary()))
                   : hvx::Value());
    const bool added = btUUID && !btUUID->empty();
    HVXRegistrationLogEvent(false, added ? "Nimbro Pairing Added" : "Nimbro Pairing Removed",
                            "A device paired through the cloud changed. If you did not expect this, please file a "
                            "report.",
                            added ? 1120 : 1073);
  }
  if (accounts) accounts->setBTUUIDOnDeviceWithUniqueID(btUUID, deviceUniqueID);
  // Each request gets its own reset: two within the delay give two.
  ql_dispatch_after(
      []() {
        QLLog(kCloudPairingLog, "Sending velith reset to HVX clients");
        if (std::shared_ptr<HVXRZLinkManager> links = HVXRZLinkManager::sharedInstance()) links->sendReset();
      },
      kCloudPairingResetDelaySeconds);
}

}  // namespace hvx::requests
