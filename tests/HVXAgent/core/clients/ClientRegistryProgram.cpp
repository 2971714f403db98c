// A small daemon for the client registry's process test: the client endpoint listening with the
// registry admitting, the built-in services, the root's entitlement policy, and one account on
// "com.vexlo.torvik" (unique ID "PROCESS-ACCOUNT", enabled).
//   hvx_client_registry_test_program --root DIR
// Prints "ready" once the endpoint listens.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/core/HVXDServiceController.h"
#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/core/clients/HVXDaemonClientRegistry.h"
#include "HVXAgent/core/ipc/HVXDaemonMIGInterface.h"
#include "platform/defaults/PlatformFactories.h"
#include "platform/instances/Instances.h"
#include "platform/paths/RootDirectory.h"
#include "platform/runtime/Engine.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/core/clients/ClientRegistryNeighbours.h"
#include "tests/HVXAgent/pairing/FakePairingManager.h"
#include "tests/support/HelperProgramRoot.h"

// Returns 2 when start-up fails, before the ready line is printed, and 1 should the main loop ever
// end, so no path reports success.
int main(int argc, char** argv) {
  platform::installPlatformFactories();
  hvx::Instances::setFactory<::HVXDaemonPriorityQueueController>(
      [] { return hvx::core::HVXDaemonPriorityQueueController::create(); });
  if (!hvx::test::useHelperProgramRoot(argc, argv)) return 2;

  // The account, session and tunnel fakes share this one record of calls, so it is made before the
  // first of them.
  auto calls = std::make_shared<clients_test::NeighbourCalls>();
  hvx::Instances::installForTesting<HVXPairingManager>(std::make_shared<hvx::test::FakePairingManager>());
  // Has to be installed before the account is built, because the account's service is looked up
  // through the shared instance a few lines down.
  hvx::Instances::installForTesting<HVXDServiceController>(hvx::core::HVXDServiceController::create());
  auto accounts = std::make_shared<clients_test::FakeAccountController>(calls);
  auto account = std::make_shared<hvx::testing::FakeAccount>();
  account->uniqueIDValue = "PROCESS-ACCOUNT";
  account->serviceValue = HVXDServiceController::sharedInstance()->serviceWithIdentifier("com.vexlo.torvik");
  accounts->accountsByService["com.vexlo.torvik"] = {account};
  // The ID repeats the account's uniqueIDValue, which ties this enabled entry to the account filed
  // under the service above.
  accounts->enabled = {"PROCESS-ACCOUNT"};
  hvx::Instances::installForTesting<HVXDAccountController>(accounts);
  auto device = std::make_shared<clients_test::FakeCurrentDevice>();
  device->identifier = "PROCESS-DEVICE";
  hvx::Instances::installForTesting<HVXCurrentDevice>(device);
  hvx::Instances::installForTesting<HVXDSessionController>(clients_test::notingSessionController(calls));
  hvx::Instances::installForTesting<HVXUTunController>(clients_test::notingTunnelController(calls));

  std::shared_ptr<hvx::core::HVXDaemonClientRegistry> registry = hvx::core::HVXDaemonClientRegistry::create();
  registry->setDaemon(std::weak_ptr<::HVXDaemon>());  // no push topics to update here
  auto endpoint = std::make_shared<HVXDaemonMIGInterface>();
  // The delegate is in place before requests are accepted, so the first client to connect already
  // finds the registry.
  endpoint->setDelegate(registry);
  endpoint->acceptIncomingGrantRequests();
  // With no server nothing could connect, so the program leaves here and does not claim to be
  // ready.
  if (!endpoint->server()) return 2;
  std::printf("ready\n");
  // Standard output to a pipe is buffered in blocks; without the flush the line would stay in the
  // buffer while the main loop runs.
  std::fflush(stdout);
  platform::runMainLoop();
  return 1;
}
