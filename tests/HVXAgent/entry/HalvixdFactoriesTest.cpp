// halvixd's own instance factories: a class whose real implementation exists is built only when
// the program installs it, so each must resolve to that implementation, not to an inert stand-in
// or to nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "HVXAgent/accounts/HVXCurrentDevice.h"
#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/accounts/HVXDRegistrationListener.h"
#include "HVXAgent/core/HVXDServiceController.h"
#include "HVXAgent/core/HVXDaemon.h"
#include "HVXAgent/core/HVXDaemonCapabilities.h"
#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/core/HVXDevicePropertiesStateNotifier.h"
#include "HVXAgent/core/HVXRestrictions.h"
#include "HVXAgent/core/ipc/HVXDaemonMIGInterface.h"
#include "HVXAgent/core/query/HVXDaemonMIGQueryInterface.h"
#include "HVXAgent/delivery/controller/HVXDeliveryController.h"
#include "HVXAgent/delivery/send/AccountMessageDecryptor.h"
#include "HVXAgent/delivery/storage/HVXServerStorageStateMachine.h"
#include "HVXAgent/encryption/controller/HVXEncryptionController.h"
#include "HVXAgent/encryption/keys/HVXPublicKeyStorage.h"
#include "HVXAgent/encryption/schemes/HVXEncryptionHelpers.h"
#include "HVXAgent/encryption/peers/HVXPeerIDManager.h"
#include "HVXAgent/links/manager/HVXLinkManager.h"
#include "HVXAgent/links/proximity/HVXRZLinkManager.h"
#include "platform/hashpersistence/HVXMessageHashStore.h"
#include "HVXAgent/entry/HalvixdProgram.h"
#include "HVXAgent/entry/KeyManagerNeighboursAdapter.h"
#include "HVXAgent/entry/LinkDeliveryAdapter.h"
#include "HVXAgent/entry/LinkRelayAllocatorAdapter.h"
#include "HVXAgent/entry/LinkServiceUsageAdapter.h"
#include "HVXAgent/entry/GlobalLinkAllocationsAdapter.h"
#include "HVXAgent/entry/TrexaAllocationTargetAdapter.h"
#include "HVXAgent/entry/SessionDeliveryPeersAdapter.h"
#include "HVXAgent/entry/UTunDeliveryEventsAdapter.h"
#include "HVXAgent/entry/UTunOTRNegotiationAdapter.h"
#include "HVXAgent/entry/RegistrationDeviceSupportAdapter.h"
#include "HVXAgent/entry/RegistrationPasswordManagerAdapter.h"
#include "HVXAgent/lifecycle/sync/HVXAccountSync.h"
#include "HVXAgent/metrics/HVXQMTLogging.h"
#include "HVXAgent/pairing/HVXPairingManager.h"
#include "HVXAgent/pairing/HVXSwapletHelper.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/relay/allocator/HVXTrexaAllocator.h"
#include "HVXAgent/authentication/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/regcontroller/HVXDRegistrationPushManager.h"
#include "HVXAgent/regcontroller/heartbeat/HVXDeviceHeartbeatCenter.h"
#include "HVXAgent/regcontroller/heartbeat/HVXVexloHeartbeatCenter.h"
#include "HVXAgent/regcontroller/pushes/RegistrationPushCommandTable.h"
#include "HVXAgent/regcontroller/HVXVexloRegistrationController.h"
#include "HVXAgent/regcontroller/center/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/registration/HVXVexloRegistrationKeychainManager.h"
#include "HVXAgent/registration/keys/HVXVexloRegistrationKeyManager.h"
#include "HVXAgent/store/database/HVXDatabaseStoreTable.h"
#include "HVXAgent/store/availability/HVXDaemonResourceAvailability.h"
#include "HVXAgent/store/entry/HVXDaemonClientSend.h"
#include "HVXAgent/store/messaging/HVXDaemonMessaging.h"
#include "HVXAgent/store/messaging/PairedMessageDispatch.h"
#include "HVXAgent/tunneldelivery/controller/HVXUTunDeliveryController.h"
#include "HVXAgent/tunneldelivery/otr/HVXOTRController.h"
#include "HVXAgent/tunneldelivery/otr/HVXOTRKeyStorage.h"
#include "platform/delivery/CurlMessageDelivery.h"
#include "platform/entitlements/EntitlementPolicy.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/PeerCredentialSource.h"
#include "platform/keychain/KeychainDiagnostics.h"
#include "platform/keychain/SharedCredentialStore.h"
#include "platform/log/Logger.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/metrics/LoggingRQMExchange.h"
#include "platform/notify/SystemNotify.h"
#include "platform/paths/RootDirectory.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/process/Process.h"
#include "platform/runtime/RuntimeDiagnostics.h"
#include "platform/runtime/TestEngine.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

// Whether the instance Api gives (through its own sharedInstance) is an Impl.
template <class Api, class Impl>
bool resolvesTo() {
  // Asks through the API class's own accessor, the same way callers do, so a missing or wrong
  // factory shows here. The shared pointer stays in a local so that the object lives until the
  // check below is done.
  std::shared_ptr<Api> instance = Api::sharedInstance();
  // When the API class is itself the implementation there is no derived type to look for, so the
  // only thing left to prove is that an instance exists. The HVXDaemonCapabilities and
  // HVXDaemonMIGInterface rows take this branch.
  if constexpr (std::is_same_v<Api, Impl>) {
    return instance != nullptr;
  } else {
    // A dynamic_cast of a null pointer gives null, so having no instance and having an instance of
    // another class both come out as false. A class derived from Impl would still pass.
    return dynamic_cast<Impl*>(instance.get()) != nullptr;
  }
}

// One check of the table: two labels for the failure message and the call that does the work. The
// call is stored, not run, so building the table creates no instance.
struct FactoryRow {
  // The two names are plain text and nothing ties them to the template arguments beside them.
  // Whoever changes one must change the other by hand, or a failure will name the wrong class.
  const char* apiClass;
  const char* implementation;
  // A std::function, so that a row can hold either an instantiation of resolvesTo or a lambda of
  // its own where a plain cast is not enough.
  std::function<bool()> resolves;
};

// GoogleTest builds a new fixture for each test, but the factories, instances, hooks and sinks are
// process-wide. SetUp therefore installs them afresh and TearDown takes them away again, so that
// no test depends on what an earlier one left behind.
class HalvixdFactoriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    // A fatal failure here leaves SetUp at once and the test body is skipped, so no factory is
    // installed without a usable root. TearDown still runs, and so must cope with a set-up that
    // went only this far.
    ASSERT_TRUE(root_.ready());
    // The hook ignores the exit code and returns, so that an exit requested through
    // platform::Process need not end the test program. It is in place before the factories, since
    // the objects they make may be the ones to ask.
    platform::Process::setExitHookForTesting([](int) {});
    // Last, once the root is known to be ready and the exit hook is set. It is repeated for each
    // test because TearDown drops the instances.
    hvx::entry::installFactories();
  }
  // The order matters: first the instances go, then the work they left behind is run, and only
  // then are the hook and the sinks that this work might still use removed.
  void TearDown() override {
    // The delivery class is set on PXMessageDelivery itself and not through Instances, so it is
    // cleared by a call of its own.
    PXMessageDelivery::setHTTPMessageDeliveryClass(nullptr);
    hvx::Instances::resetForTesting();
    // Dropping the instances can leave work ready on the engine. It is run here, while the engine,
    // the root and the log sink all still exist, since the fixture's members are destroyed only
    // after TearDown.
    engine_.runReady();
    // Cleared only after the ready work has run, so that an exit requested by that work still
    // meets the empty hook.
    platform::Process::setExitHookForTesting(nullptr);
    // Only the diagnostics test installs these two sinks, but they are cleared after every test,
    // which also covers a test that ended early on a failed assertion.
    platform::setRuntimeDiagnosticSink({});
    platform::setKeychainDiagnosticSink(nullptr);
    hvx::Logger::shared().resetSettingsForTesting();
  }

  // Declared first, so it is constructed first and destroyed last: the root and the log sink come
  // and go while the engine exists.
  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-factories"};
  // Must stay above scopedLog_, whose initialiser uses it, because members are initialised in the
  // order of declaration. The fixture keeps its own pointer so that a test can read the records
  // back.
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  // Destroyed first of the members, so the scope of the sink ends while the fixture still holds
  // the recorder.
  hvx::ScopedLogSink scopedLog_{log_};
};

// In the order the daemon's start-up first asks for them; the daemon itself last, since its
// creation asks for several of the others.
TEST_F(HalvixdFactoriesTest, EveryClassWithARealImplementationResolvesToIt) {
  using namespace hvx;
  const std::vector<FactoryRow> rows = {
      {"HVXDServiceController", "hvx::core::HVXDServiceController",
       resolvesTo<::HVXDServiceController, core::HVXDServiceController>},
      {"HVXDaemonPriorityQueueController", "hvx::core::HVXDaemonPriorityQueueController",
       resolvesTo<::HVXDaemonPriorityQueueController, core::HVXDaemonPriorityQueueController>},
      {"HVXDevicePropertiesStateNotifier", "hvx::core::HVXDevicePropertiesStateNotifier",
       resolvesTo<::HVXDevicePropertiesStateNotifier, core::HVXDevicePropertiesStateNotifier>},
      {"HVXDaemonCapabilities", "HVXDaemonCapabilities", resolvesTo<HVXDaemonCapabilities, HVXDaemonCapabilities>},
      {"HVXRestrictions", "hvx::core::HVXRestrictions", resolvesTo<::HVXRestrictions, core::HVXRestrictions>},
      {"RegistrationPasswordManager", "hvx::entry::RegistrationPasswordManagerAdapter",
       resolvesTo<registration::RegistrationPasswordManager, entry::RegistrationPasswordManagerAdapter>},
      {"RegistrationDeviceSupport", "hvx::entry::RegistrationDeviceSupportAdapter",
       resolvesTo<registration::RegistrationDeviceSupport, entry::RegistrationDeviceSupportAdapter>},
      {"HVXVexloRegistrationKeychainManager", "hvx::registration::HVXVexloRegistrationKeychainManager",
       resolvesTo<::HVXVexloRegistrationKeychainManager, registration::HVXVexloRegistrationKeychainManager>},
      {"HVXVexloRegistrationKeyManager",
       "hvx::registration::HVXVexloRegistrationKeyManager over hvx::entry::KeyManagerNeighboursAdapter",
       [] {
         auto manager = std::dynamic_pointer_cast<registration::HVXVexloRegistrationKeyManager>(
             ::HVXVexloRegistrationKeyManager::sharedInstance());
         return manager && dynamic_cast<entry::KeyManagerNeighboursAdapter*>(&manager->neighbours()) != nullptr;
       }},
      {"HVXVexloIDRegistrationCenter", "hvx::authentication::HVXVexloIDRegistrationCenter",
       resolvesTo<::HVXVexloIDRegistrationCenter, authentication::HVXVexloIDRegistrationCenter>},
      {"HVXVexloHVXRegistrationCenter", "hvx::regcontroller::HVXVexloHVXRegistrationCenter",
       resolvesTo<::HVXVexloHVXRegistrationCenter, regcontroller::HVXVexloHVXRegistrationCenter>},
      {"HVXVexloRegistrationController", "hvx::regcontroller::HVXVexloRegistrationController",
       resolvesTo<::HVXVexloRegistrationController, regcontroller::HVXVexloRegistrationController>},
      {"HVXDRegistrationPushManager", "hvx::regcontroller::HVXDRegistrationPushManager",
       resolvesTo<::HVXDRegistrationPushManager, regcontroller::HVXDRegistrationPushManager>},
      {"HVXVexloHeartbeatCenter", "hvx::regcontroller::HVXVexloHeartbeatCenter",
       resolvesTo<::HVXVexloHeartbeatCenter, regcontroller::HVXVexloHeartbeatCenter>},
      {"HVXDeviceHeartbeatCenter", "hvx::regcontroller::HVXDeviceHeartbeatCenter",
       resolvesTo<::HVXDeviceHeartbeatCenter, regcontroller::HVXDeviceHeartbeatCenter>},
      {"HVXDAccountController", "hvx::accounts::HVXDAccountController",
       resolvesTo<::HVXDAccountController, accounts::HVXDAccountController>},
      {"HVXDRegistrationListener", "hvx::accounts::HVXDRegistrationListener",
       resolvesTo<::HVXDRegistrationListener, accounts::HVXDRegistrationListener>},
      {"HVXRZLinkManager", "hvx::links::HVXRZLinkManager",
       resolvesTo<::HVXRZLinkManager, links::HVXRZLinkManager>},
      {"HVXLinkManagerFactory", "hvx::links::HVXLinkManagerRealFactory",
       resolvesTo<::HVXLinkManagerFactory, links::HVXLinkManagerRealFactory>},
      {"HVXLinkServiceUsageSource", "hvx::entry::LinkServiceUsageAdapter",
       resolvesTo<::HVXLinkServiceUsageSource, entry::LinkServiceUsageAdapter>},
      {"HVXLinkDeliveryDelegate", "hvx::entry::LinkDeliveryAdapter",
       resolvesTo<::HVXLinkDeliveryDelegate, entry::LinkDeliveryAdapter>},
      {"HVXLinkRelayAllocator", "hvx::entry::LinkRelayAllocatorAdapter",
       resolvesTo<::HVXLinkRelayAllocator, entry::LinkRelayAllocatorAdapter>},
      {"HVXSessionDeliveryPeers", "hvx::entry::SessionDeliveryPeersAdapter",
       resolvesTo<::HVXSessionDeliveryPeers, entry::SessionDeliveryPeersAdapter>},
      {"HVXUTunDeliveryEvents", "hvx::entry::UTunDeliveryEventsAdapter",
       resolvesTo<::HVXUTunDeliveryEvents, entry::UTunDeliveryEventsAdapter>},
      {"HVXUTunOTRNegotiation", "hvx::entry::UTunOTRNegotiationAdapter",
       resolvesTo<::HVXUTunOTRNegotiation, entry::UTunOTRNegotiationAdapter>},
      {"HVXCurrentDevice", "hvx::accounts::HVXCurrentDevice", resolvesTo<::HVXCurrentDevice, accounts::HVXCurrentDevice>},
      {"HVXAccountSync", "hvx::lifecycle::HVXAccountSync", resolvesTo<::HVXAccountSync, lifecycle::HVXAccountSync>},
      {"HVXQMTLogging", "hvx::metrics::HVXQMTLogging", resolvesTo<::HVXQMTLogging, metrics::HVXQMTLogging>},
      {"HVXRQMExchange", "platform::LoggingRQMExchange", resolvesTo<::HVXRQMExchange, platform::LoggingRQMExchange>},
      {"HVXDaemonMIGInterface", "HVXDaemonMIGInterface", resolvesTo<HVXDaemonMIGInterface, HVXDaemonMIGInterface>},
      {"HVXDaemonMIGQueryInterface", "hvx::core::HVXDaemonMIGQueryInterface",
       resolvesTo<::HVXDaemonMIGQueryInterface, core::HVXDaemonMIGQueryInterface>},
      {"HVXPeerIDManager", "hvx::encryption::HVXPeerIDManager",
       resolvesTo<::HVXPeerIDManager, encryption::HVXPeerIDManager>},
      {"HVXTrexaAllocator", "hvx::relay::HVXTrexaAllocator over hvx::entry::TrexaAllocationTargetAdapter",
       [] {
         auto allocator = std::dynamic_pointer_cast<relay::HVXTrexaAllocator>(::HVXTrexaAllocator::sharedInstance());
         return allocator && std::dynamic_pointer_cast<entry::TrexaAllocationTargetAdapter>(allocator->target());
       }},
      {"HVXGlobalLinkAllocations", "hvx::entry::GlobalLinkAllocationsAdapter",
       resolvesTo<::HVXGlobalLinkAllocations, entry::GlobalLinkAllocationsAdapter>},
      {"HVXEncryptionController", "hvx::encryption::HVXEncryptionController",
       resolvesTo<::HVXEncryptionController, encryption::HVXEncryptionController>},
      {"HVXPublicKeyStorage", "hvx::encryption::HVXPublicKeyStorage",
       resolvesTo<::HVXPublicKeyStorage, encryption::HVXPublicKeyStorage>},
      {"HVXEncryptionHelpers", "hvx::encryption::HVXEncryptionHelpers",
       resolvesTo<::HVXEncryptionHelpers, encryption::HVXEncryptionHelpers>},
      {"HVXMessageHashStore", "HVXMessageHashStore",
       [] { return HVXMessageHashStore::sharedInstance() != nullptr; }},
      {"HVXDatabaseStoreTable", "hvx::store::HVXDatabaseStoreTable",
       [] { return Instances::sharedInstance<store::HVXDatabaseStoreTable>() != nullptr; }},
      {"HVXDeliveryController", "hvx::delivery::HVXDeliveryController",
       resolvesTo<::HVXDeliveryController, delivery::HVXDeliveryController>},
      {"HVXServerStorageStateMachine", "hvx::delivery::HVXServerStorageStateMachine",
       resolvesTo<::HVXServerStorageStateMachine, delivery::HVXServerStorageStateMachine>},
      {"DaemonMessagePipeline", "hvx::store::HVXDaemonMessaging",
       resolvesTo<core::DaemonMessagePipeline, store::HVXDaemonMessaging>},
      {"IncomingLocalMessageDispatch", "hvx::store::PairedMessageDispatch",
       resolvesTo<store::IncomingLocalMessageDispatch, store::PairedMessageDispatch>},
      {"DaemonClientAccess", "hvx::core::HVXDaemon", resolvesTo<core::DaemonClientAccess, core::HVXDaemon>},
      {"AccountMessageDecryption", "hvx::delivery::AccountMessageDecryptor",
       resolvesTo<accounts::AccountMessageDecryption, delivery::AccountMessageDecryptor>},
      {"RegistrationPushCommands", "hvx::regcontroller::RegistrationPushCommandTable",
       resolvesTo<regcontroller::RegistrationPushCommands, regcontroller::RegistrationPushCommandTable>},
      {"ClientSendEntry", "hvx::store::HVXDaemonClientSend",
       resolvesTo<store::ClientSendEntry, store::HVXDaemonClientSend>},
      {"ResourceAvailability", "hvx::store::HVXDaemonResourceAvailability",
       resolvesTo<store::ResourceAvailability, store::HVXDaemonResourceAvailability>},
      {"HVXOTRKeyStorage", "hvx::tunneldelivery::HVXOTRKeyStorage",
       resolvesTo<::HVXOTRKeyStorage, tunneldelivery::HVXOTRKeyStorage>},
      {"HVXOTRController", "hvx::tunneldelivery::HVXOTRController",
       resolvesTo<::HVXOTRController, tunneldelivery::HVXOTRController>},
      {"HVXUTunDeliveryController", "hvx::tunneldelivery::HVXUTunDeliveryController",
       resolvesTo<::HVXUTunDeliveryController, tunneldelivery::HVXUTunDeliveryController>},
      {"HVXDaemon", "hvx::core::HVXDaemon", resolvesTo<::HVXDaemon, core::HVXDaemon>},
  };
  for (const FactoryRow& row : rows) {
    EXPECT_TRUE(row.resolves()) << row.apiClass << " should resolve to " << row.implementation;
  }
}

// The platform layer's process-wide objects are made by the factories halvixd installs, on the
// root it runs on; the test program's own copies of those factories are taken away first.
TEST_F(HalvixdFactoriesTest, ThePlatformsProcessWideObjectsComeFromTheProgramsFactories) {
  // SetUp has already installed the factories once. Instances made since then are dropped first,
  // so that none can answer in place of a factory removed below.
  hvx::Instances::resetForTesting();
  hvx::Instances::setFactory<platform::CredentialStore>(nullptr);
  hvx::Instances::setFactory<platform::PreferenceStore>(nullptr);
  hvx::Instances::setFactory<platform::EntitlementPolicy>(nullptr);
  hvx::Instances::setFactory<platform::PeerCredentialSource>(nullptr);
  hvx::Instances::setFactory<platform::SystemNotify>(nullptr);
  hvx::Instances::setFactory<QLSystemMonitor>(nullptr);
  // Shows that the removal worked, using the credential store as the sample. If a store were still
  // given here, the checks after the second installation would prove nothing, so the test stops.
  ASSERT_FALSE(platform::SharedCredentialStore::get());

  // The second installation in this test, after the one in SetUp; installFactories has to work
  // when it is called again in the same process.
  hvx::entry::installFactories();
  EXPECT_TRUE(platform::SharedCredentialStore::get());
  std::shared_ptr<platform::PreferenceStore> preferences = platform::SharedPreferenceStore::get();
  ASSERT_TRUE(preferences);
  // Existence alone would not show which root the store works on, so its directory is compared
  // with that of the current root.
  EXPECT_EQ(preferences->directory(), platform::RootDirectory::prefs());
  EXPECT_TRUE(platform::EntitlementPolicy::shared());
  // Compared with the production source itself, so a substitute source left in place would fail
  // even though it is not null.
  EXPECT_EQ(platform::PeerCredentialSource::current(), platform::PeerCredentialSource::production());
  std::shared_ptr<platform::SystemNotify> notify = platform::SystemNotify::shared();
  ASSERT_TRUE(notify);
  EXPECT_EQ(notify->directory(), platform::RootDirectory::run() / "notify");
  EXPECT_TRUE(QLSystemMonitor::sharedInstance());
}

// The directory requests go out over libcurl, not through the stand-in that fails them.
TEST_F(HalvixdFactoriesTest, TheHTTPDeliveryClassIsTheLibcurlDelivery) {
  std::shared_ptr<PXMessageDelivery> delivery = PXMessageDelivery::newHTTPMessageDelivery();
  // A null delivery fails here as well, since the cast of null is null. Nothing is dereferenced,
  // so no separate assertion is needed first.
  EXPECT_NE(dynamic_cast<hvx::delivery::CurlMessageDelivery*>(delivery.get()), nullptr);
}

// The pairing manager is the real one, no longer left without a factory.
TEST_F(HalvixdFactoriesTest, ThePairingManagerIsTheRealOne) {
  std::shared_ptr<HVXPairingManager> pairing = HVXPairingManager::sharedInstance();
  // Fatal, because the last check calls a method on the instance.
  ASSERT_TRUE(pairing);
  EXPECT_NE(dynamic_cast<hvx::pairing::HVXPairingManager*>(pairing.get()), nullptr);
  // Besides the type, this checks the state the manager starts with: the temporary root is new for
  // each test, so a pairing reported here would have come from somewhere else.
  EXPECT_FALSE(pairing->isCurrentDevicePairedOrPairing()) << "an empty root pairs nothing";
}

// The send path and the resource admission ask the real switch whether one is in progress.
TEST_F(HalvixdFactoriesTest, TheSwitchHelperIsTheRealOneAndIdle) {
  std::shared_ptr<HVXSwapletHelper> swaplet = HVXSwapletHelper::sharedInstance();
  ASSERT_TRUE(swaplet);
  // The pointer is of the global API class; only the cast tells the implementation in hvx::pairing
  // from any other class behind that API.
  EXPECT_NE(dynamic_cast<hvx::pairing::HVXSwapletHelper*>(swaplet.get()), nullptr);
  EXPECT_FALSE(swaplet->isSwapleting());
}

// Follows one message from each of the two diagnostic channels to the recording sink, and checks
// the level, category and text it arrives with.
TEST_F(HalvixdFactoriesTest, RuntimeAndCredentialStoreDiagnosticsReachTheLog) {
  // SetUp does not make this call, so the test makes it before reporting anything. TearDown
  // removes the sinks again.
  hvx::entry::installDiagnosticSinks();
  // Takes a printf-style format: the 7 replaces %d, so the record must read "descriptor 7: cannot
  // stop watching". The keychain report below is passed as finished text.
  platform::runtimeDiagnostic("descriptor %d: cannot stop watching", 7);
  platform::reportKeychainDiagnostic("cannot write an item of service com.vexlo.pellux");
  // Looks for one record that matches in all three parts, with the text equal and not just
  // contained. Other records, their order and repeats do not matter, so unrelated logging cannot
  // break the test.
  auto warning = [&](const std::string& category, const std::string& text) {
    for (const hvx::LogRecord& record : log_->records()) {
      if (record.level == hvx::LogLevel::Warning && record.category == category && record.text == text) return true;
    }
    return false;
  };
  // The category is part of the match, so the test would also fail if the two sinks logged under
  // each other's names.
  EXPECT_TRUE(warning("Runtime", "descriptor 7: cannot stop watching"));
  EXPECT_TRUE(warning("Keychain", "cannot write an item of service com.vexlo.pellux"));
}

}  // namespace
