// The account guard of the per-account requests (the client registry's lookup of the caller by
// its request proxy, its entitlement to the account's service, the account by unique ID) with
// 1, 64 and 512 registered clients, against a hashed lookup of the same request proxy among as
// many, measured in the same run and reported as ratios (guard / hashed lookup). The caller is
// the client registered last.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/support/BaselineRatioReporter.h"
#include "HVXAgent/core/HVXDServiceController.h"
#include "HVXAgent/core/clients/HVXDaemonClientRegistry.h"
#include "HVXAgent/core/clients/DaemonAccountGuard.h"
#include "platform/base/UniqueFd.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/IpcConnection.h"
#include "platform/log/Logger.h"
#include "platform/runtime/ProductionEngine.h"
#include "platform/runtime/Queue.h"
#include "platform/system/ApplicationProcessTable.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/pairing/FakePairingManager.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

// The account's service, the clients' entitlements and their set-up info all use this one
// identifier. It must be one the service controller knows, because the scene aborts when the
// lookup gives null.
constexpr const char* kAccountGuardService = "com.vexlo.torvik";

// One account, "A", of the messaging service.
class AccountGuardRegistry final : public hvx::testing::StubAccountController {
 public:
  std::shared_ptr<hvx::testing::FakeAccount> account = std::make_shared<hvx::testing::FakeAccount>();
  // Any ID other than the account's own gives null, which the benchmark loop treats as fatal. The
  // scene sets the ID to "A" after construction.
  std::shared_ptr<HVXDAccount> accountWithUniqueID(const std::string& uniqueID) const override {
    return uniqueID == account->uniqueIDValue ? account : nullptr;
  }
};

// A client registry with `count` registered clients, each entitled to the messaging service.
struct AccountGuardScene {
  // Declared first, so the root is made before the other members and destroyed after them.
  hvx::test::TemporaryRoot root;
  std::shared_ptr<hvx::core::HVXDaemonClientRegistry> registry;
  std::vector<std::shared_ptr<platform::IpcConnection>> connections;
  std::vector<hvx::UniqueFd> peers;
  std::vector<std::shared_ptr<QLLocalObject>> proxies;
  // One queue serves every client's connection (each queue holds a watch set of its own).
  platform::Queue queue = platform::Queue::serial("com.example.guard-bench");

  // The order matters: the service controller has to be installed before sharedInstance() is asked
  // for the account's service, and the finished account is installed before the clients register.
  // A failed step aborts, so a partly built scene is never timed.
  explicit AccountGuardScene(int count) {
    if (!root.ready()) std::abort();
    hvx::Instances::installForTesting<HVXPairingManager>(std::make_shared<hvx::test::FakePairingManager>());
    hvx::Instances::installForTesting<HVXDServiceController>(hvx::core::HVXDServiceController::create());
    auto accounts = std::make_shared<AccountGuardRegistry>();
    accounts->account->uniqueIDValue = "A";
    accounts->account->serviceValue = HVXDServiceController::sharedInstance()->serviceWithIdentifier(kAccountGuardService);
    if (!accounts->account->serviceValue) std::abort();
    hvx::Instances::installForTesting<::HVXDAccountController>(accounts);
    registry = hvx::core::HVXDaemonClientRegistry::create();
    registry->setDaemon(std::weak_ptr<::HVXDaemon>());
    registry->setApplicationProcessTable(std::make_shared<platform::ApplicationProcessTable>());
    const hvx::ValueDictionary entitlements{
        {std::string(kHVXRegistrationEntitlement), hvx::Value(hvx::Value::Array{hvx::Value(kAccountGuardService)})}};
    const hvx::ValueDictionary setupInfo{{"services", hvx::Value(hvx::Value::Array{hvx::Value(kAccountGuardService)})}};
    for (int index = 0; index < count; ++index) {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
      // The far ends are kept for the life of the scene. Closing one would show up at its
      // connection as the end of the stream.
      peers.emplace_back(pair[1]);
      platform::AuditToken token;
      // The process IDs run from 1000 upwards, so with 512 clients the last one has 1511 and no
      // two clients share a token.
      token.pid = 1000 + index;
      token.startTime = 1;
      auto connection = platform::IpcConnection::create(hvx::UniqueFd(pair[0]), queue, token,
                                                        [](const auto&, auto&) {});
      connection->resume();
      connections.push_back(connection);
      if (!registry->_setupListenerConnectionListenerIDPidSetupInfoEntitlementsSetupCompletionBlock(
              connection, "client-" + std::to_string(index), token.pid, setupInfo, entitlements, nullptr)) {
        std::abort();
      }
      // Proxies are added in the order of registration, so back() is the client registered last.
      proxies.push_back(ql_local_object_from_connection(connection));
    }
  }
  // Cancelling comes before the empty synchronous block, which acts as a barrier: on a serial
  // queue it runs after the work queued earlier, so that work is finished before the connections
  // are released.
  ~AccountGuardScene() {
    registry.reset();
    for (auto& connection : connections) {
      connection->cancel();
      connection->queue().sync([] {});
    }
    connections.clear();
    hvx::Instances::resetForTesting();
  }
};

void BM_AccountGuard(benchmark::State& state) {
  AccountGuardScene scene(static_cast<int>(state.range(0)));
  // The guard takes a weak reference; the scene holds the strong one, so the registry stays alive
  // throughout the loop.
  const std::weak_ptr<hvx::core::HVXDaemonClientRegistry> clients = scene.registry;
  const std::shared_ptr<QLLocalObject> caller = scene.proxies.back();
  const std::optional<std::string> uniqueID("A");
  for (auto _ : state) {
    std::shared_ptr<HVXDAccount> account =
        hvx::core::accountWithIdentifierLocalObjectRequiredEntitlement(clients, uniqueID, caller,
                                                                       kHVXRegistrationEntitlement);
    // A null account means the guard refused the caller. Aborting keeps the quicker path of a
    // refusal out of the figures.
    if (!account) std::abort();
    benchmark::DoNotOptimize(account);
  }
}
BENCHMARK(BM_AccountGuard)->Arg(1)->Arg(64)->Arg(512);

void BM_AccountGuard_Baseline(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  // The vector keeps the objects alive, so their addresses stay distinct and can serve as keys of
  // the map.
  std::vector<std::shared_ptr<int>> objects;
  std::unordered_map<const void*, size_t> indexes;
  for (int index = 0; index < count; ++index) {
    objects.push_back(std::make_shared<int>(index));
    indexes.emplace(objects.back().get(), static_cast<size_t>(index));
  }
  // The caller is the object added last, matching the position of the guard's caller.
  const void* caller = objects.back().get();
  for (auto _ : state) {
    auto found = indexes.find(caller);
    if (found == indexes.end()) std::abort();
    benchmark::DoNotOptimize(found->second);
  }
}
// These are the guard's three counts, so a ratio compares lookups among equally many entries.
BENCHMARK(BM_AccountGuard_Baseline)->Arg(1)->Arg(64)->Arg(512);

}  // namespace

int main(int argc, char** argv) {
  // 512 clients hold two descriptors each.
  rlimit limit{};
  // The two descriptors per client make 1024 for the largest scene, before those the process
  // already holds, so a soft limit of 1024 would not be enough.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 4096) {
    // A process may raise its soft limit up to the hard one without privileges. A hard limit of
    // 2048 gives 2048, and one of 524288 gives 4096.
    limit.rlim_cur = limit.rlim_max < 4096 ? limit.rlim_max : 4096;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
  platform::ProductionEngine engine;
  return hvx::bench::runWithBaselineRatios(argc, argv);
}
