/*
 * Stress-tests one IPC listener with several blocking clients whose connections are shared between
 * threads. The fixture's message handler echoes each request's "n" back as "answer" and records
 * the connection in a mutex-guarded list. The test waits until every client is in that list, then
 * runs requesters and event senders at once, so replies and unsolicited events travel over the
 * same connections. It passes when no answer is mismatched, each client collects its full quota of
 * events and every client disconnects.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/client/BlockingServiceConnection.h"
#include "platform/ipc/IpcListener.h"
#include "platform/ipc/QLBrask.h"
#include "platform/ipc/QLBraskDictionary.h"
#include "platform/ipc/fake/ScriptedPeerCredentialSource.h"
#include "platform/runtime/ProductionEngine.h"
#include "tests/platform/ipc/IpcTestSupport.h"

namespace hvxtest {
namespace {

constexpr const char* kEndpoint = "com.example.halvix.threads";
constexpr int kClients = 4;
constexpr int kRequestsPerClient = 40;
constexpr int kEventsPerSender = 25;
constexpr int kServerSenders = 3;

class IpcConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    credentials_->setFallback(tokenFor(4001, 1, "/usr/bin/threaded"));
    std::string error;
    listener_ = platform::IpcListener::create(
        kEndpoint, platform::Queue::serial("com.example.ipc.server"),
        [this](const std::shared_ptr<platform::IpcConnection>& connection, platform::IpcPeerEvent& event) {
          if (event.type != platform::IpcPeerEvent::Type::message) return;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            // A connection delivers many messages, so it is stored only on its first; otherwise
            // the peer count would pass kClients and events would be sent twice.
            if (std::find(peers_.begin(), peers_.end(), connection) == peers_.end()) peers_.push_back(connection);
          }
          std::optional<platform::IpcMessage> reply = QLBraskCreateReply(*event.message);
          reply->body().set("answer", hvx::Value(QLGetBraskIntFromDictionary(event.message->body(), "n")));
          connection->sendReply(std::move(*reply));
        },
        [this](const std::string&) { listenerEnded_ = true; }, credentials_, &error);
    ASSERT_TRUE(listener_) << error;
    listener_->resume();
  }

  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Drops the fixture's shared references to the connections before the wait below for the
      // peer count to reach zero.
      peers_.clear();
    }
    if (listener_) listener_->cancel();
    // Both listener callbacks capture this, so teardown waits for the end callback before the
    // members they use are destroyed.
    EXPECT_TRUE(engine_.runUntil([&] { return listenerEnded_.load() && listener_->peerCount() == 0; }, 10));
  }

  // Declared first, so it is destroyed after the other members.
  platform::ProductionEngine engine_;
  TemporaryRoot root_;
  std::shared_ptr<platform::ScriptedPeerCredentialSource> credentials_ =
      std::make_shared<platform::ScriptedPeerCredentialSource>();
  std::shared_ptr<platform::IpcListener> listener_;
  std::atomic<bool> listenerEnded_{false};
  std::mutex mutex_;
  std::vector<std::shared_ptr<platform::IpcConnection>> peers_;
};

TEST_F(IpcConcurrencyTest, RepliesFindTheirSendersAcrossThreadsWhileEventsFlowBack) {
  std::vector<std::unique_ptr<hvx::client::BlockingServiceConnection>> clients;
  for (int i = 0; i < kClients; ++i) {
    std::string error;
    clients.push_back(hvx::client::BlockingServiceConnection::connect(kEndpoint, &error));
    ASSERT_TRUE(clients.back()) << error;
    // This warm-up request makes the server learn of the connection, since peers are recorded only
    // when a message arrives.
    ASSERT_TRUE(clients.back()->sendWithReply(messageWith("n", hvx::Value(0)), 10));
  }
  ASSERT_TRUE(engine_.runUntil([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    return peers_.size() == kClients;
  }, 10));

  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  // Two threads per client share its connection; each sends requests and checks each answer.
  for (int c = 0; c < kClients; ++c) {
    for (int half = 0; half < 2; ++half) {
      threads.emplace_back([&, c, half] {
        for (int i = 0; i < kRequestsPerClient / 2; ++i) {
          // Each request gets its own number, so a reply routed to the wrong thread or client
          // shows up as a mismatch. Client 3, half 1, i 19 gives 3000 + 500 + 19 + 1 = 3520.
          const int64_t n = c * 1000 + half * 500 + i + 1;
          platform::IpcReply reply = clients[c]->sendWithReply(messageWith("n", hvx::Value(n)), 10);
          if (!reply || QLGetBraskIntFromDictionary(reply.message->body(), "answer") != n) ++mismatches;
        }
      });
    }
  }
  std::vector<std::shared_ptr<platform::IpcConnection>> peers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy lets senders iterate without holding the mutex the message handler needs. They
    // capture it by reference, so it must outlive the joins.
    peers = peers_;
  }
  for (int s = 0; s < kServerSenders; ++s) {
    threads.emplace_back([&peers, s] {
      for (int i = 0; i < kEventsPerSender; ++i) {
        for (const auto& peer : peers) {
          platform::IpcMessage event = messageWith("event", hvx::Value(int64_t{s * 100 + i}));
          event.setKind(platform::FrameKind::event);
          peer->send(std::move(event));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  for (auto& client : clients) {
    int events = 0;
    while (client->nextEvent(10)) {
      // Each client is due 3 * 25 = 75 events; stopping there avoids one more wait on an empty
      // queue.
      if (++events == kServerSenders * kEventsPerSender) break;
    }
    EXPECT_EQ(events, kServerSenders * kEventsPerSender);
  }
  for (auto& client : clients) client->close();
  for (auto& client : clients) EXPECT_TRUE(client->waitForDisconnect(10));
}

}  // namespace
}  // namespace hvxtest
