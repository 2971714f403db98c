// Changes to registered clients and their removal, with the clean-ups a removal triggers.
#include <algorithm>
#include <exception>
#include <utility>

#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/core/api/DaemonCompanionRequests.h"
#include "HVXAgent/core/api/DaemonMessagePipeline.h"
#include "HVXAgent/core/clients/ClientEntitlements.h"
#include "HVXAgent/core/clients/ClientRegistrationLimits.h"
#include "HVXAgent/core/clients/ClientRegistryLog.h"
#include "HVXAgent/core/clients/HVXDaemonClientRegistry.h"
#include "HVXAgent/delivery/api/HVXCadenzInterface.h"
#include "HVXAgent/links/api/HVXRZLinkManager.h"
#include "HVXAgent/sessions/api/HVXDSessionController.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/log/Backtrace.h"
#include "platform/log/QLLog.h"
#include "platform/log/QLLogSimulateCrashForException.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/procfs/ProcessIdentity.h"
#include "platform/system/ApplicationProcessTable.h"
#include "platform/system/PLSApplicationStateMonitor.h"

namespace hvx::core {

namespace {

// Relies on both ranges being sorted in the same order, which std::set guarantees. {1,3} against
// {1,2,3} gives true, {1,4} gives false; an empty small set and two equal sets also give true.
template <class T>
bool isSubset(const std::set<T>& small, const std::set<T>& large) {
  return std::includes(large.begin(), large.end(), small.begin(), small.end());
}

}  // namespace

// ---- changes ----

void HVXDaemonClientRegistry::setListenerServicesCommandsCapabilitiesMessageContext(
    const std::optional<hvx::Value::Array>& services, const std::optional<hvx::Value::Array>& commands,
    uint32_t capabilities, const QLMessageContext& context) {
  hvx::core::HVXDaemonPriorityQueueController::shared()->assertRunningOnMain();
  const std::set<std::string> requested = ClientSetupInfo::stringSet(services);
  const std::set<int64_t> newCommands = ClientSetupInfo::integerSet(commands);
  QLLog(kClientTransportLog, "Incoming listener services %@ commands %@ caps %d", servicesForLog(requested),
        commandsForLog(newCommands), capabilities);

  // Filled in by the block and read after it returns, since the final flush needs the accepted
  // services and the client's notification services. The refused flag tells a turned-down request
  // apart from an unknown client, for which found is false.
  std::set<std::string> accepted;
  std::set<std::string> notificationServices;
  bool refused = false;
  const bool found = validateListenerForLocalObjectAndPerformBlock(context.localObject(), [&](size_t index) {
    // The limits are checked on the whole request, before the entitlement filter below, so
    // services that would be dropped still count. A refusal returns before any list is touched,
    // and the client keeps its earlier services, commands and capabilities.
    if (std::optional<std::string> refusal = ClientRegistrationLimits::servicesRefusal(requested, newCommands)) {
      QLWarn("Refusing the listener services of %@ pid: %d: %@", clientTextForLog(listenerIDs_[index]),
             listeners_[index]->pid(), *refusal);
      refused = true;
      return;
    }
    // A service the entitlements do not allow is dropped on its own; the rest of the request still
    // goes through. The accepted set then replaces the client's old one instead of being merged
    // into it.
    for (const std::string& service : requested) {
      if (ClientEntitlements::anyEntitlementAllowsService(listenerEntitlements_[index], service)) {
        accepted.insert(service);
      }
    }
    QLLog(kClientTransportLog, "Allowing listener services %@ commands %@ caps %d", servicesForLog(accepted),
          commandsForLog(newCommands), capabilities);
    notificationServices = listenerNotificationServices_[index];

    if (accepted != listenerServices_[index]) {
      // The cached set is the union over all clients. If the client only gained services,
      // inserting them is enough. If it lost one, as in going from {a,b} to {b,c}, another client
      // may still hold a, so only a rebuild over all clients can tell whether a leaves the union.
      const bool grows = isSubset(listenerServices_[index], accepted);
      listenerServices_[index] = accepted;
      if (grows) {
        listenerCachedServices_.insert(accepted.begin(), accepted.end());
      } else {
        rebuildCachedServicesLocked();
      }
      // Runs only when this client's set changed, and after the cached union has been brought up
      // to date.
      updateTopics();
    }
    if (newCommands != listenerCommands_[index]) {
      // Same choice as for services: insert when the set only grew, rebuild when a command was
      // dropped.
      const bool grows = isSubset(listenerCommands_[index], newCommands);
      listenerCommands_[index] = newCommands;
      if (grows) {
        listenerCachedCommands_.insert(newCommands.begin(), newCommands.end());
      } else {
        rebuildCachedCommandsLocked();
      }
      updatePushCommands();
    }
    if (listenerCapabilities_[index] != capabilities) listenerCapabilities_[index] = capabilities;
  });
  // Also runs when nothing changed, so a client repeating the same setup still triggers a flush.
  if (found && !refused) flushBroadcastQueues(accepted, notificationServices);
}

void HVXDaemonClientRegistry::registerForNotificationsOnServicesMessageContext(
    const std::optional<hvx::Value::Array>& services, const QLMessageContext& context) {
  hvx::core::HVXDaemonPriorityQueueController::shared()->assertRunningOnMain();
  const std::set<std::string> requested = ClientSetupInfo::stringSet(services);
  std::set<std::string> added;
  std::set<std::string> all;
  bool refused = false;
  const bool found = validateListenerForLocalObjectAndPerformBlock(context.localObject(), [&](size_t index) {
    std::set<std::string>& current = listenerNotificationServices_[index];
    // The limit applies to the merged result, so it is tried on a copy first. With {a,b}
    // registered and {b,c} requested, {a,b,c} is checked; a refusal leaves the stored set as it
    // was.
    std::set<std::string> grown = current;
    grown.insert(requested.begin(), requested.end());
    if (std::optional<std::string> refusal = ClientRegistrationLimits::notificationServicesRefusal(grown)) {
      QLWarn("Refusing the notification services of %@ pid: %d: %@", clientTextForLog(listenerIDs_[index]),
             listeners_[index]->pid(), *refusal);
      refused = true;
      return;
    }
    for (const std::string& service : requested) {
      // The second member of the insert result is true only for a service not yet in the set, so
      // added ends up as {c} in that example. Here current is a reference, so this changes the
      // registry's own list.
      if (current.insert(service).second) added.insert(service);
    }
    all = current;
  });
  if (!found || refused) return;
  // Only the new services have their queues reset, while the flush covers everything the client is
  // now registered for. A request that adds nothing still flushes, but the pipeline is not told.
  resetBroadcastQueues(added);
  flushBroadcastQueues(all, all);
  if (added.empty()) return;
  if (std::shared_ptr<DaemonMessagePipeline> pipeline = DaemonMessagePipeline::sharedInstance()) {
    pipeline->clientSetUpForServices(added);
  }
}

void HVXDaemonClientRegistry::rebuildCachedServicesLocked() {
  // Starts from empty because the union keeps no count of how many clients hold a service; one
  // held by several clients collapses into a single entry. The per-client lists must already have
  // their new contents.
  listenerCachedServices_.clear();
  for (const std::set<std::string>& services : listenerServices_) {
    listenerCachedServices_.insert(services.begin(), services.end());
  }
}

void HVXDaemonClientRegistry::rebuildCachedCommandsLocked() {
  listenerCachedCommands_.clear();
  for (const std::set<int64_t>& commands : listenerCommands_) {
    listenerCachedCommands_.insert(commands.begin(), commands.end());
  }
}

// ---- removal ----

void HVXDaemonClientRegistry::removalCleanupsLocked(size_t index) {
  // Must run while the client is still in every list, because the clean-ups read its entitlements,
  // local object and ID by index. Each shared instance may be absent, in which case that step is
  // skipped.
  const hvx::ValueDictionary& entitlements = listenerEntitlements_[index];
  // This test and the next look only at whether the key is present, so an entitlement with a false
  // value counts too, unlike the support-plan test further down.
  if (entitlements.contains(kHVXVelithEntitlement)) {
    if (std::shared_ptr<HVXRZLinkManager> links = HVXRZLinkManager::sharedInstance()) links->clientInstancesRemoved();
  }
  if (entitlements.contains(kHVXLocalPairingEntitlement)) {
    if (std::shared_ptr<HVXCadenzInterface> budget = HVXCadenzInterface::sharedInstance()) {
      budget->setInitialSyncInProgress(false);
      budget->setReunionSyncInProgress(false);
    }
    // And the infrastructure Wi-Fi preference of the services it was syncing.
    if (std::shared_ptr<DaemonCompanionRequests> companion = DaemonCompanionRequests::sharedInstance()) {
      companion->localPairingClientRemoved(listenerLocalObjects_[index].get());
    }
  }
  // Only a value that grants the entitlement makes the client a support-plan client: a false
  // value or an empty list signs nothing out.
  if (ClientEntitlements::grantsAnything(entitlements.find(kHVXVexloCareServicesEntitlement))) {
    QLLog(kClientVexloCareLog, "Removed Vexlo Care listener");
    if (std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance()) {
      accounts->nimbroSignOut();
      accounts->setShouldSupressRepairLogic(false);
      accounts->kickNimbroRepairLogic();
    }
  }
  // Sessions and sockets are cleaned up for every client, whatever its entitlements, and are found
  // by the listener ID.
  const std::string& listenerID = listenerIDs_[index];
  if (std::shared_ptr<HVXDSessionController> sessions = HVXDSessionController::sharedInstance()) {
    sessions->cleanupSessionsForClient(listenerID);
  }
  if (std::shared_ptr<HVXUTunController> tunnel = HVXUTunController::sharedInstance()) {
    tunnel->cleanupSocketsForClient(listenerID);
  }
}

void HVXDaemonClientRegistry::eraseClientLocked(size_t index) {
  // The lists are parallel: one index describes one client across all of them, so the same
  // position has to go from each, and a new per-client list must be added here. Later clients move
  // down by one: erasing index 1 of three makes the old index 2 the new index 1, so indexes held
  // across this call are stale.
  const auto at = [index](auto& list) { list.erase(list.begin() + static_cast<std::ptrdiff_t>(index)); };
  at(listeners_);
  at(listenerIDs_);
  at(listenerLocalObjects_);
  at(listenerEntitlements_);
  at(listenerBundleIDs_);
  at(listenerNotificationServices_);
  at(listenerObserverTokens_);
  at(listenerServices_);
  at(listenerCommands_);
  at(listenerCapabilities_);
}

void HVXDaemonClientRegistry::_removeListener(const std::shared_ptr<QLRemoteObject>& listener) {
  if (!listener) {
    QLWarn("Tried to remove nil listener object");
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  try {
    std::optional<size_t> found = indexOfListenerLocked(listener.get());
    if (!found) return;
    QLLog(kClientTransportLog, "Removing listener ID: %@", clientTextForLog(listenerIDs_[*found]));
    removalCleanupsLocked(*found);

    // The clean-ups may have removed clients themselves: find this one again.
    found = indexOfListenerLocked(listener.get());
    if (!found) return;
    // Another client of these services gets their queued broadcasts at the next retry.
    resetBroadcastQueues(listenerServices_[*found]);
    found = indexOfListenerLocked(listener.get());
    if (!found) return;
    const size_t index = *found;

    const std::shared_ptr<QLLocalObject> localObject = listenerLocalObjects_[index];
    const ObserverTokens tokens = listenerObserverTokens_[index];
    localObject->removeDisconnectObserver(tokens.localObject);
    listener->removeDisconnectObserver(tokens.remoteObject);
    localObject->invalidate();

    const size_t servicesBefore = listenerCachedServices_.size();
    const size_t commandsBefore = listenerCachedCommands_.size();
    const size_t clientServices = listenerServices_[index].size();
    const size_t clientCommands = listenerCommands_[index].size();
    std::set<std::string> leftWithoutClients = listenerNotificationServices_[index];
    eraseClientLocked(index);
    forgetProcessIfGoneLocked(localObject->auditToken());
    for (const std::set<std::string>& remaining : listenerNotificationServices_) {
      for (const std::string& service : remaining) leftWithoutClients.erase(service);
    }
    if (!leftWithoutClients.empty()) {
      if (std::shared_ptr<DaemonMessagePipeline> pipeline = DaemonMessagePipeline::sharedInstance()) {
        pipeline->servicesLeftWithoutClients(leftWithoutClients);
      }
    }

    if (clientServices > 0) {
      rebuildCachedServicesLocked();
      if (replacingRegistration_) {
        topicsUpdateOwed_ = true;
      } else {
        updateTopics();
      }
      QLLog(kClientTransportLog, "We had %lu %@ before removing listener, now we have %lu. This listener had %lu.",
            static_cast<uint64_t>(servicesBefore), "services", static_cast<uint64_t>(listenerCachedServices_.size()),
            static_cast<uint64_t>(clientServices));
    }
    if (clientCommands > 0) {
      rebuildCachedCommandsLocked();
      if (replacingRegistration_) {
        commandsUpdateOwed_ = true;
      } else {
        updatePushCommands();
      }
      QLLog(kClientTransportLog, "We had %lu %@ before removing listener, now we have %lu. This listener had %lu.",
            static_cast<uint64_t>(commandsBefore), "commands", static_cast<uint64_t>(listenerCachedCommands_.size()),
            static_cast<uint64_t>(clientCommands));
    }
    QLSyncronizeAppPreferencesLater();
    refreshBundleIDs();
  } catch (const std::exception& error) {
    QLWarn("Exception removing listener: %@", error.what());
    QLLogBacktrace();
    QLLogSimulateCrashForException(error.what());
  }
}

void HVXDaemonClientRegistry::_removeListenerObject(const std::shared_ptr<QLRemoteObject>& listener) {
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  try {
    // A listener that was already removed stops here, so a repeated notification neither flushes
    // nor removes anything.
    if (!listener || !indexOfListenerLocked(listener.get())) return;
    // The flush comes while the listener is still registered, since the next call takes it out of
    // the lists.
    notifier_->flushProxy(listener);
    _removeListener(listener);
  } catch (const std::exception& error) {
    QLWarn("Exception removing listener object: %@", error.what());
    QLLogBacktrace();
    QLLogSimulateCrashForException(error.what());
  }
}

void HVXDaemonClientRegistry::_removeLocalListenerObject(const std::shared_ptr<QLLocalObject>& localObject) {
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  try {
    std::optional<size_t> index = localObject ? indexOfLocalObjectLocked(localObject.get()) : std::nullopt;
    if (!index) return;
    // Passes a fresh shared pointer, not the list element: _removeListener takes a reference, and
    // the element it would refer to is destroyed by the erase while still in use.
    _removeListener(std::shared_ptr<QLRemoteObject>(listeners_[*index]));
  } catch (const std::exception& error) {
    QLWarn("Exception removing local listener object: %@", error.what());
    QLLogBacktrace();
    QLLogSimulateCrashForException(error.what());
  }
}

void HVXDaemonClientRegistry::remoteObjectDiedNotification(const std::shared_ptr<QLRemoteObject>& listener) {
  QLLog(kClientTransportLog, "remoteObjectDiedNotification: %p", static_cast<const void*>(listener.get()));
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  _removeListenerObject(listener);
}

void HVXDaemonClientRegistry::localObjectDiedNotification(const std::shared_ptr<QLLocalObject>& localObject) {
  QLLog(kClientTransportLog, "localObjectDiedNotification: %p", static_cast<const void*>(localObject.get()));
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  _removeLocalListenerObject(localObject);
}

void HVXDaemonClientRegistry::forgetProcessIfGoneLocked(const platform::AuditToken& token) {
  // A process may have several clients, so it is forgotten only when no remaining one has the same
  // pid and start time. The pid alone is not enough, because the system reuses pids: pid 500
  // started at 10 and pid 500 started at 20 are different processes.
  if (!processTable_) return;
  for (const std::shared_ptr<QLLocalObject>& other : listenerLocalObjects_) {
    const platform::AuditToken& peer = other->auditToken();
    if (peer.pid == token.pid && peer.startTime == token.startTime) return;
  }
  processTable_->forgetProcess(token.pid, token.startTime);
}

void HVXDaemonClientRegistry::removeProcessLocked(pid_t pid, uint64_t startTime, bool suspended) {
  // From the last index down, so that a removal does not disturb the walk.
  for (size_t i = listeners_.size(); i-- > 0;) {
    // With three clients, if the removal at index 2 also takes out index 1, the size drops to 1;
    // index 1 is then skipped and the walk goes on at 0.
    if (i >= listeners_.size()) continue;  // a clean-up removed more than one
    const platform::AuditToken& peer = listenerLocalObjects_[i]->auditToken();
    if (peer.pid != pid || peer.startTime != startTime) continue;
    // This copy keeps the remote object alive after its list entry is erased, for the invalidate
    // call at the end.
    const std::shared_ptr<QLRemoteObject> listener = listeners_[i];
    if (suspended) {
      QLLog(kClientTransportLog, "PID: %d was suspended", pid);
    } else {
      QLLog(kClientTransportLog, "Found existing listener %@ for pid %d, cleaning up", clientTextForLog(listenerIDs_[i]),
            pid);
    }
    _removeListenerObject(listener);
    // _removeListener invalidates only the local object; the remote one is invalidated here, after
    // its observer has been detached.
    listener->invalidate();
  }
}

void HVXDaemonClientRegistry::_cleanupListenerWithPidStartTime(pid_t pid, uint64_t startTime) {
  hvx::core::HVXDaemonPriorityQueueController::shared()->assertRunningOnMain();
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  try {
    removeProcessLocked(pid, startTime, false);
  } catch (const std::exception& error) {
    QLWarn("Exception handling existing listener cleanup: %@", error.what());
    QLLogBacktrace();
    QLLogSimulateCrashForException(error.what());
  }
}

void HVXDaemonClientRegistry::_pidSuspendedStartTime(pid_t pid, uint64_t startTime) {
  hvx::core::HVXDaemonPriorityQueueController::shared()->assertRunningOnMain();
  QLLog(kClientTransportLog, "PID: %d was suspended", pid);
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  try {
    removeProcessLocked(pid, startTime, true);
  } catch (const std::exception& error) {
    QLWarn("Exception handling existing listener cleanup: %@", error.what());
    QLLogBacktrace();
    QLLogSimulateCrashForException(error.what());
  }
}

void HVXDaemonClientRegistry::_pidSuspended(pid_t pid) {
  std::optional<uint64_t> startTime = platform::ProcessIdentity::startTime(pid);
  // The start time ties the pid to one process, so listeners of an earlier process with the same
  // pid are not matched.
  if (!startTime) {
    QLLog(kClientTransportLog, "PID: %d was suspended, but it cannot be read any more; keeping its listeners", pid);
    return;
  }
  _pidSuspendedStartTime(pid, *startTime);
}

void HVXDaemonClientRegistry::refreshBundleIDs() {
  std::vector<std::string> bundleIDs;
  std::shared_ptr<PLSApplicationStateMonitor> monitor;
  {
    // The inner scope limits this function's own hold on the lock to copying the IDs and the
    // monitor pointer. When called from _removeListener, the outer hold remains during the update.
    std::lock_guard<std::recursive_mutex> lock(listenerLock_);
    for (const std::string& bundleID : listenerBundleIDs_) {
      if (!bundleID.empty()) bundleIDs.push_back(bundleID);
    }
    monitor = applicationStateMonitor_.lock();
  }
  QLLog(kClientTransportLog, "Updating interested bundle IDs to: %@", clientTextsForLog(bundleIDs));
  // The monitor is held weakly and may be gone, in which case only the log line is produced.
  // Clients sharing a bundle ID make it appear more than once in the list.
  if (monitor) monitor->updateInterestedBundleIDs(bundleIDs);
}

}  // namespace hvx::core
