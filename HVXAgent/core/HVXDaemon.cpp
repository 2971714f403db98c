#include "HVXAgent/core/HVXDaemon.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/ApplicationStateHandler.h"
#include "HVXAgent/core/broadcast/HVXDaemonBroadcastQueues.h"
#include "HVXAgent/core/clients/HVXDaemonClientRegistry.h"
#include "HVXAgent/core/clients/DaemonRequestHandlers.h"
#include "HVXAgent/core/ipc/DaemonRequestTarget.h"
#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/core/IncomingFilesCleanup.h"
#include "HVXAgent/core/api/DaemonMessagePipeline.h"
#include "HVXAgent/core/api/HVXDaemonMIGQueryInterface.h"
#include "HVXAgent/core/ipc/HVXDaemonMIGInterface.h"
#include "HVXAgent/core/query/HVXDaemonQueryAdmission.h"
#include "HVXAgent/delivery/api/HVXCadenzInterface.h"
#include "HVXAgent/encryption/api/HVXIDStatusQueryController.h"
#include "HVXAgent/links/api/HVXLinkPreferencesManager.h"
#include "HVXAgent/metrics/api/HVXQMTLogging.h"
#include "HVXAgent/pairing/api/HVXClientChannelManager.h"
#include "HVXAgent/regcontroller/api/HVXDeviceHeartbeatCenter.h"
#include "HVXAgent/relay/api/HVXTrexaAllocator.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXNotificationNames.h"
#include "platform/foundation/HVXProtocolVersion.h"
#include "platform/ipc/QLLocalObject.h"
#include "platform/ipc/QLRemoteObjectBroadcaster.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedValueDescription.h"
#include "platform/notify/SystemNotify.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/process/Process.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/runtime/Timer.h"
#include "platform/system/PLSApplicationStateMonitor.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::core {

namespace {

// The parentheses matter: they give 70 copies of '='. With braces the initializer-list constructor
// would win and give the two characters 'F' (code 70) and '='.
const std::string kListenerRule(70, '=');
constexpr const char* kListenerHeader = "===== Listener Information ===========================================";
constexpr const char* kDomovaUserAgent = "com.vexlo.domova-cloud-relay";
constexpr const char* kIDQueryCompletionIdentifier = "HVXDaemon";
constexpr const char* kLinkPreferencesPlaceholderService = "dummyService";
constexpr hvx::LogHandle kTransportLog = OSLogHandleForTransportCategory("HVXDaemon");
constexpr hvx::LogHandle kRegistrationLog = OSLogHandleForRegistrationCategory("Registration");

}  // namespace

// The query admission object exists from construction on, while the client registry is made in
// setUp(). Until then admissionDelegate() gives null and queryAdmissionDelegate() does not.
HVXDaemon::HVXDaemon() : queryAdmissionDelegate_(std::make_shared<HVXDaemonQueryAdmission>()) {}

// By the time this runs the last strong reference is gone, so a callback still in flight fails its
// weakSelf.lock() and never touches the half-destroyed object. Each pointer is tested because
// setUp() may not have filled it.
HVXDaemon::~HVXDaemon() {
  if (outgoingCleanupTimer_) outgoingCleanupTimer_->invalidate();
  if (stateMonitor_) stateMonitor_->invalidate();
  if (domovaMessageDelivery_) domovaMessageDelivery_->invalidate();
}

std::shared_ptr<HVXDaemon> HVXDaemon::create() {
  std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance();
  // A missing monitor counts as "not shutting down", so creation goes ahead without one.
  if (monitor && monitor->systemIsShuttingDown()) {
    QLWarn("System is shutting down, not creating daemon");
    return nullptr;
  }
  // The constructor is private, which rules out std::make_shared. The shared_ptr must own the
  // object before setUp() runs, because weak_from_this() gives an empty pointer until then, and
  // every callback registered there would silently do nothing.
  std::shared_ptr<HVXDaemon> daemon(new HVXDaemon());
  daemon->setUp();
  return daemon;
}

std::shared_ptr<HVXDaemonMIGInterfaceDelegate> HVXDaemon::admissionDelegate() const { return clients_; }

std::shared_ptr<HVXDaemonMIGInterfaceDelegate> HVXDaemon::queryAdmissionDelegate() const {
  return queryAdmissionDelegate_;
}

void HVXDaemon::setIsHardReset(bool hardReset) {
  // The daemon's own flag latches: true followed by a call with false still leaves it true.
  isHardReset_ = isHardReset_ || hardReset;
  // Before setUp() has made the registry there is nobody to tell, and just the daemon's flag
  // changes.
  if (clients_) clients_->setIsHardReset(hardReset);
}

std::shared_ptr<HVXPushHandler> HVXDaemon::pushHandler() {
  // Going through one port name means that the hold on the topics set in setUp() and its release
  // in deferredSetUp() reach the same shared handler.
  return HVXPushHandler::sharedInstanceWithPortName(std::string(kHVXDaemonPushPortName));
}

// Runs inside the creation of the daemon singleton: nothing here may ask for the daemon.
void HVXDaemon::setUp() {
  const std::weak_ptr<HVXDaemon> weakSelf = weak_from_this();

  // Topics are released at the end of the deferred step, once the accounts are loaded.
  pushHandler()->setShouldWaitToSetTopics(true);

  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  const std::string information = device ? device->deviceInformationString() : std::string();
  const int user = static_cast<int>(::geteuid());
  // Logged twice on purpose, once per log category, so that either log shows the launch by itself.
  QLLog(kTransportLog, "halvixd launched (%@) user: %d", information, user);
  QLLog(kRegistrationLog, "halvixd launched: %@ user: %d", information, user);
  // __DATE__ and __TIME__ are fixed when this source file is compiled, so an incremental build
  // that leaves this file alone keeps the old stamp.
  if (device && device->isInternalInstall()) QLLog("    (build time %s %s)", __DATE__, __TIME__);

  QLLog("Loading services");
  // Called for its side effect: the accessor creates the instance on first use, and the result is
  // dropped. Removing such a bare call would move the creation to whichever code asks first.
  serviceController();
  QLLog("Done loading services");
  QLLog("Bringing up capabilities");
  daemonCapabilities();
  QLLog("Bringing up restrictions");
  restrictions();

  deviceIsAsleep_ = hvx::kDaemonAwake;
  // The request proxies must let exceptions of the operations they perform pass.
  QLLocalObject::setExceptionHandlingDisabled(true);
  // Taken after the services, capabilities and restrictions have loaded, so it is somewhat later
  // than the process launch.
  birthDate_ = platform::Clock::now();

  stateMonitor_ = PLSApplicationStateMonitor::create();
  // The daemon owns the monitor and the monitor holds this handler. A strong capture here would
  // close a reference cycle, and the destructor would never run.
  stateMonitor_->setHandler(makeApplicationStateHandler([weakSelf](pid_t pid, std::optional<uint64_t> startTime) {
    if (std::shared_ptr<HVXDaemon> self = weakSelf.lock()) self->_pidSuspended(pid, startTime);
  }));
  notifier_ = QLRemoteObjectBroadcaster::defaultBroadcaster();

  // The client registry (its lock and client lists) and the broadcast queues it resets and
  // retries. Neither asks for the daemon: it is handed to them.
  clients_ = HVXDaemonClientRegistry::create();
  // The registry, handlers and queues refer to one another, so they are joined in stages: each
  // object is built from those already made, and whatever the registry or the handlers need from a
  // later one is passed back through a setter. The registry gets the daemon weakly because the
  // daemon owns it.
  clients_->setDaemon(weakSelf);
  clients_->setApplicationStateMonitor(stateMonitor_);
  requestHandlers_ = std::make_shared<DaemonRequestHandlers>(clients_);
  requestTarget_ = std::make_shared<hvx::DaemonRequestTarget>(requestHandlers_);
  clients_->setRequestTarget(requestTarget_);
  broadcastQueues_ = HVXDaemonBroadcastQueues::create(clients_);
  requestHandlers_->setBroadcastQueues(broadcastQueues_);
  clients_->setBroadcastQueueHooks(broadcastQueues_);

  domovaMessageDelivery_ = PXMessageDelivery::newHTTPMessageDelivery();
  domovaMessageDelivery_->setUserAgent(kDomovaUserAgent);
  domovaMessageDelivery_->setProtocolVersion(HVXIDProtocolVersionNumber());

  if (std::shared_ptr<QLSystemMonitor> monitor = systemMonitor()) {
    monitor->setActive(true);
    monitor->setReceivesMemoryWarnings(true);
    monitor->setUsesPowerNotifications(true);
    monitor->setWatchesSystemLockState(true);
    // Registered as a weak reference, so the system monitor does not keep the daemon alive.
    monitor->addListener(std::weak_ptr<QLSystemMonitorListener>(weakSelf.lock()));
    monitor->setWatchesDataProtectionLockState(true);
  }

  uTunController();

  // A delay of 0 still defers: the block waits for the main queue, where create() is running now,
  // so it starts after create() has returned. By then code that asks for the daemon's shared
  // instance no longer re-enters its creation.
  ql_dispatch_after(
      [weakSelf] {
        if (std::shared_ptr<HVXDaemon> self = weakSelf.lock()) self->deferredSetUp();
      },
      0);

  // With a first delay of 60 s and a repeat of 600 s the clean-up is due about 60, 660 and 1260 s
  // after this point, and so on. It runs on the priority-100 queue, not on the main queue, so what
  // it calls must cope with that.
  outgoingCleanupTimer_ = platform::Timer::start(
      hvx::core::HVXDaemonPriorityQueueController::shared()->queueForPriority(100), kOutgoingCleanupFirstSeconds,
      kOutgoingCleanupRepeatSeconds, [weakSelf] {
        if (std::shared_ptr<HVXDaemon> self = weakSelf.lock()) self->_cleanupOutgoingMessageDatabase();
      });
}

// The first turn of the main run loop: everything that needs the daemon, loads accounts or
// opens an endpoint.
void HVXDaemon::deferredSetUp() {
  const std::weak_ptr<HVXDaemon> weakSelf = weak_from_this();

  _cleanupIncomingFilesDirectory();
  _resetPreferences();
  // The delegate is set before the accounts load and before the paired-device parts below are
  // brought up, so the daemon is already in place to receive what they trigger.
  if (std::shared_ptr<HVXUTunDeliveryController> delivery = uTunDeliveryController()) {
    delivery->setDelegate(std::weak_ptr<HVXUTunDeliveryControllerDelegate>(weakSelf.lock()));
  }
  registrationController();
  registrationPushManager();
  centralRegListener();
  // Must come before the endpoints open and before push handling starts: the push topics are
  // worked out from registered accounts, and with none loaded the set would lack them.
  if (std::shared_ptr<HVXDAccountController> accounts = accountController()) accounts->loadStoredAccounts();
  if (std::shared_ptr<HVXDeviceHeartbeatCenter> heartbeat = deviceHeartbeatCenter()) heartbeat->setup();
  pairingManager();
  encryptionController();
  sessionController();
  HVXTrexaAllocator::sharedInstance();
  currentDevice();
  HVXClientChannelManager::sharedInstance();
  if (std::shared_ptr<HVXCadenzInterface> cadenz = HVXCadenzInterface::sharedInstance()) {
    cadenz->setDelegate(std::weak_ptr<HVXCadenzInterfaceDelegate>(weakSelf.lock()));
  }
  if (std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance()) {
    device->registerForTelephonyNotifications();
  }
  HVXQMTLogging::sharedInstance();
  if (std::shared_ptr<HVXIDStatusQueryController> queries = idStatusQueryController()) {
    // The block is registered under a fixed identifier and stays with the query controller, hence
    // the weak capture.
    queries->addCompletionBlockForUniqueIdentifier(
        [weakSelf](const hvx::Value& updates, const std::string& fromURI, const std::string& service, bool success,
                   const std::optional<HVXError>& error) {
          if (std::shared_ptr<HVXDaemon> self = weakSelf.lock()) {
            self->handleIDQueryCompletion(updates, fromURI, service, success, error);
          }
        },
        std::string(kIDQueryCompletionIdentifier));
  }

  QLLog("Opening up the grant MIG port");
  if (std::shared_ptr<HVXDaemonMIGInterface> endpoint = daemonMIGInterface()) {
    // The delegate goes in before the endpoint accepts anything, so the first client to ask
    // already meets an admission check. The query endpoint below keeps the same order but has its
    // own delegate, separate from the registry.
    endpoint->setDelegate(clients_);
    endpoint->acceptIncomingGrantRequests();
  }
  if (std::shared_ptr<HVXDaemonMIGQueryInterface> query = daemonMIGQueryInterface()) {
    query->setDelegate(queryAdmissionDelegate_);
    query->acceptIncomingGrantRequests();
  }
  QLLog("Now accepting query grants, setup complete");

  messageStoreMigrator();
  if (std::shared_ptr<DaemonMessagePipeline> pipeline = DaemonMessagePipeline::sharedInstance()) {
    // Asked for once the accounts are loaded and clients can connect, and before the daemon joins
    // the push handler, so the stored backlog is requested ahead of new pushes.
    pipeline->_processStoredMessagesIncludingClassD(true);
  }
  _startPushHandlingLocked();
  // Ends the hold begun in setUp(). It follows the start of push handling so that the daemon's own
  // topics are put forward before the handler is free to set any.
  pushHandler()->setShouldWaitToSetTopics(false);

  // The 3 s count from the end of this step, not from the process launch, so observers are told
  // after the endpoints have opened.
  ql_dispatch_after(
      [weakSelf] {
        if (std::shared_ptr<HVXDaemon> self = weakSelf.lock()) self->_postAliveNotification();
      },
      kLaunchedNotificationDelaySeconds);
}

void HVXDaemon::_cleanupIncomingFilesDirectory() { cleanupDaemonIncomingFilesDirectory(ToBeDeletedRemoval::afterDelay); }

void HVXDaemon::_resetPreferences() {
  if (std::shared_ptr<HVXLinkPreferencesManager> links = HVXLinkPreferencesManager::sharedInstance()) {
    links->resetPreferencesForAllServices();
  }
  if (std::shared_ptr<HVXUTunDeliveryController> delivery = uTunDeliveryController()) {
    // The call takes a service name, and no particular service is meant here, so a placeholder is
    // passed.
    delivery->defaultPeerSetLinkPreferences(kLinkPreferencesPlaceholderService);
  }
}

void HVXDaemon::_postAliveNotification() {
  platform::SystemNotify::shared()->post(std::string(kHVXDaemonLaunchedDistNotification));
}

void HVXDaemon::handleIDQueryCompletion(const hvx::Value& updates, const std::string& fromURI,
                                        const std::string& service, bool success,
                                        const std::optional<HVXError>& error) {
  // The updates are keyed by the handles they are about.
  QLLog("Got id query completed with updates %@ fromURI %@ service %@ success %@ error %@",
        hvx::truncatedLoggingDescription(hvx::Value(updates), true),
        QLTruncatedLoggingStringForString(fromURI), service, success ? "YES" : "NO",
        error ? error->description() : std::string("(null)"));
  if (EventProxy proxy = broadcasterWithMessageContext(nullptr)) {
    proxy->IDQueryCompletedWithFromURIIdStatusUpdatesServiceSuccessError(fromURI, updates.as<hvx::ValueDictionary>(),
                                                                        service, success, error);
  }
}

void HVXDaemon::enqueueBroadcastForTopicEntitlementCommandCapabilitiesMessageContext(
    BroadcastBlock block, const std::optional<std::string>& topic, const std::optional<std::string>& entitlement,
    std::optional<int64_t> command, uint32_t capabilities, const std::shared_ptr<QLMessageContext>& context) {
  // Without queues the event is dropped and its block is never run; the caller is not told.
  if (!broadcastQueues_) return;
  broadcastQueues_->enqueueBroadcastForTopicEntitlementCommandCapabilitiesMessageContext(
      std::move(block), topic, entitlement, command, capabilities, context);
}

void HVXDaemon::
    _sendErrorMessageFromIDToDestinationsUsingAccountWithUniqueIDUseDictAsTopLevelDataToEncryptWantsResponseTimeoutCommandPriorityCompletionBlock(
        const std::optional<hvx::ValueDictionary>& message, const std::optional<std::string>& fromID,
        const std::vector<std::string>& destinations, const std::string& accountUniqueID, bool useDictAsTopLevel,
        const std::optional<hvx::Data>& dataToEncrypt, bool wantsResponse, double timeout,
        std::optional<int64_t> command, int64_t priority, hvx::accounts::AccountMessageSend::Completion completion) {
  DaemonMessagingRequests::sendErrorMessage(message, fromID, destinations, accountUniqueID, useDictAsTopLevel,
                                            dataToEncrypt, wantsResponse, timeout, command, priority,
                                            std::move(completion));
}

void HVXDaemon::_cleanupOutgoingMessageDatabase() {
  // If there is no pipeline this pass is skipped, and the repeating timer tries again 600 s later.
  if (std::shared_ptr<DaemonMessagePipeline> pipeline = DaemonMessagePipeline::sharedInstance()) {
    pipeline->_cleanupOutgoingMessageDatabase();
  }
}

void HVXDaemon::shutdown() {
  QLLog("Shutting down");
  QLLog("No more listeners terminating");
  // Both endpoints stop granting access first, so no new client is admitted while the preferences
  // are written. The write must precede the exit, which ends the process.
  if (std::shared_ptr<HVXDaemonMIGInterface> endpoint = daemonMIGInterface()) endpoint->denyIncomingGrantRequests();
  if (std::shared_ptr<HVXDaemonMIGQueryInterface> query = daemonMIGQueryInterface()) query->denyIncomingGrantRequests();
  QLSyncronizeAppPreferences();
  platform::Process::exit(0);
}

std::optional<DaemonClientAccess::RequestingClient> HVXDaemon::requestingClientForLocalObject(
    const std::shared_ptr<QLLocalObject>& localObject) {
  if (!clients_) return std::nullopt;
  std::optional<RequestingClient> client;
  // The block fills a local variable by reference and the result is read straight afterwards, so
  // this relies on the registry running the block before it returns. If the listener is not
  // validated the block does not run and the caller gets nullopt.
  clients_->validateListenerForLocalObjectAndPerformBlock(localObject, [&](size_t index) {
    auto [entitlements, listenerID] = clients_->listenerEntitlementsAndIDAtIndex(index);
    client = RequestingClient{std::move(entitlements), std::move(listenerID), std::nullopt, std::nullopt};
  });
  if (client && localObject) {
    // The user and group come from the audit token of the connection itself, not from the
    // registry's record, which supplies the entitlements and the listener ID. Without a client
    // both are left out.
    client->uid = localObject->auditToken().uid;
    client->gid = localObject->auditToken().gid;
  }
  return client;
}

bool HVXDaemon::entitlementsAllowServiceForEntitlementForAccount(const hvx::ValueDictionary& entitlements,
                                                                 const std::optional<std::string>& service,
                                                                 std::string_view entitlement,
                                                                 const std::optional<std::string>& account) const {
  // Works purely on the dictionary passed in, so entitlements obtained earlier from
  // requestingClientForLocalObject() can be checked even after that client has gone. The final
  // false asks for no warning on a refusal.
  return HVXDaemonClientRegistry::entitlementDictionaryIsEntitledToAccessServiceForEntitlementForAccountShouldWarn(
      entitlements, service, entitlement, account, false);
}

void HVXDaemon::logState() {
  QLLog("%@", kListenerRule);
  QLLog("%@", std::string(kListenerHeader));
  // Before the registry exists the header and rules are still written, with nothing between them.
  if (clients_) clients_->logListenerBlocks();
  QLLog("%@", kListenerRule);
}

}  // namespace hvx::core
