/*
 * Pins down how the daemon comes up and goes down, in two stages. create() runs the synchronous
 * set-up, and the deferred step waits for the first turn of the test engine, so a test can look at
 * the state between them; tests that call start() work on a daemon past both. Order is checked by
 * comparing exact slices of the shared call log and the push handler's recorded calls. Timers are
 * driven by advancing the engine's clock, so no test really waits.
 */
#include <filesystem>
#include <string>
#include <vector>

#include "HVXAgent/core/HVXDaemon.h"
#include "HVXAgent/core/clients/HVXDaemonClientRegistry.h"
#include "platform/foundation/HVXNotificationNames.h"
#include "platform/notify/NotifyFileName.h"
#include "platform/notify/NotifyStateDirectory.h"
#include "platform/paths/RootDirectory.h"
#include "tests/HVXAgent/core/daemon/DaemonFixture.h"

namespace daemon_test {
namespace {

using hvx::core::HVXDaemon;

class DaemonStartUpTest : public DaemonFixture {
 protected:
  // Uses the generation stored in the notification's state file as the number of posts: it reads 0
  // before the first post and 1 after it.
  uint64_t launchedPosts() const {
    platform::NotifyStateDirectory notify(platform::RootDirectory::run() / "notify");
    return notify.read(*platform::NotifyFileName::forName(kHVXDaemonLaunchedDistNotification)).generation;
  }
};

TEST_F(DaemonStartUpTest, SynchronousSetUpMakesOnlyWhatNeedsNoDaemonInOrder) {
  create();
  // The whole log is compared, so creating anything extra this early, such as the account
  // controller, fails the test just as a changed order does.
  const std::vector<std::string> expected = {
      "create HVXDServiceController", "create HVXPairingManager",  // the registry asks for the paired devices
      "create HVXDaemonCapabilities", "create HVXRestrictions",    "create HTTP delivery",
      "create HVXUTunController",
  };
  EXPECT_EQ(log_->calls, expected);

  // Topics held back, no endpoint open, no account loaded until the deferred step.
  ASSERT_EQ(pushHandler()->calls().size(), 1u);
  EXPECT_EQ(pushHandler()->calls()[0].kind, HVXPushHandlerCall::Kind::setShouldWaitToSetTopics);
  EXPECT_TRUE(pushHandler()->shouldWaitToSetTopics());
  EXPECT_EQ(linesContaining("halvixd launched ("), 1u);
  EXPECT_EQ(linesEqualTo("Loading services"), 1u);
  EXPECT_EQ(linesEqualTo("Done loading services"), 1u);
  EXPECT_EQ(linesEqualTo("Bringing up capabilities"), 1u);
  EXPECT_EQ(linesEqualTo("Bringing up restrictions"), 1u);
  EXPECT_EQ(daemon_->deviceIsAsleep(), 3);
  // No time has been advanced yet, so the birth date must equal the engine's starting wall clock
  // exactly.
  EXPECT_EQ(daemon_->birthDate(), platform::TestEngine::kDefaultWallClock);
  EXPECT_EQ(daemon_->domovaMessageDelivery()->userAgent(), "com.vexlo.domova-cloud-relay");
  EXPECT_EQ(daemon_->domovaMessageDelivery()->protocolVersion(), 1);
  EXPECT_TRUE(monitor_->isActive());
}

TEST_F(DaemonStartUpTest, DeferredStepRunsOnTheFirstTurnInOrder) {
  create();
  // Marks where the synchronous part ends, so the list below holds only what the deferred step
  // adds.
  const size_t afterSetUp = log_->calls.size();
  engine_.runReady();
  // The order carries dependencies worth keeping: stored accounts are loaded before the query
  // endpoint accepts grants, and the stored messages are processed last, once the migrator and the
  // pipeline exist.
  const std::vector<std::string> expected = {
      "create HVXLinkPreferencesManager",
      "HVXLinkPreferencesManager.resetPreferencesForAllServices",
      "create HVXUTunDeliveryController",
      "HVXUTunDeliveryController.defaultPeerSetLinkPreferences dummyService",
      "HVXUTunDeliveryController.setDelegate",
      "create HVXVexloRegistrationController",
      "create HVXDRegistrationPushManager",
      "create HVXDRegistrationListener",
      "create HVXDAccountController",
      "HVXDAccountController.loadStoredAccounts",
      "create HVXDeviceHeartbeatCenter",
      "HVXDeviceHeartbeatCenter.setup",
      "create HVXEncryptionController",
      "create HVXDSessionController",
      "create HVXTrexaAllocator",
      "create HVXCurrentDevice",
      "create HVXClientChannelManager",
      "create HVXCadenzInterface",
      "HVXCadenzInterface.setDelegate",
      "create HVXQMTLogging",
      "create HVXIDStatusQueryController",
      "HVXIDStatusQueryController.addCompletionBlockForUniqueIdentifier HVXDaemon",
      "create HVXDaemonMIGInterface",
      "create HVXDaemonMIGQueryInterface",
      "HVXDaemonMIGQueryInterface.setDelegate",
      "HVXDaemonMIGQueryInterface.acceptIncomingGrantRequests",
      "create HVXDMessageStoreMigrator",
      "create DaemonMessagePipeline",
      "DaemonMessagePipeline._processStoredMessagesIncludingClassD YES",
  };
  EXPECT_EQ(callsFrom(afterSetUp), expected);

  // The client endpoint is open, with the daemon's admission delegate.
  std::shared_ptr<HVXDaemonMIGInterface> endpoint = HVXDaemonMIGInterface::sharedInstance();
  // Fatal, because the checks below dereference the endpoint.
  ASSERT_TRUE(endpoint);
  EXPECT_TRUE(endpoint->server());
  EXPECT_EQ(endpoint->delegate(), daemon_->admissionDelegate());
  // The client registry itself is the admission delegate. The cast brings it to the delegate's
  // type so that the two pointers can be compared.
  EXPECT_EQ(endpoint->delegate(), std::static_pointer_cast<HVXDaemonMIGInterfaceDelegate>(daemon_->clientRegistry()));
  EXPECT_EQ(queryInterface_->delegate.lock(), daemon_->queryAdmissionDelegate());
  // ... and the query endpoint's delegate decides the query admission.
  EXPECT_TRUE(std::dynamic_pointer_cast<HVXDaemonMIGQueryInterfaceDelegate>(daemon_->queryAdmissionDelegate()));
  // The delegate is held weakly, so it has to be locked first. The daemon implements several
  // delegate interfaces, and the cast picks the base whose address is to be compared.
  EXPECT_EQ(delivery_->delegate.lock().get(), static_cast<HVXUTunDeliveryControllerDelegate*>(daemon_.get()));
  EXPECT_EQ(cadenz_->delegate().lock().get(), static_cast<HVXCadenzInterfaceDelegate*>(daemon_.get()));

  // Push handling: the daemon listens with the fixed commands, then releases the topics.
  const std::vector<HVXPushHandlerCall> push = pushHandler()->calls();
  // Fatal, because the entries are indexed below. The first of the four calls comes from create()
  // and the other three from the deferred step.
  ASSERT_EQ(push.size(), 4u);
  EXPECT_EQ(push[0].kind, HVXPushHandlerCall::Kind::setShouldWaitToSetTopics);
  EXPECT_EQ(push[1].kind, HVXPushHandlerCall::Kind::addListener);
  EXPECT_EQ(push[1].commands, HVXDaemon::fixedPushCommands());
  EXPECT_EQ(push[1].queueName, platform::Queue::main().name());
  EXPECT_EQ(push[2].kind, HVXPushHandlerCall::Kind::configureAsTarvoNotificationCenterObserver);
  EXPECT_EQ(push[2].bundleIdentifier, "com.vexlo.MobileQalmo");
  EXPECT_EQ(push[3].kind, HVXPushHandlerCall::Kind::setShouldWaitToSetTopics);
  // The hold set in the synchronous part is lifted only now, after the listener has been added, so
  // the topics are not released before somebody listens for them.
  EXPECT_FALSE(push[3].flag);
  EXPECT_EQ(linesContaining("Now accepting query grants, setup complete"), 1u);

  // The incoming-files directory exists, empty.
  EXPECT_TRUE(std::filesystem::is_directory(platform::RootDirectory::library() / "IncomingFiles"));
}

TEST_F(DaemonStartUpTest, LaunchedNotificationFollowsTheDeferredStepByThreeSeconds) {
  start();
  EXPECT_EQ(launchedPosts(), 0u);
  // 2.9 seconds is just short of the delay and the next 0.1 completes the three seconds. The
  // further minute shows that the timer fires once and does not repeat.
  engine_.advance(2.9);
  EXPECT_EQ(launchedPosts(), 0u);
  engine_.advance(0.1);
  EXPECT_EQ(launchedPosts(), 1u);
  engine_.advance(60);
  EXPECT_EQ(launchedPosts(), 1u);
}

TEST_F(DaemonStartUpTest, RefusedWhileShuttingDownAndTheRefusalIsRemembered) {
  monitor_->setShuttingDown(true);
  // The factory runs the real create(), which yields null during a shutdown. The instance registry
  // keeps that null, so the second request also fails although the shutdown flag has been cleared,
  // and the single warning shows that create() was not tried again.
  hvx::Instances::installFactoryForTesting<::HVXDaemon>(
      []() -> std::shared_ptr<::HVXDaemon> { return HVXDaemon::create(); });
  EXPECT_FALSE(::HVXDaemon::sharedInstance());
  monitor_->setShuttingDown(false);
  EXPECT_FALSE(::HVXDaemon::sharedInstance());
  EXPECT_EQ(warningsContaining("System is shutting down, not creating daemon"), 1u);
  EXPECT_TRUE(log_->calls.empty());
  EXPECT_TRUE(pushHandler()->calls().empty());
  // Nothing may have been queued before the refusal; a deferred step left behind would show up in
  // the log here.
  engine_.runReady();
  EXPECT_TRUE(log_->calls.empty());
}

TEST_F(DaemonStartUpTest, OutgoingStoreIsCleanedAfterSixtySecondsThenEveryTenMinutesOnTheSyncQueue) {
  start();
  auto cleanups = [&] { return log_->count("DaemonMessagePipeline._cleanupOutgoingMessageDatabase"); };
  // Counted from start-up, the clean-ups fall at 60, 660 and 1260 seconds. The steps stop at 59.5,
  // 60, 659, 660 and 1260, so both the first delay and the repeat interval are checked from just
  // below as well.
  engine_.advance(59.5);
  EXPECT_EQ(cleanups(), 0u);
  engine_.advance(0.5);
  EXPECT_EQ(cleanups(), 1u);
  engine_.advance(599);
  EXPECT_EQ(cleanups(), 1u);
  engine_.advance(1);
  EXPECT_EQ(cleanups(), 2u);
  engine_.advance(600);
  EXPECT_EQ(cleanups(), 3u);
  // The pipeline fake notes the queue of each clean-up; a run on another queue fails here.
  for (const std::string& queue : pipeline_->cleanupQueues) EXPECT_EQ(queue, "HVXDaemonPriorityQueueSync");
}

TEST_F(DaemonStartUpTest, ShutdownClosesBothEndpointsAndExitsWithZero) {
  start();
  daemon_->shutdown();
  // The exit code is recorded and the test carries on, which allows the endpoints to be checked
  // after the shutdown.
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_EQ(log_->count("HVXDaemonMIGQueryInterface.denyIncomingGrantRequests"), 1u);
  EXPECT_TRUE(HVXDaemonMIGInterface::sharedInstance()->shuttingDown());
}

TEST_F(DaemonStartUpTest, StateDumpWithoutClientsWritesTheThreeFramingLines) {
  start();
  // Drops the start-up records, so that only the dump's own lines are collected below.
  logSink_->clear();
  daemon_->logState();
  std::vector<std::string> lines;
  for (const auto& record : logSink_->records()) {
    if (record.toStructuredLog) lines.push_back(record.text);
  }
  const std::string rule(70, '=');
  // With no clients nothing may stand between the title and the closing rule, so the vector has
  // exactly three entries.
  EXPECT_EQ(lines, (std::vector<std::string>{rule, "===== Listener Information ===========================================", rule}));
}

TEST_F(DaemonStartUpTest, TheQueryEndpointsAdmissionDelegateRefusesEverySetUp) {
  start();
  std::optional<hvx::Value> response;
  EXPECT_FALSE(daemon_->queryAdmissionDelegate()
                   ->daemonInterfaceShouldGrantAccessForPIDAuditTokenPortNameListenerConnectionSetupInfoSetupResponse(
                       *HVXDaemonMIGInterface::sharedInstance(), 42, platform::AuditToken{}, std::string("port"),
                       nullptr, hvx::ValueDictionary{}, &response));
  // A refusal must also leave the response unset, so the caller gets no set-up data along with it.
  EXPECT_FALSE(response);
}

}  // namespace
}  // namespace daemon_test
