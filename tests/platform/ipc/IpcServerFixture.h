/*
 * Runs an IpcListener and its clients in one process, with their handlers on the main queue of a
 * TestEngine. A test calls listen(), then connectAs() for each client, and runs the engine to let
 * events through. The handlers append what they get to the fixture's vectors, which the test then
 * inspects.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/client/ServiceConnection.h"
#include "platform/ipc/IpcListener.h"
#include "platform/ipc/fake/ScriptedPeerCredentialSource.h"
#include "platform/runtime/TestEngine.h"
#include "tests/platform/ipc/IpcTestSupport.h"

namespace hvxtest {

// A listener on the main queue of a test engine, in a temporary root, recording every event
// of every peer; in-process clients connect under identities the test chooses.
class IpcServerFixture : public ::testing::Test {
 protected:
  struct Received {
    std::shared_ptr<platform::IpcConnection> connection;
    platform::IpcPeerEvent::Type type;
    std::optional<platform::IpcMessage> message;
    std::string reason;
  };

  static constexpr const char* kEndpoint = "com.example.halvix.test";

  void SetUp() override {
    credentials_ = std::make_shared<platform::ScriptedPeerCredentialSource>();
    platform::PeerCredentialSource::setCurrentForTesting(credentials_);
  }

  // Cancels first and then runs the engine, so that handlers already queued still find the
  // listener and the vectors they write to. Only after that are the recorded connections and the
  // listener released.
  void TearDown() override {
    for (auto& connection : accepted_) connection->cancel();
    if (listener_) listener_->cancel();
    engine_.runReady();
    received_.clear();
    accepted_.clear();
    listener_.reset();
    platform::PeerCredentialSource::setCurrentForTesting(nullptr);
  }

  void listen(const std::string& name = kEndpoint) {
    std::string error;
    listener_ = platform::IpcListener::create(
        name, platform::Queue::main(),
        [this](const std::shared_ptr<platform::IpcConnection>& connection, platform::IpcPeerEvent& event) {
          // A connection is noted at its first event and kept once, however many events follow.
          if (std::find(accepted_.begin(), accepted_.end(), connection) == accepted_.end()) {
            accepted_.push_back(connection);
          }
          // The hook runs before the message is moved into received_, so it sees the message
          // intact, but received_ does not yet hold this event.
          if (onMessage && event.type == platform::IpcPeerEvent::Type::message) onMessage(connection, event);
          received_.push_back(Received{connection, event.type, std::move(event.message), event.reason});
        },
        [this](const std::string& reason) { listenerEnded_.push_back(reason); }, credentials_, &error);
    ASSERT_TRUE(listener_) << error;
    listener_->resume();
  }

  // A client connected under `token`, once the listener has accepted it.
  std::unique_ptr<hvx::client::ServiceConnection> connectAs(const platform::AuditToken& token,
                                                            const std::string& name = kEndpoint) {
    // Must be queued before connecting, so that the identity is waiting when the listener accepts
    // the client.
    credentials_->enqueue(token);
    const size_t before = listener_->peerCount();
    std::string error;
    auto client = hvx::client::ServiceConnection::connect(
        name, platform::Queue::main(), [this](platform::IpcMessage& message) { clientEvents_.push_back(std::move(message)); },
        [this](const std::string& reason) { clientDisconnects_.push_back(reason); }, &error);
    EXPECT_TRUE(client) << error;
    // Waits for the peer count to rise above its earlier value, so further clients can join
    // existing ones. A failure here is recorded without stopping, and the returned client may be
    // null.
    EXPECT_TRUE(engine_.runUntil([&] { return listener_->peerCount() > before; }, 5));
    return client;
  }

  size_t countOf(platform::IpcPeerEvent::Type type) const {
    size_t count = 0;
    for (const auto& entry : received_) count += entry.type == type;
    return count;
  }

  platform::TestEngine engine_;
  TemporaryRoot root_;
  std::shared_ptr<platform::ScriptedPeerCredentialSource> credentials_;
  std::shared_ptr<platform::IpcListener> listener_;
  // Optional: while it is empty, messages are only recorded.
  std::function<void(const std::shared_ptr<platform::IpcConnection>&, platform::IpcPeerEvent&)> onMessage;
  std::vector<Received> received_;
  std::vector<std::shared_ptr<platform::IpcConnection>> accepted_;
  std::vector<std::string> listenerEnded_;
  std::vector<platform::IpcMessage> clientEvents_;
  std::vector<std::string> clientDisconnects_;
};

}  // namespace hvxtest
