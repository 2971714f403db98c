// The client endpoint on the production engine: the main queue reads its clients' sockets itself,
// and a request with a priority still runs on that priority's queue (one hop), unless its handler
// works on the main queue's state.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/core/ipc/CallEncoding.h"
#include "HVXAgent/core/ipc/HVXDaemonMIGInterface.h"
#include "platform/client/BlockingServiceConnection.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/PeerCredentialSource.h"
#include "platform/ipc/fake/ScriptedPeerCredentialSource.h"
#include "platform/process/Process.h"
#include "platform/runtime/ProductionEngine.h"
#include "tests/HVXAgent/core/ipc/EndpointTestSupport.h"
#include "tests/support/TemporaryDirectory.h"

namespace hvxtest {
namespace {

// Upper limit in seconds for one wait. runUntil returns as soon as its condition holds, so a
// passing run does not spend it.
constexpr double kWait = 10;

// Encodes with priority 0 and writes the key by hand afterwards, so a test can tell a message
// without a "priority" key (nullopt) from one that states 0.
platform::IpcMessage call(const std::string& selector, hvx::Value::Array arguments, std::optional<int64_t> priority) {
  hvx::Value body = hvx::encodeCall(selector, std::move(arguments), 0);
  platform::IpcMessage message(*body.dictionaryValue());
  if (priority) message.body().set("priority", hvx::Value(*priority));
  return message;
}

class ClientEndpointQueuesTest : public ::testing::Test {
 protected:
  // The credentials, the exit hook and the delegate are in place before the endpoint starts to
  // accept, because a connection can need them from that moment on.
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    platform::AuditToken token;
    token.pid = 5100;
    token.uid = ::getuid();
    token.gid = ::getgid();
    token.startTime = 6100;
    token.executablePath = "/usr/libexec/test-client";
    // One fallback token is enough, as the fixture connects a single client.
    credentials_->setFallback(token);
    platform::PeerCredentialSource::setCurrentForTesting(credentials_);
    platform::Process::setExitHookForTesting([](int) {});
    endpoint_ = HVXDaemonMIGInterface::sharedInstance();
    ASSERT_TRUE(endpoint_);
    endpoint_->setDelegate(admission_);
    endpoint_->acceptIncomingGrantRequests();
    ASSERT_TRUE(endpoint_->server());
  }

  // The client goes first, then the fixture's reference to the endpoint and the shared instances.
  // The hook and the credentials stay until the engine has run, since the end of the listener is
  // handled there and may still ask the process to exit.
  void TearDown() override {
    client_.reset();
    endpoint_.reset();
    hvx::Instances::resetForTesting();
    engine_.runUntil([] { return false; }, 0.05);  // the listener's end
    platform::Process::setExitHookForTesting(nullptr);
    platform::PeerCredentialSource::setCurrentForTesting(nullptr);
  }

  // Connects and sets up without waiting on this thread, which runs the main queue meanwhile.
  bool admitClient() {
    std::string error;
    client_ = hvx::client::BlockingServiceConnection::connect(kHVXDaemonAuthGrantPortName, &error);
    if (!client_) {
      ADD_FAILURE() << error;
      return false;
    }
    hvx::ValueDictionary request;
    request.set("setup-request", hvx::Value(true));
    request.set("portName", hvx::Value("queues.client"));
    request.set("setupInfo", hvx::Value(hvx::ValueDictionary{}));
    // The reply is not awaited: blocking for it would stall this thread, which has to run the main
    // queue that serves the request. Admission shows in the delegate's list of proxies instead,
    // which goes from 0 to 1.
    return client_->send(platform::IpcMessage(std::move(request))) &&
           engine_.runUntil([&] { return admission_->proxies.size() == 1; }, kWait);
  }

  // Declared first, so it is built before the other members and destroyed after them.
  platform::ProductionEngine engine_;
  hvx::test::TemporaryRoot root_;
  std::shared_ptr<platform::ScriptedPeerCredentialSource> credentials_ =
      std::make_shared<platform::ScriptedPeerCredentialSource>();
  std::shared_ptr<FakeAdmission> admission_ = std::make_shared<FakeAdmission>();
  std::shared_ptr<HVXDaemonMIGInterface> endpoint_;
  std::unique_ptr<hvx::client::BlockingServiceConnection> client_;
};

TEST_F(ClientEndpointQueuesTest, PriorityRequestsRunOnTheirQueueAndMainQueueRequestsOnMain) {
  ASSERT_TRUE(admitClient());
  auto controller = hvx::core::HVXDaemonPriorityQueueController::shared();
  const std::string main = platform::Queue::main().name();
  const hvx::Value none{hvx::Value::Array{}};
  struct Case {
    std::string selector;
    hvx::Value::Array arguments;
    std::string handler;
    std::optional<int64_t> priority;
    std::string queue;
  };
  // Priority 300 sends rollKeys to the queue for 300, but leaves setListenerServices on the main
  // queue. For rollKeys, a missing priority and an explicit 0 both mean the main queue.
  const std::vector<Case> cases = {
      {"rollKeys", {}, "rollKeysWithMessageContext", std::nullopt, main},
      {"rollKeys", {}, "rollKeysWithMessageContext", 0, main},
      {"rollKeys", {}, "rollKeysWithMessageContext", 100, controller->queueForPriority(100).name()},
      {"rollKeys", {}, "rollKeysWithMessageContext", 200, controller->queueForPriority(200).name()},
      {"rollKeys", {}, "rollKeysWithMessageContext", 300, controller->queueForPriority(300).name()},
      {"setListenerServices:commands:capabilities:", {none, none, hvx::Value(int64_t{0})},
       "setListenerServicesCommandsCapabilitiesMessageContext", 300, main},
      {"registerForNotificationsOnServices:", {none}, "registerForNotificationsOnServicesMessageContext", 100, main},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector + " priority " + (c.priority ? std::to_string(*c.priority) : std::string("none")));
    // Cases run one at a time: the wait ends when the record grows past this count, so the last
    // entry belongs to the case just sent.
    const size_t before = admission_->handlers->snapshot().size();
    ASSERT_TRUE(client_->send(call(c.selector, c.arguments, c.priority)));
    ASSERT_TRUE(engine_.runUntil([&] { return admission_->handlers->snapshot().size() > before; }, kWait));
    // Bound by value, so the three parts stay usable whatever becomes of the snapshot they were
    // read from.
    const auto [handler, queue, priority] = admission_->handlers->snapshot().back();
    EXPECT_EQ(handler, c.handler);
    EXPECT_EQ(queue, c.queue);
    // The recorded priority is the one asked for, even when the queue is not: the
    // setListenerServices case expects the main queue together with 300.
    EXPECT_EQ(priority, c.priority.value_or(0));
  }
}

TEST_F(ClientEndpointQueuesTest, ABurstOfOnePriorityRunsInArrivalOrderOnItsQueue) {
  ASSERT_TRUE(admitClient());
  const std::string urgent = hvx::core::HVXDaemonPriorityQueueController::shared()->queueForPriority(300).name();
  constexpr int kRequests = 40;
  // The whole burst is sent before the engine runs again, so requests can pile up. Two selectors
  // alternate, reRegister at even and rollKeys at odd positions, which makes a swap of neighbours
  // visible.
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(
        client_->send(i % 2 ? call("rollKeys", {}, 300) : call("reRegisterWithUserID:action:service:", {hvx::Value("a"), hvx::Value(int64_t{1}), hvx::Value("s")}, 300)));
  }
  ASSERT_TRUE(engine_.runUntil([&] { return admission_->handlers->snapshot().size() >= kRequests; }, kWait));
  const auto calls = admission_->handlers->snapshot();
  for (int i = 0; i < kRequests; ++i) {
    // Position 0 must be reRegister, 1 rollKeys, 2 reRegister and so on up to 39.
    EXPECT_EQ(std::get<0>(calls[i]), i % 2 ? "rollKeysWithMessageContext" : "reRegisterWithUserIDActionServiceMessageContext") << i;
    EXPECT_EQ(std::get<1>(calls[i]), urgent) << i;
  }
}

}  // namespace
}  // namespace hvxtest
