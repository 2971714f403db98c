#include "HVXAgent/core/clients/HVXDaemonClientRegistry.h"

#include <exception>
#include <utility>

#include "HVXAgent/accounts/api/HVXCurrentDevice.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/core/api/DaemonMessagePipeline.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/clients/ClientEntitlements.h"
#include "HVXAgent/core/clients/ClientRegistrationLimits.h"
#include "HVXAgent/core/clients/ClientRegistryLog.h"
#include "HVXAgent/core/ipc/DaemonListenerProxy.h"
#include "HVXAgent/core/ipc/DaemonRequestProxy.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "platform/messages/MessageRedaction.h"
#include "platform/entitlements/QLDAuditToken.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/log/Backtrace.h"
#include "platform/log/QLLog.h"
#include "platform/log/QLLogSimulateCrashForException.h"
#include "platform/log/StructuredLog.h"
#include "platform/log/TruncatedValueDescription.h"
#include "platform/runtime/Clock.h"
#include "platform/system/ApplicationProcessTable.h"

namespace hvx::core {

namespace {

// Processes whose wildcard access is expected and not worth a warning: the diagnostic tool.
bool isQuietWildcardProcess(const std::string& processName) { return processName == "hvxctl"; }

}  // namespace

std::shared_ptr<HVXDaemonClientRegistry> HVXDaemonClientRegistry::create(FaultHook fault) {
  return std::shared_ptr<HVXDaemonClientRegistry>(new HVXDaemonClientRegistry(std::move(fault)));
}

HVXDaemonClientRegistry::HVXDaemonClientRegistry(FaultHook fault)
    : notifier_(QLRemoteObjectBroadcaster::defaultBroadcaster()),
      processTable_(platform::ApplicationProcessTable::shared()),
      fault_(std::move(fault)) {}

HVXDaemonClientRegistry::~HVXDaemonClientRegistry() {
  // The proxies outlive the registry only in their connections' hands: stop them performing on
  // the daemon and telling observers that point here.
  for (const auto& localObject : listenerLocalObjects_) localObject->invalidate();
  for (const auto& listener : listeners_) listener->invalidate();
}

// ---- wiring ----

void HVXDaemonClientRegistry::setRequestTarget(std::weak_ptr<QLInvocationTarget> target) {
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  // Set-up copies this pointer once per client, so a new target is handed only to request proxies
  // created after the change.
  requestTarget_ = std::move(target);
}

void HVXDaemonClientRegistry::setDaemon(std::weak_ptr<::HVXDaemon> daemon) {
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  daemon_ = std::move(daemon);
  // Tells "never set" apart from "set but gone". Once a daemon has been given, even as an empty
  // pointer, daemon() no longer falls back on the shared instance.
  daemonGiven_ = true;
}

void HVXDaemonClientRegistry::setBroadcastQueueHooks(std::weak_ptr<BroadcastQueueHooks> hooks) {
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  broadcastQueueHooks_ = std::move(hooks);
}

void HVXDaemonClientRegistry::setApplicationStateMonitor(std::weak_ptr<PLSApplicationStateMonitor> monitor) {
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  applicationStateMonitor_ = std::move(monitor);
}

void HVXDaemonClientRegistry::setApplicationProcessTable(std::shared_ptr<platform::ApplicationProcessTable> table) {
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  processTable_ = std::move(table);
}

void HVXDaemonClientRegistry::setIsHardReset(bool hardReset) {
  // A one-way latch: false is ignored and does not clear an earlier true. The flag is atomic, so
  // validation can read it before taking the lock.
  if (hardReset) isHardReset_.store(true);
}

std::shared_ptr<::HVXDaemon> HVXDaemonClientRegistry::daemon() const {
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  // Null once the given daemon has been destroyed; the two update methods below then do nothing.
  if (daemonGiven_) return daemon_.lock();
  return ::HVXDaemon::sharedInstance();
}

void HVXDaemonClientRegistry::updateTopics() {
  // The strong pointer keeps the daemon alive during the call. Set-up calls this with the listener
  // lock already held, so on that path the daemon's code runs under the lock.
  if (std::shared_ptr<::HVXDaemon> target = daemon()) target->updateTopics();
}

void HVXDaemonClientRegistry::updatePushCommands() {
  if (std::shared_ptr<::HVXDaemon> target = daemon()) target->_updatePushCommandsLocked();
}

void HVXDaemonClientRegistry::resetBroadcastQueues(const std::set<std::string>& services) {
  // The hooks are copied out under the lock and called after this scope releases it, so this
  // method adds no lock time of its own to the call.
  std::shared_ptr<BroadcastQueueHooks> hooks;
  {
    std::lock_guard<std::recursive_mutex> lock(listenerLock_);
    hooks = broadcastQueueHooks_.lock();
  }
  if (hooks && !services.empty()) hooks->_resetBroadcastQueuesForServices(services);
}

void HVXDaemonClientRegistry::flushBroadcastQueues(const std::set<std::string>& services,
                                                   const std::set<std::string>& existingServices) {
  std::shared_ptr<BroadcastQueueHooks> hooks;
  {
    std::lock_guard<std::recursive_mutex> lock(listenerLock_);
    hooks = broadcastQueueHooks_.lock();
  }
  // Unlike the reset above, an empty service set is passed on here; set-up tests for that before
  // it calls.
  if (hooks) hooks->_flushBroadcastQueuesForServicesExistingServices(services, existingServices);
}

// ---- admission and registration ----

bool HVXDaemonClientRegistry::daemonInterfaceShouldGrantAccessForPIDAuditTokenPortNameListenerConnectionSetupInfoSetupResponse(
    HVXDaemonMIGInterface&, pid_t pid, const platform::AuditToken& auditToken,
    const std::optional<std::string>& portName, const std::shared_ptr<platform::IpcConnection>& listenerConnection,
    const std::optional<hvx::ValueDictionary>& setupInfo, std::optional<hvx::Value>*) {
  // A process whose entitlements cannot be read counts as having none: the empty dictionary is
  // stored with its record and is what later access checks evaluate.
  hvx::ValueDictionary entitlements =
      QLDAuditTokenTaskCopyValuesForEntitlements(auditToken, ClientEntitlements::admissionEntitlementNames())
          .value_or(hvx::ValueDictionary());

  // Weak, so that the completion does not keep the registry alive if it is held on to.
  std::weak_ptr<HVXDaemonClientRegistry> weak = weak_from_this();
  const bool granted = _setupListenerConnectionListenerIDPidSetupInfoEntitlementsSetupCompletionBlock(
      listenerConnection, portName, pid, setupInfo, entitlements,
      [weak](const hvx::ValueDictionary& info, const std::shared_ptr<QLLocalObject>& localObject) {
        std::shared_ptr<HVXDaemonClientRegistry> self = weak.lock();
        if (!self) return;
        // The set-up data does not travel in the response parameter of this callback, which stays
        // untouched. It goes to the client as an event, through the proxy that belongs to the
        // local object.
        if (EventProxy proxy = self->broadcasterForLocalObjectMessageContext(localObject, nullptr)) {
          proxy->setupCompleteWithInfo(info);
        }
      });
  QLLog(kClientTransportLog, "Granting access %d to listener: %@ pid: %d entitlements: %@", granted ? 1 : 0,
        clientTextForLog(portName), pid, hvx::Value(entitlements));
  return granted;
}

bool HVXDaemonClientRegistry::_setupListenerConnectionListenerIDPidSetupInfoEntitlementsSetupCompletionBlock(
    const std::shared_ptr<platform::IpcConnection>& connection, const std::optional<std::string>& listenerID,
    pid_t pid, const std::optional<hvx::ValueDictionary>& setupInfo, const hvx::ValueDictionary& entitlements,
    const SetupCompletionBlock& completion) {
  hvx::core::HVXDaemonPriorityQueueController::shared()->assertRunningOnMain();
  if (!connection) {
    QLWarn("Tried to set up listener (ID: %@) with empty listener port", clientTextForLog(listenerID));
    return false;
  }
  if (!listenerID || listenerID->empty()) {
    QLWarn("Tried to set up listener (port: %@) with empty ID", connection->auditToken().description());
    return false;
  }
  const ClientSetupInfo info = ClientSetupInfo::fromDictionary(setupInfo);
  if (std::optional<std::string> refusal = ClientRegistrationLimits::setupRefusal(*listenerID, info)) {
    QLWarn("Refusing the set-up of listener %@ pid: %d: %@", clientTextForLog(*listenerID), pid, *refusal);
    return false;
  }

  // A process keeps one registered connection: a new set-up replaces the old one. The push
  // topics and commands are handed over once, below, whatever the removal changed.
  const platform::AuditToken& peer = connection->auditToken();
  {
    std::lock_guard<std::recursive_mutex> lock(listenerLock_);
    replacingRegistration_ = true;
    _cleanupListenerWithPidStartTime(peer.pid, peer.startTime);
    replacingRegistration_ = false;
  }
  // The owed updates go out on every way on from here, recorded or not.
  struct OwedUpdates {
    HVXDaemonClientRegistry& registry;
    ~OwedUpdates() {
      std::lock_guard<std::recursive_mutex> lock(registry.listenerLock_);
      try {
        registry.sendOwedTopicUpdatesLocked();
      } catch (const std::exception& error) {
        QLWarn("Exception updating push topics after a set-up: %@", error.what());
      }
    }
  } owed{*this};

  std::weak_ptr<QLInvocationTarget> target;
  {
    std::lock_guard<std::recursive_mutex> lock(listenerLock_);
    target = requestTarget_;
  }
  std::shared_ptr<QLLocalObject> localObject = hvx::createDaemonRequestProxy(target, connection);
  if (!localObject) {
    QLWarn("Could not create a request proxy for listener %@ pid: %d", clientTextForLog(*listenerID), pid);
    return false;
  }
  std::shared_ptr<QLRemoteObject> listener = hvx::createDaemonEventProxy(connection);
  if (!listener) {
    localObject->invalidate();
    QLWarn("Could not create an event proxy for listener %@ pid: %d", clientTextForLog(*listenerID), pid);
    return false;
  }
  listener->setPid(pid);

  std::set<std::string> notificationServices;
  {
    std::lock_guard<std::recursive_mutex> lock(listenerLock_);
    bool recorded = false;
    try {
      appendClientLocked(localObject, *listenerID, listener, info, entitlements);
      recorded = true;
      notificationServices = listenerNotificationServices_.back();

      QLLog(kClientTransportLog,
            "Setting up connection to listener ID: %@  bundle ID: %@  setupInfo %@ entitlements %@  pid: %d  name: %@  "
            "connection: %p notificationServices %@",
            clientTextForLog(*listenerID), clientTextForLog(info.bundleID),
            hvx::peerValueLoggingDescription(setupInfo ? hvx::Value(*setupInfo) : hvx::Value()),
            hvx::Value(entitlements), pid, clientTextForLog(info.processName),
            static_cast<const void*>(connection.get()), servicesForLog(notificationServices));

      if (!listenerCachedServices_.empty()) {
        topicsUpdateOwed_ = true;
        commandsUpdateOwed_ = true;
      }
      sendOwedTopicUpdatesLocked();
      if (completion && indexOfListenerLocked(listener.get())) {
        hvx::ValueDictionary setupDictionary = _newSetupInfoWithContext(info.context);
        completion(setupDictionary, localObject);
      }
    } catch (const std::exception& error) {
      // The client gets no setup dictionary; what was recorded stays, all of it or none.
      QLWarn("Exception generating setup information for listener: %@ (%@)", clientTextForLog(*listenerID),
             error.what());
      QLLogBacktrace();
      QLLogSimulateCrashForException(error.what());
    }
    if (!recorded) {
      // Nothing of it is in the lists: unbind its proxies, so that the connection's later
      // requests are dropped as before a set-up and a new set-up can bind again.
      localObject->invalidate();
      listener->invalidate();
    }

    if (processTable_ && recorded && !info.bundleID.empty()) {
      processTable_->noteProcess(info.bundleID, peer.pid, peer.startTime);
    }
    refreshBundleIDs();
    if (std::optional<size_t> current = indexOfListenerLocked(listener.get())) observeDisconnectionsLocked(*current);
  }

  // Queued incoming messages of the services it consumes reach the new client this way.
  resetBroadcastQueues(notificationServices);
  if (!notificationServices.empty()) {
    flushBroadcastQueues(notificationServices, notificationServices);
    // And the stored messages that clients gone before it got and did not acknowledge.
    if (std::shared_ptr<DaemonMessagePipeline> pipeline = DaemonMessagePipeline::sharedInstance()) {
      pipeline->clientSetUpForServices(notificationServices);
    }
  }
  return true;
}

void HVXDaemonClientRegistry::sendOwedTopicUpdatesLocked() {
  if (std::exchange(topicsUpdateOwed_, false)) updateTopics();
  if (std::exchange(commandsUpdateOwed_, false)) updatePushCommands();
}

void HVXDaemonClientRegistry::appendClientLocked(const std::shared_ptr<QLLocalObject>& localObject,
                                                 const std::string& listenerID,
                                                 const std::shared_ptr<QLRemoteObject>& listener,
                                                 const ClientSetupInfo& info,
                                                 const hvx::ValueDictionary& entitlements) {
  // One size stands for all ten lists because they are equally long between calls. It is the
  // length to go back to if an append fails.
  const size_t count = listeners_.size();
  const auto append = [this](std::string_view list, auto& entries, auto value) {
    // Comes before the push, so a fault raised for a list leaves that list and the ones after it
    // at their old length.
    faultPointLocked(list);
    entries.push_back(std::move(value));
  };
  // Example with 3 clients: a throw at "listenerServices" leaves the first three lists with 4
  // entries and the other seven with 3. The handler cuts the first three back to min(4, 3) = 3 and
  // leaves the rest at min(3, 3) = 3. Taking the minimum means that resize can only shrink a list
  // and never pads it with default entries.
  try {
    append("listenerLocalObjects", listenerLocalObjects_, localObject);
    append("listenerIDs", listenerIDs_, listenerID);
    append("listeners", listeners_, listener);
    append("listenerServices", listenerServices_, info.services);
    append("listenerCommands", listenerCommands_, info.commands);
    append("listenerCapabilities", listenerCapabilities_, info.capabilities);
    append("listenerEntitlements", listenerEntitlements_, entitlements);
    append("listenerBundleIDs", listenerBundleIDs_, info.bundleID);
    append("listenerNotificationServices", listenerNotificationServices_, info.notificationServices);
    append("listenerObserverTokens", listenerObserverTokens_, ObserverTokens{});
  } catch (...) {
    // All or nothing: the lists stay aligned.
    listenerLocalObjects_.resize(std::min(listenerLocalObjects_.size(), count));
    listenerIDs_.resize(std::min(listenerIDs_.size(), count));
    listeners_.resize(std::min(listeners_.size(), count));
    listenerServices_.resize(std::min(listenerServices_.size(), count));
    listenerCommands_.resize(std::min(listenerCommands_.size(), count));
    listenerCapabilities_.resize(std::min(listenerCapabilities_.size(), count));
    listenerEntitlements_.resize(std::min(listenerEntitlements_.size(), count));
    listenerBundleIDs_.resize(std::min(listenerBundleIDs_.size(), count));
    listenerNotificationServices_.resize(std::min(listenerNotificationServices_.size(), count));
    listenerObserverTokens_.resize(std::min(listenerObserverTokens_.size(), count));
    // Passed on so that set-up leaves its recorded flag false and unbinds the proxies.
    throw;
  }
  // Reached only after all ten lists have grown, so services and commands of a client whose append
  // was rolled back do not get into the unions.
  listenerCachedServices_.insert(info.services.begin(), info.services.end());
  listenerCachedCommands_.insert(info.commands.begin(), info.commands.end());
  if (info.processName) {
    localObject->setProcessName(*info.processName);
    // The access warnings and the listener listing read the name back from this proxy; it is not
    // kept in a list of its own.
    listener->setProcessName(*info.processName);
  }
}

void HVXDaemonClientRegistry::faultPointLocked(std::string_view point) const {
  if (fault_) fault_(point);
}

// The caller holds the lock and passes a valid index. The callbacks hand over the object and not
// the index, since the index may belong to another client by the time a connection dies. They
// capture a weak pointer because the registry owns the proxies, and a strong one held by them
// would form a cycle.
void HVXDaemonClientRegistry::observeDisconnectionsLocked(size_t index) {
  std::weak_ptr<HVXDaemonClientRegistry> weak = weak_from_this();
  ObserverTokens& tokens = listenerObserverTokens_[index];
  tokens.localObject = listenerLocalObjects_[index]->addDisconnectObserver([weak](const std::shared_ptr<QLLocalObject>& object) {
    if (std::shared_ptr<HVXDaemonClientRegistry> self = weak.lock()) self->localObjectDiedNotification(object);
  });
  tokens.remoteObject = listeners_[index]->addDisconnectObserver([weak](const std::shared_ptr<QLRemoteObject>& object) {
    if (std::shared_ptr<HVXDaemonClientRegistry> self = weak.lock()) self->remoteObjectDiedNotification(object);
  });
}

hvx::ValueDictionary HVXDaemonClientRegistry::_newSetupInfoWithContext(
    const std::optional<hvx::ValueDictionary>& context) {
  hvx::core::HVXDaemonPriorityQueueController::shared()->assertRunningOnMain();
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  if (context) {
    if (std::optional<hvx::Date> requested = hvx::Value(*context).get<hvx::Date>("agentRequested")) {
      hvx::logDebug(kClientTransportLog, "HVXAgent took %f seconds to launch",
                    platform::Clock::now() - requested->secondsSince2001);
    }
  }
  hvx::ValueDictionary setupInfo;
  if (listeners_.empty()) return setupInfo;
  const size_t index = listeners_.size() - 1;

  hvx::ValueDictionary serviceInfo;
  hvx::ValueDictionary enabledAccountsInfo;
  hvx::ValueDictionary dependentDevices;
  std::shared_ptr<::HVXDServiceController> services = ::HVXDServiceController::sharedInstance();
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  if (services) {
    for (const std::shared_ptr<::HVXDService>& service : services->allServices()) {
      const std::optional<std::string> identifier = service->identifier();
      const bool entitled =
          clientAtIndexIsEntitledToAccessServiceForEntitlementShouldWarn(index, identifier,
                                                                         kHVXRegistrationEntitlement, false) ||
          clientAtIndexIsEntitledToAccessServiceForEntitlementShouldWarn(index, identifier, kHVXMessagingEntitlement,
                                                                         false) ||
          clientAtIndexIsEntitledToAccessServiceForEntitlementShouldWarn(index, identifier, kHVXSessionEntitlement,
                                                                         false);
      if (!entitled) continue;
      hvx::Value::Array accountInfos;
      hvx::Value::Array enabledIDs;
      if (accounts) {
        for (const std::shared_ptr<HVXDAccount>& account : accounts->accountsOnService(service)) {
          if (!account) continue;
          const std::string uniqueID = account->uniqueID();
          accountInfos.emplace_back(account->accountSetupInfo());
          if (accounts->isEnabledAccount(uniqueID)) enabledIDs.emplace_back(uniqueID);
          std::optional<hvx::Value::Array> dependents = account->dependentRegistrations();
          if (dependents && !dependents->empty()) dependentDevices.set(uniqueID, hvx::Value(std::move(*dependents)));
        }
      }
      serviceInfo.set(service->identifier(), hvx::Value(std::move(accountInfos)));
      enabledAccountsInfo.set(service->identifier(), hvx::Value(std::move(enabledIDs)));
    }
  }
  QLLog(kClientRegistrationLog, "Service info: %@", hvx::messages::RedactedValue(hvx::Value(serviceInfo)));
  QLLog(kClientRegistrationLog, "Enabled accounts info: %@", hvx::Value(enabledAccountsInfo));
  QLLog(kClientRegistrationLog, "Dependent devices info: %@", hvx::messages::RedactedValue(hvx::Value(dependentDevices)));
  setupInfo.set("serviceInfo", hvx::Value(std::move(serviceInfo)));
  setupInfo.set("enabledAccountsInfo", hvx::Value(std::move(enabledAccountsInfo)));
  setupInfo.set("dependentDevices", hvx::Value(std::move(dependentDevices)));

  if (std::shared_ptr<HVXCurrentDevice> device = HVXCurrentDevice::sharedInstance()) {
    if (std::optional<std::string> identifier = device->deviceIdentifier()) {
      setupInfo.set("deviceIdentifier", hvx::Value(*identifier));
    }
  }
  if (std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance()) {
    std::optional<std::string> active = pairing->pairedDeviceUniqueID();
    QLLog(kClientRegistrationLog, "Active device uniqueID: %@", active);
    if (active) setupInfo.set("activeDeviceUniqueID", hvx::Value(*active));
  }
  return setupInfo;
}

// ---- validation ----

bool HVXDaemonClientRegistry::validateListenerForLocalObjectAndPerformBlock(
    const std::shared_ptr<QLLocalObject>& localObject, const ValidatedBlock& block) {
  // Tested before the lock is taken and before any lookup, so after a hard reset even registered
  // clients are turned away.
  if (isHardReset()) {
    hvx::logDebug(kClientTransportLog, "Daemon was hard reset, ignoring incoming request");
    return false;
  }
  if (!localObject) {
    QLWarn("** Empty local object passed in for listener check");
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  // The match is by address, so a request from a connection whose record has been removed finds
  // nothing and is dropped.
  std::optional<size_t> index = indexOfLocalObjectLocked(localObject.get());
  if (!index) {
    QLWarn("No listener found for local object: %p", static_cast<const void*>(localObject.get()));
    return false;
  }
  try {
    // Runs with the lock held, which keeps other threads from shifting the index; it should not be
    // kept after the block returns. As the lock is recursive, the block can call methods that take
    // it again, as the entitlement checks below do.
    if (block) block(*index);
  } catch (const std::exception& error) {
    QLWarn("Exception performing validated listener block: %@", error.what());
    QLLogBacktrace();
    QLLogSimulateCrashForException(error.what());
    // A block that throws counts as a failed validation, even though the client was found.
    return false;
  }
  return true;
}

bool HVXDaemonClientRegistry::validateListenerForLocalObject(const std::shared_ptr<QLLocalObject>& localObject) {
  // The empty block leaves only the hard-reset test and the lookup.
  return validateListenerForLocalObjectAndPerformBlock(localObject, [](size_t) {});
}

bool HVXDaemonClientRegistry::validateListenerForLocalObjectAndCheckEntitlement(
    const std::shared_ptr<QLLocalObject>& localObject, std::string_view entitlement) {
  bool entitled = false;
  const bool found = validateListenerForLocalObjectAndPerformBlock(localObject, [&](size_t index) {
    // Passing no service evaluates the entitlement by itself, without tying it to a particular
    // service.
    entitled = clientAtIndexIsEntitledToAccessServiceForEntitlementShouldWarn(index, std::nullopt, entitlement, true);
  });
  // Unknown client, hard reset, exception and missing entitlement all give the same false.
  return found && entitled;
}

bool HVXDaemonClientRegistry::validateListenerForLocalObjectAndCheckEntitlementForAccessToServiceWithIdentifier(
    const std::shared_ptr<QLLocalObject>& localObject, std::string_view entitlement,
    const std::optional<std::string>& serviceIdentifier) {
  bool entitled = false;
  const bool found = validateListenerForLocalObjectAndPerformBlock(localObject, [&](size_t index) {
    entitled = clientAtIndexIsEntitledToAccessServiceForEntitlementShouldWarn(index, serviceIdentifier, entitlement, true);
  });
  return found && entitled;
}

bool HVXDaemonClientRegistry::clientAtIndexIsEntitledToAccessServiceForEntitlementShouldWarn(
    size_t index, const std::optional<std::string>& service, std::string_view entitlement, bool shouldWarn) {
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  // An index out of range means no access.
  if (index >= listenerEntitlements_.size()) return false;
  const ClientEntitlements::Verdict verdict = ClientEntitlements::evaluate(listenerEntitlements_[index], service, entitlement);
  // The note is independent of the verdict: it is logged whenever there is one, whether access was
  // granted or not.
  if (shouldWarn && !verdict.note.empty()) {
    logAccessWarningForClientAtIndexWithServiceEntitlementLogMessage(index, service, entitlement, verdict.note);
  }
  return verdict.entitled;
}

bool HVXDaemonClientRegistry::entitlementDictionaryIsEntitledToAccessServiceForEntitlementForAccountShouldWarn(
    const hvx::ValueDictionary& entitlements, const std::optional<std::string>& service, std::string_view entitlement,
    const std::optional<std::string>& account, bool shouldWarn) {
  // Evaluates a dictionary passed in by the caller, so no registered client and no lock are
  // needed. The account appears only in the warning and has no influence on the verdict.
  const ClientEntitlements::Verdict verdict = ClientEntitlements::evaluate(entitlements, service, entitlement);
  if (shouldWarn && !verdict.note.empty()) {
    logAccessWarningForAccountWithServiceEntitlementClientEntitlementsLogMessage(account, service, entitlement,
                                                                                 entitlements, verdict.note);
  }
  return verdict.entitled;
}

void HVXDaemonClientRegistry::logAccessWarningForClientAtIndexWithServiceEntitlementLogMessage(
    size_t index, const std::optional<std::string>& service, std::string_view entitlement, std::string_view logMessage) {
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  if (index >= listeners_.size()) return;
  const std::string processName = listeners_[index]->processName();
  // Only the wildcard note is silenced for this process; its other notes are still logged.
  if (logMessage == ClientEntitlements::kWildcardNote && isQuietWildcardProcess(processName)) return;
  constexpr std::string_view format =
      "HVX access warning: %@ for service: %@ entitlement: %@ client: %@:%@:%d entitlements: %@";
  const hvx::Value entitlements(listenerEntitlements_[index]);
  const std::optional<std::string> shownService = serviceForLog(service);
  const std::string shownID = clientTextForLog(listenerIDs_[index]);
  const std::string shownName = clientTextForLog(processName);
  // The same text goes out twice, once without naming a log and once to the client transport log,
  // so it can be found in either place.
  QLWarn(format, logMessage, shownService, entitlement, shownID, shownName, listeners_[index]->pid(), entitlements);
  QLWarn(kClientTransportLog, format, logMessage, shownService, entitlement, shownID, shownName,
         listeners_[index]->pid(), entitlements);
}

void HVXDaemonClientRegistry::logAccessWarningForAccountWithServiceEntitlementClientEntitlementsLogMessage(
    const std::optional<std::string>& account, const std::optional<std::string>& service, std::string_view entitlement,
    const hvx::ValueDictionary& clientEntitlements, std::string_view logMessage) {
  // There is no process name to test here, so the wildcard note is dropped whatever the account.
  if (logMessage == ClientEntitlements::kWildcardNote) return;
  constexpr std::string_view format =
      "HVX access warning: %@ for service: %@ entitlement: %@ account: %@ entitlements: %@";
  const hvx::Value entitlements(clientEntitlements);
  const std::optional<std::string> shownService = serviceForLog(service);
  QLWarn(format, logMessage, shownService, entitlement, account, entitlements);
  QLWarn(kClientTransportLog, format, logMessage, shownService, entitlement, account, entitlements);
}

// ---- lookups ----

std::optional<size_t> HVXDaemonClientRegistry::indexOfListenerLocked(const QLRemoteObject* listener) const {
  // Compares addresses and not contents. The index found is valid only while the caller keeps the
  // lock.
  for (size_t i = 0; i < listeners_.size(); ++i) {
    if (listeners_[i].get() == listener) return i;
  }
  return std::nullopt;
}

std::optional<size_t> HVXDaemonClientRegistry::indexOfLocalObjectLocked(const QLLocalObject* localObject) const {
  for (size_t i = 0; i < listenerLocalObjects_.size(); ++i) {
    if (listenerLocalObjects_[i].get() == localObject) return i;
  }
  return std::nullopt;
}

std::shared_ptr<QLRemoteObject> HVXDaemonClientRegistry::listenerForLocalObject(
    const std::shared_ptr<QLLocalObject>& localObject) {
  if (!localObject) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  std::optional<size_t> index = indexOfLocalObjectLocked(localObject.get());
  // The shared pointer keeps the proxy alive for the caller even if the record is removed once the
  // lock is released.
  return index ? listeners_[*index] : nullptr;
}

std::shared_ptr<QLRemoteObject> HVXDaemonClientRegistry::listenerWithName(const std::optional<std::string>& name) {
  if (!name) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  try {
    faultPointLocked("listenerWithName");
    for (size_t i = 0; i < listenerIDs_.size(); ++i) {
      // If several records carry the same ID, the one with the lowest index is returned.
      if (listenerIDs_[i] == *name) return listeners_[i];
    }
  } catch (const std::exception& error) {
    QLWarn("Exception looking up listeners: %@", error.what());
  }
  return nullptr;
}

std::set<std::string> HVXDaemonClientRegistry::listenerCachedServices() const {
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  // Returned as a copy, so the caller can go through it without the lock.
  return listenerCachedServices_;
}

std::set<int64_t> HVXDaemonClientRegistry::listenerCachedCommands() const {
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  return listenerCachedCommands_;
}

size_t HVXDaemonClientRegistry::listenerCount() const {
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  return listeners_.size();
}

void HVXDaemonClientRegistry::logListenerBlocks() const {
  static const std::string kRule(70, '=');
  static const std::string kShortRule(35, '=');
  // Held for the whole listing, because each block reads one index from several lists and they
  // must not change in between.
  std::lock_guard<std::recursive_mutex> lock(listenerLock_);
  for (size_t i = 0; i < listeners_.size(); ++i) {
    const std::shared_ptr<QLRemoteObject>& listener = listeners_[i];
    QLLog("%@", kRule);
    QLLog("     Listener ID: %@ (%d:%@)", clientTextForLog(listenerIDs_[i]), listener->pid(),
          clientTextForLog(listener->processName()));
    QLLog("   Remote Object: %p", static_cast<const void*>(listener.get()));
    // Printed in the same form as in the "No listener found for local object" warning, so that an
    // address from that warning can be compared with this listing.
    QLLog("    Local Object: %p", static_cast<const void*>(listenerLocalObjects_[i].get()));
    QLLog("    Entitlements: %@", hvx::Value(listenerEntitlements_[i]));
    QLLog("        Commands: %@", commandsForLog(listenerCommands_[i]));
    QLLog("    Capabilities: %@", static_cast<uint64_t>(listenerCapabilities_[i]));
    QLLog("      Bundle IDs: %@", clientTextForLog(listenerBundleIDs_[i]));
    QLLog("%@", std::string());
    QLLog("%@", kShortRule);
  }
}

}  // namespace hvx::core
