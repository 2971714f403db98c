// The daemon's reactions to system state and to the usage budget.
#include <memory>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/HVXDaemon.h"
#include "HVXAgent/core/clients/HVXDaemonClientRegistry.h"
#include "HVXAgent/core/api/DaemonMessagePipeline.h"
#include "HVXAgent/store/api/HVXDMessageStoreMigrator.h"
#include "HVXAgent/store/api/ResourceAvailability.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/DispatchAfter.h"

namespace hvx::core {

namespace {

constexpr hvx::LogHandle kSystemStateLog = OSLogHandleForRegistrationCategory("Registration");

std::shared_ptr<DaemonMessagePipeline> messagePipeline() { return DaemonMessagePipeline::sharedInstance(); }

}  // namespace

void HVXDaemon::systemDidLock() {
  QLLog("System did lock");
  if (std::shared_ptr<DaemonMessagePipeline> pipeline = messagePipeline()) {
    pipeline->_processOutgoingNonUrgentInternetMessages();
  }
}

void HVXDaemon::systemDidLeaveFirstDataProtectionLock() {
  QLLog(kSystemStateLog, "System did leave first unlock, checking pending if we cloud paired before unlock");
  // The flag makes this a one-time reaction: it is cleared before the update is scheduled, so a
  // second call does not schedule another.
  if (!cloudPairingBeforeFirstUnlock_) return;
  cloudPairingBeforeFirstUnlock_ = false;
  // A no-break space stands between "accounts" and "in".
  QLLog(kSystemStateLog, "   we did! let's update accounts\xC2\xA0in a few seconds");
  // Holds the daemon weakly, so a pending update does not keep it alive and does nothing once it
  // is gone.
  ql_dispatch_after(
      [weakSelf = weak_from_this()] {
        if (std::shared_ptr<HVXDaemon> self = weakSelf.lock()) self->postDeferredDeviceUpdate();
      },
      kDeferredDeviceUpdateDelaySeconds);
}

// Tells the clients of each enabled account's service, and of its ad-hoc accounts' services,
// the account's dependent devices as they are now.
void HVXDaemon::postDeferredDeviceUpdate() {
  QLLog("   => posting deferred device update");
  std::shared_ptr<HVXDAccountController> accounts = accountController();
  if (!accounts) return;
  // Walks unique IDs and looks each one up again, since an ID may no longer have an account by the
  // time it is reached.
  for (const std::string& uniqueID : accounts->enabledAccounts()) {
    std::shared_ptr<HVXDAccount> enabled = accounts->accountWithUniqueID(uniqueID);
    if (!enabled) continue;
    const std::optional<hvx::Value::Array> enabledDevices = enabled->dependentRegistrations();
    // Taken from the enabled account before the broadcast, to compare with what every account in
    // the block reports. A missing list and an empty one both count as no devices.
    const bool enabledHasDevices = enabledDevices && !enabledDevices->empty();
    // The block captures locals by reference, so it relies on being run before this loop iteration
    // ends.
    enabled->_broadcastAccountMessageBlock([&](const std::shared_ptr<HVXDAccount>& account) {
      if (!account) return;
      const hvx::Value::Array devices = account->dependentRegistrations().value_or(hvx::Value::Array());
      // An empty list is still sent. If the enabled account has two devices and an ad-hoc account
      // reports none, the ad-hoc account's clients are told of none and the mismatch is logged.
      if (devices.empty() && enabledHasDevices) {
        QLWarn("Broadcasting no devices for account %@ even though we have some", account->smallDescription());
      }
      std::shared_ptr<::HVXDService> service = account->service();
      // An account without a service is broadcast with no topic rather than skipped.
      const std::optional<std::string> topic = service ? std::optional<std::string>(service->pushTopic()) : std::nullopt;
      if (EventProxy proxy = broadcasterForTopicIgnoreServiceListenerMessageContext(topic, true, nullptr)) {
        proxy->accountDependentDevicesUpdated(account->uniqueID(), devices);
      }
    });
  }
}

// Does its work on the first call and returns at once on later ones, so locking and unlocking
// again does not repeat the migration or the pass over stored messages.
void HVXDaemon::systemDidLeaveDataProtectionLock() {
  if (hasProcessedMessagesAfterFirstUnlock_) return;
  QLLog("System has left data protection lock: Checking Migration Status");
  // Both migration calls come before the pipeline is asked for stored messages, so processing
  // starts on a store that has already been through them.
  if (std::shared_ptr<HVXDMessageStoreMigrator> migrator = messageStoreMigrator()) {
    migrator->migrateClassA();
    migrator->migrateClassC();
  }
  QLLog("System has left data protection lock: Processing stored messages.");
  if (std::shared_ptr<DaemonMessagePipeline> pipeline = messagePipeline()) {
    pipeline->_processStoredMessagesIncludingClassD(false);
  }
  hasProcessedMessagesAfterFirstUnlock_ = true;
}

// Sleep state moves from asleep to just woken to awake. This method sets the first, systemDidWake
// the second, and a delayed block the third.
void HVXDaemon::systemWillSleep() {
  QLLog("System going to sleep");
  deviceIsAsleep_ = hvx::kDaemonAsleep;
}

void HVXDaemon::systemDidWake() {
  QLLog("System waking up");
  // An unexpected wake is logged and then handled like any other: the state still becomes just
  // woken and the settle delay starts.
  if (deviceIsAsleep_ != hvx::kDaemonAsleep) {
    QLWarn("HVXDaemon got a wake when it was not asleep! Current sleep state: %d", static_cast<int>(deviceIsAsleep_));
  }
  deviceIsAsleep_ = hvx::kDaemonJustWoken;
  ql_dispatch_after(
      [weakSelf = weak_from_this()] {
        std::shared_ptr<HVXDaemon> self = weakSelf.lock();
        // The state is checked again because the device may have gone back to sleep during the
        // delay. Without the check, a wake followed by a sleep before the timer fires would leave
        // a sleeping device marked awake.
        if (self && self->deviceIsAsleep_ == hvx::kDaemonJustWoken) self->deviceIsAsleep_ = hvx::kDaemonAwake;
      },
      kWakeSettleSeconds);
}

// The identifiers reach the message pipeline, with no limit on priorities or data protection
// classes given. The delivery controller is told first, and without a particular topic.
void HVXDaemon::cadenzInterfaceResourceAvailabilityChangedForIdentifiers(HVXCadenzInterface&,
                                                                         const std::vector<std::string>& identifiers) {
  QLLog("Alerted that cadenz resource availability has changed.");
  if (std::shared_ptr<HVXUTunDeliveryController> delivery = uTunDeliveryController()) {
    delivery->admissionPolicyChangedForTopicAllowed(std::nullopt, true);
  }
  if (std::shared_ptr<DaemonMessagePipeline> pipeline = messagePipeline()) {
    pipeline->_resourceAvailabilityChangedForIdentifiersPrioritiesDataProtectionClasses(identifiers, std::nullopt,
                                                                                        std::nullopt);
  }
}

// This and the next two methods pass the delivery controller's report of free space on to
// ResourceAvailability, leaving out the controller itself. Without a shared instance the report is
// dropped, not kept for later.
void HVXDaemon::deliveryControllerHasSpaceforUrgentMessagesDataProtectionClassOfTypes(
    HVXUTunDeliveryController&, uint32_t dataProtectionClass, const std::vector<int64_t>& messageTypes) {
  if (std::shared_ptr<hvx::store::ResourceAvailability> availability = hvx::store::ResourceAvailability::sharedInstance()) {
    availability->deliveryControllerHasSpaceforUrgentMessagesDataProtectionClassOfTypes(dataProtectionClass, messageTypes);
  }
}

void HVXDaemon::deliveryControllerHasSpaceforNonUrgentMessagesPriorityDataProtectionClass(
    HVXUTunDeliveryController&, int64_t priority, uint32_t dataProtectionClass) {
  if (std::shared_ptr<hvx::store::ResourceAvailability> availability = hvx::store::ResourceAvailability::sharedInstance()) {
    availability->deliveryControllerHasSpaceforNonUrgentMessagesPriorityDataProtectionClass(priority,
                                                                                           dataProtectionClass);
  }
}

void HVXDaemon::deliveryControllerHasSpaceforNonUrgentMessagesPriorityDataProtectionClassOfTypes(
    HVXUTunDeliveryController&, int64_t priority, uint32_t dataProtectionClass,
    const std::vector<int64_t>& messageTypes) {
  if (std::shared_ptr<hvx::store::ResourceAvailability> availability = hvx::store::ResourceAvailability::sharedInstance()) {
    availability->deliveryControllerHasSpaceforNonUrgentMessagesPriorityDataProtectionClassOfTypes(
        priority, dataProtectionClass, messageTypes);
  }
}

void HVXDaemon::_pidSuspended(pid_t pid, std::optional<uint64_t> startTime) {
  if (!clients_) return;
  // The start time is optional, and the registry has a separate entry point for each case, so a
  // missing time is never passed on as 0.
  if (startTime) {
    clients_->_pidSuspendedStartTime(pid, *startTime);
  } else {
    clients_->_pidSuspended(pid);
  }
}

}  // namespace hvx::core
