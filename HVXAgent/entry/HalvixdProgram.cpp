#include "HVXAgent/entry/HalvixdProgram.h"

#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "HVXAgent/accounts/HVXCurrentDevice.h"
#include "HVXAgent/authentication/HVXVexloEmailInterface.h"
#include "HVXAgent/authentication/HVXVexloIDNotificationCenter.h"
#include "HVXAgent/authentication/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/authentication/HVXVexloSMSRegistrationCenter.h"
#include "HVXAgent/accounts/HVXDAccount.h"
#include "HVXAgent/accounts/HVXDRegistrationListener.h"
#include "HVXAgent/accounts/InstallAccountControllerFactory.h"
#include "HVXAgent/accounts/NewAccounts.h"
#include "HVXAgent/core/HVXDServiceController.h"
#include "HVXAgent/globallink/connectiondata/StunConnectionDataController.h"
#include "HVXAgent/core/HVXDaemon.h"
#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/core/HVXDevicePropertiesStateNotifier.h"
#include "HVXAgent/core/HVXRestrictions.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/core/ipc/HVXDaemonMIGInterface.h"
#include "HVXAgent/core/query/HVXDaemonMIGQueryInterface.h"
#include "HVXAgent/delivery/admission/HVXCadenzInterface.h"
#include "HVXAgent/delivery/budget/HVXTrafficMonitor.h"
#include "HVXAgent/delivery/controller/HVXDeliveryController.h"
#include "HVXAgent/encryption/controller/HVXEncryptionController.h"
#include "HVXAgent/encryption/keys/HVXPublicKeyStorage.h"
#include "HVXAgent/delivery/dualmode/PXMessageDelivery_DualMode.h"
#include "HVXAgent/delivery/send/AccountSendPath.h"
#include "HVXAgent/delivery/storage/HVXServerStorageStateMachine.h"
#include "HVXAgent/encryption/peers/HVXPeerIDManager.h"
#include "HVXAgent/encryption/schemes/HVXEncryptionHelpers.h"
#include "HVXAgent/encryption/status/HVXIDStatusQueryController.h"
#include "HVXAgent/encryption/status/HVXStatusQueryQueue.h"
#include "HVXAgent/entry/HVXDaemonSignals.h"
#include "HVXAgent/entry/AuthenticationNeighboursAdapter.h"
#include "HVXAgent/entry/AuthenticationPasswordManagerAdapter.h"
#include "HVXAgent/entry/HalvixdOptions.h"
#include "HVXAgent/entry/KeyManagerNeighboursAdapter.h"
#include "HVXAgent/entry/LinkDeliveryAdapter.h"
#include "HVXAgent/entry/LinkRelayAllocatorAdapter.h"
#include "HVXAgent/entry/LinkServiceUsageAdapter.h"
#include "HVXAgent/entry/GlobalLinkAllocationsAdapter.h"
#include "HVXAgent/entry/TrexaAllocationTargetAdapter.h"
#include "HVXAgent/entry/SessionDeliveryPeersAdapter.h"
#include "HVXAgent/entry/UTunDeliveryEventsAdapter.h"
#include "HVXAgent/entry/UTunOTRNegotiationAdapter.h"
#include "HVXAgent/entry/PairingManagerNeighboursAdapter.h"
#include "HVXAgent/entry/SwapletHelperNeighboursAdapter.h"
#include "HVXAgent/entry/GlobalLinkSubLinksAdapter.h"
#include "HVXAgent/entry/GlobalLinkPairingKeyAgreement.h"
#include "HVXAgent/entry/UDPGlobalLinkSubLinkAdapter.h"
#include "HVXAgent/pairing/HVXPairingManager.h"
#include "HVXAgent/pairing/HVXSwapletHelper.h"
#include "HVXAgent/registration/keys/KeyManagerNames.h"
#include "HVXAgent/entry/ClientSendEntryInstall.h"
#include "HVXAgent/entry/RequestHandlersInstall.h"
#include "HVXAgent/entry/OutgoingMessageUpdatesInstall.h"
#include "HVXAgent/entry/PushConnectionInstall.h"
#include "HVXAgent/entry/RegistrationDeviceSupportAdapter.h"
#include "HVXAgent/entry/RegistrationPasswordManagerAdapter.h"
#include "HVXAgent/entry/RelayTestControlCommands.h"
#include "HVXAgent/entry/TestHookControlCommands.h"
#include "HVXAgent/metrics/HVXQMTLogging.h"
#include "HVXAgent/metrics/MetricsLibraryLookup.h"
#include "HVXAgent/links/cellular/HVXCellularLinkMonitor.h"
#include "HVXAgent/links/manager/HVXLinkManager.h"
#include "HVXAgent/relay/allocator/InstallRelayAllocator.h"
#include "HVXAgent/relaytest/controller/RelayTestInvitationPushes.h"
#include "HVXAgent/relaytest/registry/HVXInvitationSessionRegistry.h"
#include "HVXAgent/sessions/InstallSessionsFactories.h"
#include "HVXAgent/links/manager/UTLWiFiManager.h"
#include "HVXAgent/links/proximity/HVXRZLinkManager.h"
#include "HVXAgent/lifecycle/InstallLifecycleFactories.h"
#include "HVXAgent/lifecycle/sync/InstallAccountSync.h"
#include "HVXAgent/neighbours/InstallInertNeighbours.h"
#include "HVXAgent/pairing/channels/HVXClientChannelManager.h"
#include "HVXAgent/regcontroller/HVXDRegistrationPushManager.h"
#include "HVXAgent/regcontroller/HVXVexloRegistrationController.h"
#include "HVXAgent/regcontroller/center/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/regcontroller/heartbeat/HVXDeviceHeartbeatCenter.h"
#include "HVXAgent/regcontroller/heartbeat/HVXVexloHeartbeatCenter.h"
#include "HVXAgent/regcontroller/pushes/RegistrationPushCommandTable.h"
#include "HVXAgent/registration/HVXVexloRegistrationKeychainManager.h"
#include "HVXAgent/registration/RegistrationNotifyPoster.h"
#include "HVXAgent/registration/keys/HVXVexloRegistrationCopyKeyPair.h"
#include "HVXAgent/registration/keys/HVXVexloRegistrationKeyManager.h"
#include "HVXAgent/store/InstallStoreFactories.h"
#include "HVXAgent/tunnel/InstallTunnelFactories.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "HVXAgent/tunneldelivery/connection/InstallUTunConnectionFactory.h"
#include "HVXAgent/tunneldelivery/otr/InstallOTRFactories.h"
#include "HVXAgent/tunneldelivery/controller/HVXUTunDeliveryController.h"
#include "HVXAgent/store/cleanup/OutgoingMessageCleanup.h"
#include "HVXAgent/store/incoming/InstallIncomingFactories.h"
#include "HVXAgent/store/database/HVXDatabase.h"
#include "HVXAgent/store/database/HVXDatabaseStoreTable.h"
#include "HVXAgent/store/messaging/HVXDaemonMessaging.h"
#include "platform/conf/AccountServiceComponents.h"
#include "platform/conf/AccountServiceControlCommands.h"
#include "platform/conf/ControlSocketSettings.h"
#include "platform/conf/IpcTransportSettings.h"
#include "platform/control/ControlCommandRegistry.h"
#include "platform/control/ControlServer.h"
#include "platform/crypto/CryptoWarmUp.h"
#include "platform/crypto/EphemeralKeyPool.h"
#include "platform/defaults/PlatformFactories.h"
#include "platform/delivery/CurlMessageDelivery.h"
#include "platform/device/DeviceControlCommands.h"
#include "platform/device/QLCallMonitor.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXRemoteCredentialAgentClient.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/UnfinishedFrameBudget.h"
#include "platform/ipc/UnfinishedFrameTimeLimits.h"
#include "platform/keychain/CredentialStoreDamage.h"
#include "platform/keychain/KeychainDiagnostics.h"
#include "platform/keychain/SharedCredentialStore.h"
#include "platform/log/Backtrace.h"
#include "platform/log/QLLog.h"
#include "platform/log/QLLogStateDump.h"
#include "platform/log/QLLogSimulateCrashForException.h"
#include "platform/managedprefs/ManagedPreferencesControlCommands.h"
#include "platform/metrics/LoggingMetricsLibrary.h"
#include "platform/metrics/LoggingRQMExchange.h"
#include "platform/metrics/WeakLinkedMetricsLibrary.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/notifications/PreferredAccountControlCommands.h"
#include "platform/notify/SystemNotify.h"
#include "platform/passwords/PXPasswordManager.h"
#include "platform/passwords/PasswordPromptControlCommands.h"
#include "platform/passwords/PasswordPrompts.h"
#include "platform/mailora/MQSearch.h"
#include "platform/nat64/NAT64PrefixDiscovery.h"
#include "platform/paths/RootDirectory.h"
#include "platform/prefs/LoggingPreferences.h"
#include "platform/push/PushControlCommands.h"
#include "platform/process/Process.h"
#include "platform/runtime/Engine.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/RuntimeDiagnostics.h"
#include "platform/runtime/SignalSources.h"
#include "platform/serverbag/ServerBagControlCommands.h"
#include "platform/system/SystemMonitorControlCommands.h"
#include "platform/radio/client/SimulatorRadio.h"
#include "platform/telephony/TelephonySimulator.h"
#include "platform/transferservices/QLTransferServicesController.h"
#include "platform/urlopening/QLURLOpeningService.h"
#include "platform/conference/LoopbackConfluo.h"
#include "platform/weaklink/WeakLinkRegistry.h"

namespace hvx::entry {

namespace {

constexpr int kLayoutStatus = 1;

// The optional components this host has beside the built-in ones: the metrics library, which
// logs each record, the account service stand-in and the URL-opening service, which logs each
// link, the mail-services component over the mail store under the root, and the loopback
// conferencing engine "LudrixServices" of legacy sessions.
void registerOptionalComponents() {
  platform::registerAccountServiceComponents(*hvx::WeakLinkRegistry::shared());
  platform::registerLoggingURLOpeningService();
  platform::registerMailStoreSearchService(platform::RootDirectory::current() / "Library" / "Mail");
  platform::conference::registerLudrixServices();
  using platform::WeakLinkedMetricsLibrary;
  hvx::WeakLinkRegistry::shared()->registerClass(
      std::string(WeakLinkedMetricsLibrary::kMetricsLibraryName),
      std::string(WeakLinkedMetricsLibrary::kMetricsConnectionClassName),
      std::make_shared<WeakLinkedMetricsLibrary>(std::make_shared<platform::LoggingMetricsLibrary>()));
}

// What the registration records and the service registry reach of the platform.
void installPlatformHooks() {
  // Sealing's one-message keys are made ahead of time on a background queue, off the send path.
  hvx::crypto::EphemeralKeyPool::shared().setRefillRunner([](std::function<void()> work) {
    platform::Queue::global(platform::QualityOfService::Utility).async(std::move(work));
  });
  hvx::registration::setNotifyPoster([](std::string_view name) { platform::SystemNotify::shared()->post(std::string(name)); });
  hvx::core::HVXDServiceController::setNotificationPoster([](std::string_view name,
                                                             const hvx::core::HVXDServiceController& object,
                                                             const std::optional<hvx::ValueDictionary>& userInfo) {
    // The object as the catalogue's api type, the one its observers know.
    std::shared_ptr<const ::HVXDServiceController> catalogue = object.weak_from_this().lock();
    platform::NotificationCenter::defaultCenter().postNotificationName(
        std::string(name), platform::NotificationObject::of(std::move(catalogue)),
        userInfo.value_or(hvx::ValueDictionary()));
  });
}

constexpr hvx::LogHandle kRuntimeLog = OSLogHandleForHVXCategory("Runtime");
constexpr hvx::LogHandle kKeychainLog = OSLogHandleForHVXCategory("Keychain");

// A device's first start stores its identifier, keys and identities one by one before it
// accepts clients. Each write commits in the credential store's log (a killed daemon keeps it),
// and they are synced and copied into the main file together, once the client endpoint listens
// and before the set-up reports itself complete (when it makes the query endpoint; at the latest
// right after the set-up's turn of the main queue): from then on every write is synced and
// checkpointed again.
void deferCredentialStoreCheckpoints() {
  if (std::shared_ptr<platform::CredentialStore> store = platform::SharedCredentialStore::get()) {
    store->deferCheckpoints(true);
  }
}
void endCredentialStoreCheckpointDeferral() {
  if (std::shared_ptr<platform::CredentialStore> store = platform::SharedCredentialStore::get()) {
    store->deferCheckpoints(false);
  }
}

}  // namespace

void installDiagnosticSinks() {
  platform::setRuntimeDiagnosticSink([](const std::string& line) { QLWarn(kRuntimeLog, "%@", line); });
  platform::setKeychainDiagnosticSink([](const std::string& line) { QLWarn(kKeychainLog, "%@", line); });
}

// Every factory of the program, in one place: the platform layer's (platform/defaults), then
// installInertNeighbours gives every neighbour an inert stand-in; the real factories below
// replace them.
void installFactories() {
  platform::installPlatformFactories();
  hvx::installInertNeighbours();
  hvx::tunnel::installTunnelFactories();
  // What the tunnel tells the delivery peers and the OTR controller above it.
  hvx::Instances::setFactory<::HVXUTunDeliveryEvents>(
      []() -> std::shared_ptr<::HVXUTunDeliveryEvents> { return std::make_shared<UTunDeliveryEventsAdapter>(); });
  hvx::Instances::setFactory<::HVXUTunOTRNegotiation>(
      []() -> std::shared_ptr<::HVXUTunOTRNegotiation> { return std::make_shared<UTunOTRNegotiationAdapter>(); });
  hvx::tunneldelivery::installOTRFactories();
  hvx::tunneldelivery::installDeliveryControllerFactory();
  hvx::tunneldelivery::installUTunConnectionFactory();
  PXMessageDelivery::setHTTPMessageDeliveryClass([] { return hvx::delivery::CurlMessageDelivery::create(); });
  installPushMessageDelivery(std::string(hvx::core::kHVXDaemonPushPortName));
  // The peer lookup's ID queries: over HTTP, or as web-tunnel requests through the push channel.
  ::PXMessageDelivery_DualMode::setFactory([](int64_t type) -> std::shared_ptr<::PXMessageDelivery_DualMode> {
    return hvx::delivery::PXMessageDelivery_DualMode::initWithPreferedType(type);
  });
  hvx::Instances::setFactory<HVXDServiceController>([] { return hvx::core::HVXDServiceController::create(); });
  hvx::Instances::setFactory<HVXDaemonPriorityQueueController>(
      [] { return hvx::core::HVXDaemonPriorityQueueController::create(); });
  hvx::Instances::setFactory<HVXDevicePropertiesStateNotifier>(hvx::core::HVXDevicePropertiesStateNotifier::create);
  hvx::Instances::setFactory<::HVXQMTLogging>([]() -> std::shared_ptr<::HVXQMTLogging> {
    return hvx::metrics::HVXQMTLogging::create(hvx::metrics::weakLinkedMetricsLibrary(), [] {
      std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
      return device && device->isInternalInstall();
    });
  });
  hvx::Instances::setFactory<::HVXRQMExchange>([] { return std::make_shared<platform::LoggingRQMExchange>(); });
  hvx::Instances::setFactory<hvx::registration::RegistrationPasswordManager>(
      [] { return std::make_shared<RegistrationPasswordManagerAdapter>(); });
  hvx::Instances::setFactory<hvx::registration::RegistrationDeviceSupport>(
      [] { return std::make_shared<RegistrationDeviceSupportAdapter>(); });
  hvx::Instances::setFactory<HVXVexloRegistrationKeychainManager>(
      [] { return hvx::registration::HVXVexloRegistrationKeychainManager::create(); });
  hvx::Instances::setFactory<HVXVexloRegistrationKeyManager>([] {
    return hvx::registration::HVXVexloRegistrationKeyManager::create(std::make_shared<KeyManagerNeighboursAdapter>());
  });
  hvx::Instances::setFactory<::HVXVexloEmailInterface>(
      []() -> std::shared_ptr<::HVXVexloEmailInterface> { return hvx::authentication::HVXVexloEmailInterface::create(); });
  hvx::Instances::setFactory<::HVXVexloIDNotificationCenter>([]() -> std::shared_ptr<::HVXVexloIDNotificationCenter> {
    return hvx::authentication::HVXVexloIDNotificationCenter::create();
  });
  hvx::Instances::setFactory<::HVXVexloIDRegistrationCenter>([]() -> std::shared_ptr<::HVXVexloIDRegistrationCenter> {
    return hvx::authentication::HVXVexloIDRegistrationCenter::create(
        {.passwords = std::make_shared<AuthenticationPasswordManagerAdapter>(),
         .neighbours = std::make_shared<AuthenticationNeighboursAdapter>(),
         .messageDelivery = nullptr,
         .emailWatcher = nullptr});
  });
  hvx::Instances::setFactory<platform::TelephonyService>(
      []() -> std::shared_ptr<platform::TelephonyService> { return platform::TelephonySimulator::fromConfiguration(); });
  // This device's radio: hvx-radiod's client as conf/radio.plist names it, else none.
  hvx::Instances::setFactory<platform::RadioServices>(platform::radioServicesFromConfiguration);
  // The proximity link manager over that radio.
  hvx::Instances::setFactory<::HVXRZLinkManager>([]() -> std::shared_ptr<::HVXRZLinkManager> {
    return hvx::links::HVXRZLinkManager::create(platform::RadioServices::sharedInstance());
  });
  // The link manager, which the tunnel controller creates, and the Wi-Fi manager it holds Wi-Fi
  // up through.
  hvx::links::installLinkManagerFactory();
  // The link report's per-service usage, which the tunnel counts.
  hvx::Instances::setFactory<::HVXLinkServiceUsageSource>(
      []() -> std::shared_ptr<::HVXLinkServiceUsageSource> { return std::make_shared<LinkServiceUsageAdapter>(); });
  // What the link managers tell and ask the tunnel's message delivery.
  hvx::Instances::setFactory<::HVXLinkDeliveryDelegate>(
      []() -> std::shared_ptr<::HVXLinkDeliveryDelegate> { return std::make_shared<LinkDeliveryAdapter>(); });
  // The relay allocations the link manager asks for its default paired device's global link.
  hvx::Instances::setFactory<::HVXLinkRelayAllocator>(
      []() -> std::shared_ptr<::HVXLinkRelayAllocator> { return std::make_shared<LinkRelayAllocatorAdapter>(); });
  // The relay allocator, in place of the inert one; its allocations go to the sessions and, for
  // the default paired device, to the tunnel.
  hvx::relay::installRelayAllocatorFactory(std::make_shared<TrexaAllocationTargetAdapter>());
  // A global link's further relay allocations, which the relay allocator makes.
  hvx::Instances::setFactory<::HVXGlobalLinkAllocations>(
      []() -> std::shared_ptr<::HVXGlobalLinkAllocations> { return std::make_shared<GlobalLinkAllocationsAdapter>(); });
  // The real-time session controller, in place of the inert one.
  // The session's datagrams go straight to the link manager the tunnel controller made.
  hvx::sessions::installSessionControllerFactory([]() -> std::shared_ptr<::HVXLinkManager> {
    std::shared_ptr<::HVXUTunController> tunnel = ::HVXUTunController::sharedInstance();
    return tunnel ? tunnel->linkManager() : nullptr;
  });
  // What a session's end tells the delivery peers above the sessions.
  hvx::Instances::setFactory<::HVXSessionDeliveryPeers>(
      []() -> std::shared_ptr<::HVXSessionDeliveryPeers> { return std::make_shared<SessionDeliveryPeersAdapter>(); });
  // The relay-test invitation sessions and their pushes, made beside the session controller;
  // the sessions sign with the device's registration key.
  hvx::relaytest::installRelayTestInvitationsFactories([](hvx::crypto::KeyRef* privateKey, bool* needsMigration) {
    return HVXVexloRegistrationCopyKeyPair(nullptr, privateKey, nullptr, nullptr, needsMigration);
  });
  hvx::links::registerRecordingWiFiManager();
  // The cellular link monitor over the telephony service above.
  hvx::links::installCellularLinkMonitorFactory();
  hvx::Instances::setFactory<::HVXVexloSMSRegistrationCenter>([]() -> std::shared_ptr<::HVXVexloSMSRegistrationCenter> {
    return hvx::authentication::HVXVexloSMSRegistrationCenter::create();
  });
  hvx::Instances::setFactory<::HVXVexloHVXRegistrationCenter>([]() -> std::shared_ptr<::HVXVexloHVXRegistrationCenter> {
    return hvx::regcontroller::HVXVexloHVXRegistrationCenter::create();
  });
  hvx::Instances::setFactory<::HVXVexloRegistrationController>([]() -> std::shared_ptr<::HVXVexloRegistrationController> {
    return hvx::regcontroller::HVXVexloRegistrationController::create();
  });
  hvx::Instances::setFactory<::HVXDRegistrationPushManager>([]() -> std::shared_ptr<::HVXDRegistrationPushManager> {
    return hvx::regcontroller::HVXDRegistrationPushManager::create();
  });
  hvx::regcontroller::installRegistrationPushCommands();
  hvx::Instances::setFactory<::HVXVexloHeartbeatCenter>([]() -> std::shared_ptr<::HVXVexloHeartbeatCenter> {
    return hvx::regcontroller::HVXVexloHeartbeatCenter::create();
  });
  hvx::Instances::setFactory<::HVXDeviceHeartbeatCenter>([]() -> std::shared_ptr<::HVXDeviceHeartbeatCenter> {
    return hvx::regcontroller::HVXDeviceHeartbeatCenter::create();
  });
  hvx::Instances::setFactory<::HVXStunConnectionDataController>(
      []() -> std::shared_ptr<::HVXStunConnectionDataController> {
        return hvx::globallink::HVXStunConnectionDataController::create();
      });
  // Session global links and the paired device's peer-to-peer UDP links, in place of the inert
  // factory. The default paired device's control-message key, and the message-integrity key of a
  // UDP link of it, come from the agreement of the two devices' class D identities once both are
  // there (the identifier's bytes, warned, until then); a session's links are keyed by the
  // session's identifier.
  // NAT64 prefixes for relay sessions over IPv6: the resolver, or the scripted prefix a test or
  // demo root names in conf/network.plist.
  platform::installNAT64PrefixDiscovery(platform::nat64PrefixDiscoveryModeOfRoot());
  hvx::globallink::installGlobalLinkFactory(
      hvx::entry::makeGlobalLinkSubLinks,
      [sources = hvx::entry::daemonGlobalLinkPairingKeySources()] {
        return hvx::entry::globalLinkPairingKeyMaterial(sources);
      },
      [sources = hvx::entry::daemonGlobalLinkPairingKeySources()](const std::optional<std::string>& deviceUniqueID,
                                                                  const std::string& cbuuid)
          -> std::shared_ptr<::HVXUDPGlobalLink> {
        const std::optional<hvx::Data> material = udpGlobalLinkKeyMaterialFor(
            cbuuid, [&sources] { return hvx::entry::globalLinkPairingKeyMaterial(sources); });
        return makeUDPGlobalLinkOverUDPLink(deviceUniqueID, cbuuid, material ? *material : hvx::Data());
      });
  hvx::accounts::installAccountControllerFactory(hvx::accounts::HVXDAccount::initWithDictionaryServiceUniqueID);
  // The accounts' registration side, in place of the inert one.
  hvx::lifecycle::installLifecycleFactories();
  // The account sync with the paired device, in place of the inert one.
  // Account-sync messages travel through the credentials agent.
  hvx::lifecycle::installAccountSyncFactory(hvx::accounts::newPrimaryAccount, HVXRemoteCredentialAgentClient::create());
  hvx::Instances::setFactory<::HVXClientChannelManager>(
      []() -> std::shared_ptr<::HVXClientChannelManager> { return hvx::pairing::HVXClientChannelManager::createForDaemon(); });
  hvx::Instances::setFactory<::HVXCurrentDevice>(
      []() -> std::shared_ptr<::HVXCurrentDevice> { return hvx::accounts::HVXCurrentDevice::create(); });
  hvx::Instances::setFactory<::HVXDRegistrationListener>(
      []() -> std::shared_ptr<::HVXDRegistrationListener> { return hvx::accounts::HVXDRegistrationListener::create(); });
  // Created by the daemon's synchronous set-up: it finds the account registry only once that
  // has been made, and never asks for the daemon.
  hvx::Instances::setFactory<::HVXRestrictions>([]() -> std::shared_ptr<::HVXRestrictions> {
    return hvx::core::HVXRestrictions::create(hvx::core::HVXRestrictions::defaultInputs());
  });
  hvx::Instances::setFactory<HVXDaemonMIGInterface>([] { return std::make_shared<HVXDaemonMIGInterface>(); });
  hvx::Instances::setFactory<::HVXDaemonMIGQueryInterface>(
      []() -> std::shared_ptr<::HVXDaemonMIGQueryInterface> {
        // Made by the daemon's deferred set-up once the client endpoint listens, before the set-up
        // reports itself complete.
        endCredentialStoreCheckpointDeferral();
        return std::make_shared<hvx::core::HVXDaemonMIGQueryInterface>();
      });
  // The message databases' record stores, gated by the system monitor's lock states.
  hvx::Instances::setFactory<hvx::store::HVXDatabaseStoreTable>(
      [] { return std::make_shared<hvx::store::HVXDatabaseStoreTable>(); });
  // An orderly exit leaves no message database's log or index behind.
  platform::Process::registerExitClose("message databases", [] { HVXDatabaseCloseOpenDatabases(); });
  // The message stores over them, the store map and the migrator.
  hvx::store::installStoreFactories();
  // What the stored deliveries tell the clients of a service about its stored messages.
  installOutgoingMessageUpdates();
  // The daemon's messaging side (the non-urgent send window), in place of the inert pipeline.
  hvx::store::installDaemonMessagingFactory();
  // The outgoing-store clean-up that the message pipeline's clean-up timer runs.
  hvx::store::installOutgoingDatabaseCleanupFactory();
  // The client send entry and the resource availability of the stored deliveries.
  installClientSendEntry();
  installRequestHandlers();
  // The incoming side's duplicate memory and the decryption the receive path calls.
  hvx::store::installIncomingMessageFactories();
  hvx::Instances::setFactory<::HVXPeerIDManager>(
      []() -> std::shared_ptr<::HVXPeerIDManager> { return hvx::encryption::HVXPeerIDManager::create(); });
  hvx::Instances::setFactory<::HVXEncryptionController>(
      []() -> std::shared_ptr<::HVXEncryptionController> { return hvx::encryption::HVXEncryptionController::create(); });
  hvx::Instances::setFactory<::HVXPublicKeyStorage>(
      []() -> std::shared_ptr<::HVXPublicKeyStorage> { return hvx::encryption::HVXPublicKeyStorage::create(); });
  // The paired companion devices, over the credential store's paired-device item.
  hvx::Instances::setFactory<::HVXPairingManager>([]() -> std::shared_ptr<::HVXPairingManager> {
    hvx::pairing::HVXPairingManager::Options options;
    options.neighbours = std::make_shared<PairingManagerNeighboursAdapter>();
    options.savedGeneratedClassKeysNotification = HVXVexloRegistrationKeyManagerSavedGeneratedClassKeys;
    return hvx::pairing::HVXPairingManager::create(std::move(options));
  });
  // The switch of the active paired device.
  hvx::Instances::setFactory<::HVXSwapletHelper>([]() -> std::shared_ptr<::HVXSwapletHelper> {
    hvx::pairing::HVXSwapletHelper::Options options;
    options.neighbours = std::make_shared<SwapletHelperNeighboursAdapter>();
    return hvx::pairing::HVXSwapletHelper::create(std::move(options));
  });
  hvx::Instances::setFactory<::HVXEncryptionHelpers>(
      []() -> std::shared_ptr<::HVXEncryptionHelpers> { return hvx::encryption::HVXEncryptionHelpers::create(); });
  // ID statuses: the persisted cache with its lookups, and the hold of fresh queries during calls.
  hvx::Instances::setFactory<::HVXIDStatusQueryController>([]() -> std::shared_ptr<::HVXIDStatusQueryController> {
    return hvx::encryption::HVXIDStatusQueryController::create();
  });
  hvx::Instances::setFactory<::HVXStatusQueryQueue>(
      []() -> std::shared_ptr<::HVXStatusQueryQueue> { return hvx::encryption::HVXStatusQueryQueue::create(); });
  // The daily traffic budgets from the messaging bag, and send admission through the usage-budget
  // service, which this host does not register: every admission question is allowed.
  hvx::Instances::setFactory<::HVXTrafficMonitor>(
      []() -> std::shared_ptr<::HVXTrafficMonitor> { return hvx::delivery::HVXTrafficMonitor::create(); });
  hvx::Instances::setFactory<::HVXCadenzInterface>(
      []() -> std::shared_ptr<::HVXCadenzInterface> { return hvx::delivery::HVXCadenzInterface::create(); });
  // The sender of messages to other devices, over the shared push delivery; its attachments go
  // through the transfer service to the bag's "attachment-upload-url".
  hvx::Instances::setFactory<::HVXDeliveryController>([]() -> std::shared_ptr<::HVXDeliveryController> {
    hvx::delivery::HVXDeliveryController::Options options;
    options.transfers = [] { return QLTransferServicesController::sharedInstance(); };
    return hvx::delivery::HVXDeliveryController::create(std::move(options));
  });
  // The drain of the push server's offline storage per topic, through the delivery controller.
  hvx::Instances::setFactory<::HVXServerStorageStateMachine>([]() -> std::shared_ptr<::HVXServerStorageStateMachine> {
    return hvx::delivery::HVXServerStorageStateMachine::create();
  });
  // The accounts' send path, in place of the inert send side.
  hvx::delivery::installAccountSendPath();
  hvx::Instances::setFactory<::HVXDaemon>([]() -> std::shared_ptr<::HVXDaemon> { return hvx::core::HVXDaemon::create(); });
}

namespace {

// The control socket lives as long as the process; its file goes at an orderly exit.
void startControlServer() {
  std::shared_ptr<platform::ControlCommandRegistry> registry = platform::ControlCommandRegistry::shared();
  platform::addSystemMonitorControlCommands(*registry);
  platform::addDeviceControlCommands(*registry);
  platform::addCallMonitorControlCommands(*registry);
  platform::addManagedPreferencesControlCommands(*registry);
  platform::addServerBagControlCommands(*registry);
  platform::addAccountServiceControlCommands(*registry);
  platform::addPushControlCommands(*registry, std::string(hvx::core::kHVXDaemonPushPortName));
  platform::addPasswordPromptControlCommands(*registry);
  platform::addPreferredAccountControlCommands(*registry);
  addTestHookControlCommands(*registry);
  addRelayTestControlCommands(*registry);
  std::string reason;
  const platform::ControlServer::Options options =
      platform::ControlSocketSettings::read(platform::ControlSocketSettings::defaultPath(), &reason);
  if (!reason.empty()) QLWarn("Control socket settings: %@", reason);
  std::string error;
  static std::unique_ptr<platform::ControlServer> server =
      platform::ControlServer::start(platform::RootDirectory::run(), registry, options, &error);
  if (!server) {
    QLWarn("Could not open the control socket: %@", error);
    return;
  }
  platform::Process::registerExitClose("control socket", [] { server.reset(); });
}

// The time limits of unfinished IPC frames, before any connection is accepted.
void applyIpcTransportSettings() {
  std::string reason;
  platform::UnfinishedFrameTimeLimits::setCurrent(
      platform::IpcTransportSettings::read(platform::IpcTransportSettings::defaultPath(), &reason));
  if (!reason.empty()) QLWarn("IPC transport settings: %@", reason);
}

// The state dump's lines of the IPC transport: what unfinished frames hold.
void registerTransportStateDump() {
  QLLogRegisterStateToSyslensBlock("IPC transport",
                                   [] { QLLog("%@", platform::UnfinishedFrameBudget::shared().description()); });
}

// The state dump's lines of the credential store: whatever was found wrong with it since start.
void registerCredentialStoreStateDump() {
  QLLogRegisterStateToSyslensBlock("Credential store", [] {
    const std::vector<std::string> findings = platform::credentialStoreDamage();
    if (findings.empty()) QLLog("Credential store: no damage found");
    for (const std::string& finding : findings) QLWarn(kKeychainLog, "Credential store damaged: %@", finding);
  });
}

int finish(int status) {
  platform::Process::exit(status);
  return status;
}

}  // namespace

int runHalvixd(int argc, char** argv) {
  installDiagnosticSinks();
  platform::SignalSources::prepareProcess();

  const HalvixdCommandLine line = readHalvixdCommandLine(argc, argv);
  if (line.exitStatus) return finish(*line.exitStatus);
  // OpenSSL's tables are built beside the start, well before its first stored item or identity
  // is opened; the exit waits for them.
  hvx::crypto::warmUpCryptoInBackground();
  platform::Process::registerPreExitFlush("crypto warm-up", hvx::crypto::waitForCryptoWarmUp);
  platform::RootDirectory::setCurrent(line.root);
  hvx::Logger::shared().setDefaultCategory("HVXDaemon");
  std::string layoutError;
  if (!platform::RootDirectory::ensureLayout(&layoutError)) {
    QLWarn("Cannot lay out the root %@: %@", line.root.string(), layoutError);
    return finish(kLayoutStatus);
  }
  // Every factory first, so that the first use of any process-wide object (the logging settings
  // read the preferences) makes it the program's way, on this root.
  installFactories();
  QLSyncLoggingSettings();
  applyIpcTransportSettings();

  HVXDaemonSetUpSignalSources();
  registerOptionalComponents();
  installPlatformHooks();
  installPushConnection(std::string(hvx::core::kHVXDaemonPushPortName));
  startControlServer();
  registerTransportStateDump();
  registerCredentialStoreStateDump();
  // A prompt still waiting when the daemon ends is answered "cancelled", so its completion runs.
  platform::Process::registerPreExitFlush("password prompts", [] {
    if (std::shared_ptr<PXPasswordManager> passwords = PXPasswordManager::sharedInstance()) {
      passwords->prompts()->cancelAllAndWait();
    }
  });

  deferCredentialStoreCheckpoints();
  // The paired-device delivery controller is made here, on main, before any priority queue
  // could be the first to ask for it.
  ::HVXUTunDeliveryController::sharedInstance();
  if (!::HVXDaemon::sharedInstance()) return finish(0);
  platform::Queue::main().async(endCredentialStoreCheckpointDeferral);  // behind the deferred set-up
  // Behind the deferred set-up, which made the session controller: with relay testing on it
  // takes the invitation pushes from here.
  platform::Queue::main().async([] { hvx::relaytest::RelayTestInvitationPushes::sharedInstance(); });

  try {
    platform::runMainLoop();
  } catch (const std::exception& exception) {
    QLWarn("HVXAgent exception caught on main thread: %@", std::string(exception.what()));
    QLLogBacktrace();
    QLLogSimulateCrashForException(exception.what());
  } catch (...) {
    QLWarn("HVXAgent exception caught on main thread: %@", std::string("unknown exception"));
    QLLogBacktrace();
    QLLogSimulateCrashForException("unknown exception");
  }
  return finish(0);
}

}  // namespace hvx::entry
