// Request handlers on the priority queues validate and route under the registry lock while the
// main thread registers and removes clients: nothing may race (run under tsan).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "HVXAgent/core/HVXDServiceController.h"
#include "HVXAgent/core/clients/HVXDaemonClientRegistry.h"
#include "platform/base/UniqueFd.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/IpcConnection.h"
#include "platform/log/Logger.h"
#include "platform/runtime/ProductionEngine.h"
#include "platform/runtime/Queue.h"
#include "platform/system/ApplicationProcessTable.h"
#include "tests/HVXAgent/pairing/FakePairingManager.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;

// Uses the production engine, so queues and threads really run side by side and a race can show
// itself. The registry is driven directly with hand-made connections; there is no endpoint and no
// admission step.
class ClientRegistryConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    ASSERT_TRUE(root_.ready());
    hvx::Instances::installForTesting<HVXPairingManager>(std::make_shared<hvx::test::FakePairingManager>());
    hvx::Instances::installForTesting<HVXDServiceController>(hvx::core::HVXDServiceController::create());
    registry_ = hvx::core::HVXDaemonClientRegistry::create();
    // An empty weak pointer: the registry has to do its work here without a daemon.
    registry_->setDaemon(std::weak_ptr<::HVXDaemon>());
    registry_->setApplicationProcessTable(std::make_shared<platform::ApplicationProcessTable>());
  }
  void TearDown() override {
    // The registry goes first, so it drops its own references before the connections are
    // cancelled.
    registry_.reset();
    // Each connection ends on its own queue; wait for that, or the engine stops first and the
    // connection keeps itself (and what it holds) alive.
    for (auto& connection : connections_) {
      connection->cancel();
      // The queue is serial, so an empty synchronous block returns only after the work queued
      // before it has finished.
      connection->queue().sync([] {});
    }
    connections_.clear();
    hvx::Instances::resetForTesting();
    hvx::Logger::shared().resetSettingsForTesting();
  }

  // The daemon's end of a fresh socket pair, as a client of process `pid`.
  std::shared_ptr<platform::IpcConnection> connection(pid_t pid) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    // The far end stays open for the whole test; closing it would end the connection while the
    // registry is still using it.
    peers_.emplace_back(pair[1]);
    platform::AuditToken token;
    token.pid = pid;
    // Must match the start time passed to _cleanupListenerWithPidStartTime, which names a process
    // by both values.
    token.startTime = 1;
    auto made = platform::IpcConnection::create(hvx::UniqueFd(pair[0]), platform::Queue::serial("com.example.peer"),
                                                token, [](const auto&, auto&) {});
    made->resume();
    connections_.push_back(made);
    return made;
  }

  // Declared first and therefore destroyed last, after the registry, connections and sockets.
  platform::ProductionEngine engine_;
  hvx::test::TemporaryRoot root_;
  std::shared_ptr<hvx::core::HVXDaemonClientRegistry> registry_;
  std::vector<std::shared_ptr<platform::IpcConnection>> connections_;
  std::vector<hvx::UniqueFd> peers_;
};

TEST_F(ClientRegistryConcurrencyTest, HandlersOnOtherThreadsValidateWhileMainRegistersAndRemoves) {
  const ValueDictionary entitlements{{std::string(kHVXMessagingEntitlement), Value(true)}};
  const ValueDictionary setupInfo{{"services", Value(Value::Array{Value("com.vexlo.torvik")})}};
  std::atomic<bool> done{false};
  std::atomic<uint64_t> checks{0};
  // Guards the test's own shared pointer, so a race reported by tsan is not one made by the test.
  std::mutex latestMutex;
  std::shared_ptr<QLLocalObject> latest;
  std::vector<std::thread> handlers;
  for (int t = 0; t < 3; ++t) {
    handlers.emplace_back([&] {
      // At least one round each, however late the thread starts.
      do {
        std::shared_ptr<QLRemoteObject> listener = registry_->listenerWithName(std::string("client"));
        // The lookups are made for their locking alone. Their results depend on timing, so nothing
        // is expected of them.
        registry_->broadcasterForTopicMessageContext(std::string("com.vexlo.torvik"), nullptr);
        registry_->broadcasterForEntitlementMessageContext(std::string(kHVXMessagingEntitlement), nullptr);
        registry_->listenerCachedServices();
        std::shared_ptr<QLLocalObject> proxy;
        {
          // Copies the pointer and lets go of the mutex before calling the registry; holding it
          // would make the handlers take turns and hide races.
          std::lock_guard<std::mutex> lock(latestMutex);
          proxy = latest;
        }
        // The proxy is null until the first round is done, and may later belong to a client that
        // has just been removed. Both must be survivable, so the verdict is ignored.
        registry_->validateListenerForLocalObjectAndCheckEntitlementForAccessToServiceWithIdentifier(
            proxy, kHVXMessagingEntitlement, std::string("com.vexlo.torvik"));
        checks.fetch_add(1);
      } while (!done.load());
    });
  }
  std::vector<std::shared_ptr<platform::IpcConnection>> made;
  for (pid_t pid = 100; pid < 160; ++pid) made.push_back(connection(pid));
  for (size_t round = 0; round < made.size(); ++round) {
    // Every round uses the listener ID "client" again with a new pid, so the listeners differ by
    // process and not by name.
    ASSERT_TRUE(registry_->_setupListenerConnectionListenerIDPidSetupInfoEntitlementsSetupCompletionBlock(
        made[round], std::string("client"), static_cast<pid_t>(100 + round), setupInfo, entitlements, nullptr));
    std::shared_ptr<QLLocalObject> proxy = ql_local_object_from_connection(made[round]);
    EXPECT_TRUE(registry_->validateListenerForLocalObjectAndCheckEntitlement(proxy, kHVXMessagingEntitlement));
    {
      std::lock_guard<std::mutex> lock(latestMutex);
      latest = proxy;
    }
    // Each odd round removes the client of the round before: round 1 removes pid 100, round 3
    // removes pid 102. The client just set up, which latest points to, stays.
    if (round % 2 == 1) registry_->_cleanupListenerWithPidStartTime(static_cast<pid_t>(100 + round - 1), 1);
  }
  done.store(true);
  for (std::thread& handler : handlers) handler.join();
  // Of the 60 clients, the 30 with odd pids remain.
  EXPECT_EQ(registry_->listenerCount(), made.size() / 2);
  EXPECT_GT(checks.load(), 0u);
}

}  // namespace
