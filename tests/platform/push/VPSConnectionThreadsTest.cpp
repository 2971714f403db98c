// The push connection on the production engine with real threads: two connections on queues of
// their own, their listeners on others, the push server in this process on its own queue, and
// sends and cancels asked from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/push/HVXPushHandler.h"
#include "platform/push/PushServerAddress.h"
#include "platform/runtime/ProductionEngine.h"
#include "platform/runtime/Queue.h"
#include "tests/support/TemporaryDirectory.h"
#include "tools/hvx-pushd/PushServer.h"

namespace {

constexpr const char* kTopic = "com.vexlo.private.test";
constexpr int64_t kCommand = 100;
// Upper limit passed to the engine for each wait in `until`; a predicate that comes true earlier
// ends the wait earlier.
constexpr double kWait = 10;

// Hears one device's pushes and connection changes on the listener's own queue while the test
// thread reads them. The counter is therefore atomic, and the list needs `mutex` on both sides.
class CountingListener : public HVXPushHandlerDelegate {
 public:
  void handlerDidReceiveMessageForTopicFromIDMessageContext(const std::shared_ptr<HVXPushHandler>&,
                                                            const hvx::ValueDictionary&, const std::string&,
                                                            const std::optional<std::string>&,
                                                            const hvx::ValueDictionary&) override {
    ++pushes;
  }
  void handlerIsConnectedChanged(const std::shared_ptr<HVXPushHandler>&, bool connected) override {
    std::lock_guard<std::mutex> lock(mutex);
    changes.push_back(connected);
  }
  std::atomic<int> pushes{0};
  std::mutex mutex;
  std::vector<bool> changes;
};

struct Device {
  std::shared_ptr<VPSConnection> connection;
  std::shared_ptr<HVXPushHandler> handler = std::make_shared<HVXPushHandler>("com.vexlo.test.vps");
  std::shared_ptr<CountingListener> listener = std::make_shared<CountingListener>();
};

// Runs the push server and both devices in one process. Members are destroyed in reverse order, so
// the devices go before the server, the server before the authority and store it was given by
// reference, and the engine last.
class VPSConnectionThreadsTest : public ::testing::Test {
 protected:
  // Each step needs the one before it: the authority is loaded from the store, and the server
  // takes both. A failed assertion skips the test body, but TearDown still runs.
  void SetUp() override {
    std::string error;
    store_ = hvx::pushd::PushStore::open(directory_.path() / "pushd.db", &error);
    ASSERT_TRUE(store_) << error;
    authority_ = hvx::pushd::PushCertificateAuthority::loadOrCreate(*store_, &error);
    ASSERT_TRUE(authority_) << error;
    server_ = std::make_shared<hvx::pushd::PushServer>(*store_, *authority_, hvx::pushd::PushServerSettings{},
                                                       serverQueue_);
    bool listening = false;
    // Port 0 lets the system pick a free port, which `connect` reads back from the server. The
    // call runs on the server's queue, and `sync` waits for it, so `listening` and `error` are set
    // before they are checked.
    serverQueue_.sync([&] { listening = server_->listen(0, &error); });
    ASSERT_TRUE(listening) << error;
  }

  // Stops the clients while the server still exists. A device has no connection when the setup
  // failed or the test ended before `connect`, hence the check.
  void TearDown() override {
    for (Device* device : {&a_, &b_}) {
      if (device->connection) device->connection->stop();
    }
    a_.connection.reset();
    b_.connection.reset();
    // The fixture's reference is dropped on the server's own queue, so this cannot run in the
    // middle of other work on that serial queue.
    serverQueue_.sync([&] { server_.reset(); });
  }

  bool until(const std::function<bool()>& predicate) {
    return platform::Engine::current().runUntil(predicate, kWait);
  }

  // Builds one device: a connection with an identity store and queue of its own, and a handler
  // that passes pushes for the test's topic and command to the listener on another queue.
  void connect(Device& device, const std::string& name) {
    const platform::PushServerAddress address{"127.0.0.1", server_->port()};
    // `address` is captured by value because the connection keeps this function beyond the call,
    // when the local is gone.
    device.connection = VPSConnection::create(
        [address](std::string* error) { return platform::startPushServerConnect(address, error); },
        address.description(), std::make_shared<platform::MemoryPushIdentityStore>(),
        platform::Queue::serial("com.vexlo.test.push." + name));
    // The handler and its listener are in place before `start`, so the first connection change has
    // someone to hear it; the test expects to find exactly that one change recorded.
    device.handler->useConnection(device.connection);
    device.handler->addListenerTopicsCommandsQueue(device.listener, {kTopic}, {kCommand},
                                                   platform::Queue::serial("com.vexlo.test.listener." + name));
    device.connection->start();
  }

  platform::ProductionEngine engine_;
  hvx::test::TemporaryDirectory directory_;
  platform::Queue serverQueue_ = platform::Queue::serial("com.vexlo.test.pushd");
  std::unique_ptr<hvx::pushd::PushStore> store_;
  std::unique_ptr<hvx::pushd::PushCertificateAuthority> authority_;
  std::shared_ptr<hvx::pushd::PushServer> server_;
  Device a_;
  Device b_;
};

TEST_F(VPSConnectionThreadsTest, SendsFromSeveralThreadsEachEndOnceAndReachTheOtherDevice) {
  connect(a_, "a");
  connect(b_, "b");
  // Being connected is enough for the sender, but the receiver must also have published its topic,
  // or the first sends could leave before b is set up to take them.
  ASSERT_TRUE(until([&] {
    return a_.connection->isConnected() && b_.connection->state().publishedTopics == VPSConnection::Topics{kTopic};
  }));
  const hvx::Data token = b_.connection->pushToken().value();

  constexpr int kThreads = 4;
  constexpr int kSendsPerThread = 10;
  std::atomic<int> finished{0};
  std::atomic<int> taken{0};
  std::atomic<int> afterCancel{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each sending thread has a serial queue for its callbacks, so up to four queues touch the
      // counters at once; that is why they are atomic.
      const platform::Queue callbacks = platform::Queue::serial("com.vexlo.test.sender." + std::to_string(t));
      for (int i = 0; i < kSendsPerThread; ++i) {
        VPSSendHandlers handlers;
        handlers.queue = callbacks;
        handlers.onFinished = [&](const VPSSendOutcome& outcome) {
          ++finished;
          if (outcome.resultCode == 0) ++taken;
        };
        // The payload is the thread number and the send number, so thread 2's send 7 carries the
        // bytes 2 and 7 and no two of the 40 payloads are equal.
        a_.connection->sendCommand(kTopic, kCommand, {{"t", token}, {"P", hvx::Data{uint8_t(t), uint8_t(i)}}},
                                   std::move(handlers));
        // One more, cancelled at once from this thread: nothing of it may run.
        VPSSendHandlers cancelled;
        cancelled.queue = callbacks;
        cancelled.onAccepted = [&] { ++afterCancel; };
        cancelled.onFinished = [&](const VPSSendOutcome&) { ++afterCancel; };
        // The identifier that `sendCommand` returns goes straight to `cancelSend`. Both handlers
        // of this send add to `afterCancel`, so a single late callback of either kind makes the
        // count nonzero.
        a_.connection->cancelSend(a_.connection->sendCommand(kTopic, kCommand, {{"t", token}}, std::move(cancelled)));
      }
    });
  }
  // Joining only proves that all sends were asked for; their outcomes arrive later on the callback
  // queues, so the test waits for them separately.
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(until([&] { return finished == kThreads * kSendsPerThread; }));
  EXPECT_EQ(taken.load(), kThreads * kSendsPerThread);
  EXPECT_EQ(afterCancel.load(), 0);
  // Each message reached b (the cancelled ones may have gone out before their cancel: at most
  // twice as many).
  ASSERT_TRUE(until([&] { return b_.listener->pushes >= kThreads * kSendsPerThread; }));
  EXPECT_LE(b_.listener->pushes.load(), 2 * kThreads * kSendsPerThread);
  // The listener's queue may still be running, so the list is read under its lock.
  std::lock_guard<std::mutex> lock(b_.listener->mutex);
  // One `true` and nothing else means that b's connection came up once and did not drop or
  // reconnect under the load.
  EXPECT_EQ(b_.listener->changes, (std::vector<bool>{true}));
}

}  // namespace
