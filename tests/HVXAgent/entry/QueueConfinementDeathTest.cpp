// The classes confined to a queue check it at each entry point: one call of an entry point of
// each subsystem (the link manager, the tunnel and its control channel, the sessions, the
// client requests, the relay-test invitations) made from the wrong queue stops the process,
// naming the method and both queues; made from its own queue it goes on.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/links/manager/HVXLinkManager.h"
#include "HVXAgent/relaytest/registry/HVXInvitationSessionRegistry.h"
#include "HVXAgent/relaytest/session/HVXDInvitationSession.h"
#include "HVXAgent/requests/HVXDaemonAccountRequests.h"
#include "HVXAgent/sessions/controller/HVXDSessionController.h"
#include "HVXAgent/sessions/session/HVXDSession.h"
#include "HVXAgent/tunnel/UTunController.h"
#include "HVXAgent/tunnel/control/HVXUTunControlChannel.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"
#include "platform/runtime/TransportThread.h"
#include "platform/vif/fake/FakeVirtualInterface.h"

namespace {

class QueueConfinementDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void TearDown() override { hvx::Instances::resetForTesting(); }

  // Runs `call` as a task of the transport thread, or of the main queue.
  void onTransport(const std::function<void()>& call) {
    platform::transportQueue().async([call] { call(); });
    engine_.runReady();
  }
  void onMain(const std::function<void()>& call) {
    platform::Queue::main().async([call] { call(); });
    engine_.runReady();
  }

  platform::TestEngine engine_;
};

struct ConfinedCall {
  const char* what;
  const char* method;
  bool onTransportThread;  // the queue the entry point belongs to: the transport thread or main
  std::function<void()> call;
};

TEST_F(QueueConfinementDeathTest, EachConfinedEntryPointRefusesTheWrongQueue) {
  auto linkManager = hvx::links::HVXLinkManager::initWithDelegateSettings({}, [] {
    hvx::links::HVXLinkManagerSettings settings;
    settings.withBluetoothClassic = false;
    return settings;
  }());
  hvx::tunnel::UTunControllerDependencies tunnelDependencies;
  tunnelDependencies.interfaces = std::make_shared<platform::FakeVirtualInterfaceFactory>();
  tunnelDependencies.makeLinkManager = [](std::weak_ptr<HVXLinkDelegate>) { return nullptr; };
  tunnelDependencies.isInternalInstall = [] { return false; };
  tunnelDependencies.startsControlChannels = false;
  auto tunnel = hvx::tunnel::UTunController::create(tunnelDependencies);
  ASSERT_TRUE(tunnel);
  auto controlChannel = HVXUTunControlChannel::create(std::string("unique-1"), "cbuuid-1", nullptr);
  auto session = hvx::sessions::HVXDSession::initWithAccountDestinationsOptions("ACC-1", {"mailto:peer@example.com"}, {});
  auto sessions = hvx::sessions::HVXDSessionController::create();
  auto accountRequests = std::make_shared<hvx::requests::HVXDaemonAccountRequests>();
  auto registry = hvx::relaytest::HVXInvitationSessionRegistry::create(
      [](hvx::crypto::KeyRef*, bool*) { return false; }, [] { return std::optional<hvx::Data>(); });
  auto invitation = hvx::relaytest::HVXDInvitationSession::initWithAccountDestinationsTransportTypeUniqueID(
      std::string("conference-1"), {"mailto:peer@example.com"}, 0, "ACC-1", registry);

  const std::vector<ConfinedCall> calls = {
      {"link manager", "isConnectedToDeviceID", true, [&] { (void)linkManager->isConnectedToDeviceID("peer"); }},
      {"tunnel controller", "dropTunnelStateForCbuuid", true, [&] { tunnel->dropTunnelStateForCbuuid("peer"); }},
      {"control channel", "clearChannel", true, [&] { controlChannel->clearChannel(); }},
      {"session, its global link's side", "linkDidRATChange", true, [&] { session->linkDidRATChange(nullptr, 1); }},
      {"session, its client's side", "setPreferences", false, [&] { session->setPreferences({}); }},
      {"session controller", "sessionWithUniqueID", false, [&] { (void)sessions->sessionWithUniqueID("none"); }},
      {"client requests", "enableAccountMessageContext", false,
       [&] { accountRequests->enableAccountMessageContext(std::string("none"), QLMessageContext()); }},
      {"relay-test registry", "invitationSessionWithConferenceID", false,
       [&] { (void)registry->invitationSessionWithConferenceID("none"); }},
      {"relay-test session", "sessionWillBecomeInactive", false, [&] { invitation->sessionWillBecomeInactive(); }},
  };
  for (const ConfinedCall& c : calls) {
    SCOPED_TRACE(c.what);
    const std::string own = c.onTransportThread ? "HVXTransportThread" : "the main queue";
    const std::string other = c.onTransportThread ? "main" : "HVXTransportThread";
    // On its own queue the call passes.
    if (c.onTransportThread) {
      onTransport(c.call);
    } else {
      onMain(c.call);
    }
    EXPECT_DEATH(
        {
          if (c.onTransportThread) {
            onMain(c.call);
          } else {
            onTransport(c.call);
          }
        },
        std::string(c.method) + ": expected to run on " + own + ", running on " + other);
  }
}

}  // namespace
