// A direct session's client channel on real threads: the global link's callbacks and the
// client's datagrams on the transport thread while the main queue ends the session.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HVXAgent/pairing/channels/HVXClientChannelManager.h"
#include "platform/foundation/HVXSessionKeys.h"
#include "platform/netagent/fake/FakeNetworkAgentRegistration.h"
#include "platform/nexus/DatagramBody.h"
#include "platform/nexus/fake/FakeNexusController.h"
#include "platform/runtime/ProductionEngine.h"
#include "platform/runtime/TransportThread.h"
#include "platform/vif/fake/FakeVirtualInterface.h"
#include "tests/HVXAgent/sessions/SessionChannelRecorders.h"
#include "tests/HVXAgent/sessions/SessionsFixture.h"

namespace {

using ConcurrentChannelSession = hvx::sessions::HVXDSession;
constexpr int kConcurrentChannelDatagrams = 300;
constexpr int kConcurrentChannelLinkEvents = 300;

}  // namespace

TEST(SessionClientChannelConcurrency, LinkCallbacksAndClientWritesWhileMainEndsTheSession) {
  platform::ProductionEngine engine;
  auto services = std::make_shared<hvx::sessions::testing::SessionsServiceCatalogue>();
  auto accounts = std::make_shared<hvx::sessions::testing::SessionsAccountRegistry>();
  auto account = std::make_shared<hvx::testing::FakeAccount>();
  account->uniqueIDValue = "ACC-concurrent";
  account->serviceValue = services->add("com.vexlo.private.ferrix.pellux.audio");
  account->enabled = true;
  accounts->stored.push_back(account);
  hvx::Instances::installForTesting<::HVXDServiceController>(services);
  hvx::Instances::installForTesting<::HVXDAccountController>(accounts);
  auto tunnel = std::make_shared<hvx::sessions::testing::ChannelRecordingTunnel>();
  hvx::Instances::installForTesting<::HVXUTunController>(tunnel);
  auto registration = std::make_shared<platform::FakeNetworkAgentRegistration>();
  auto nexus = std::make_shared<platform::FakeNexusController>();
  hvx::pairing::HVXClientChannelManager::Dependencies dependencies;
  dependencies.interfaces = std::make_shared<platform::FakeVirtualInterfaceFactory>();
  dependencies.makeNexusController = [nexus](const std::string&) { return nexus; };
  dependencies.registration = registration;
  auto manager = hvx::pairing::HVXClientChannelManager::create(dependencies);
  ASSERT_TRUE(manager);
  hvx::Instances::installForTesting<::HVXClientChannelManager>(std::static_pointer_cast<::HVXClientChannelManager>(manager));

  // The test's thread is the main queue's.
  std::shared_ptr<ConcurrentChannelSession> session = ConcurrentChannelSession::initWithAccountDestinationsOptions(
      "ACC-concurrent", {"mailto:c@example.com"},
      hvx::ValueDictionary{{std::string(HVXSessionAccountIDKey), hvx::Value("ACC-concurrent")},
                           {std::string(HVXSessionDestinationsKey), hvx::Value(hvx::Value::Array{hvx::Value("mailto:c@example.com")})},
                           {std::string(HVXSessionUniqueIDKey), hvx::Value("CONCURRENT-1")},
                           {std::string(HVXSessionTransportTypeKey), hvx::Value(int64_t{1})},
                           {std::string(HVXSessionIsInitiatorKey), hvx::Value(true)}});
  ASSERT_TRUE(session && session->useTXDirectly());
  auto links = std::make_shared<hvx::sessions::testing::SessionRecordingLinks>();
  session->setLinkManager(links);
  session->_registerClientChannel();
  platform::NetworkAgentClientPath path;
  path.request.clientUUID.fill(5);
  path.request.host = "session:CONCURRENT-1";
  path.request.port = 1;
  path.pid = ::getpid();
  ASSERT_TRUE(registration->requestFromClient(path));
  std::vector<platform::FakeNetworkAgentRegistration::Sent> sent;
  engine.runUntil(
      [&] {
        std::vector<platform::FakeNetworkAgentRegistration::Sent> more = registration->takeSent();
        for (auto& item : more) sent.push_back(std::move(item));
        return !sent.empty();
      },
      10);
  ASSERT_EQ(sent.size(), 1u);
  const int clientFd = sent[0].clientEnd.get();

  // The client sends stamped datagrams and reads whatever comes, bounded in turns and time.
  std::atomic<int> sentByClient{0};
  std::thread client([&] {
    const std::vector<uint8_t> metadata = {0x01, 0x00, 0x01, 0x02, 0x0E, 0x00, 0x02, 0x01, 0x02};
    const std::optional<std::vector<uint8_t>> body = platform::makeDatagramBody(std::vector<uint8_t>{1, 2, 3}, metadata, true);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int turn = 0; turn < 1'000'000 && sentByClient < kConcurrentChannelDatagrams &&
                       std::chrono::steady_clock::now() < giveUp;
         ++turn) {
      if (::send(clientFd, body->data(), body->size(), MSG_DONTWAIT) == static_cast<ssize_t>(body->size())) ++sentByClient;
      uint8_t in[4096];
      while (::recv(clientFd, in, sizeof in, MSG_DONTWAIT) > 0) {
      }
      pollfd p{clientFd, POLLIN, 0};
      ::poll(&p, 1, 1);
    }
  });

  // The global link: a chain of transport blocks, each a few events and a received datagram.
  std::atomic<int> linkEvents{0};
  std::function<void()> linkBurst = [&] {
    HVXTransportThreadAddBlock([&](bool cancelled) {
      if (cancelled) return;
      for (int i = 0; i < 4 && linkEvents < kConcurrentChannelLinkEvents; ++i, ++linkEvents) {
        session->linkDidRATChange(nullptr, static_cast<uint8_t>(i));
        hvx::LinkPacketBufferPtr packet = hvx::sessions::testing::channelPacketOf({9, 9});
        packet->linkID = 1;
        session->linkDidReceivePacketFromDeviceUniqueIDCbuuid(nullptr, packet.get(), std::nullopt, std::nullopt);
      }
      if (linkEvents < kConcurrentChannelLinkEvents) linkBurst();
    });
  };
  linkBurst();

  // Main ends the session part way through.
  bool ended = false;
  const bool through = engine.runUntil(
      [&] {
        if (!ended && linkEvents > kConcurrentChannelLinkEvents / 2) {
          session->_endSessionWithReason(1);
          ended = true;
        }
        return linkEvents >= kConcurrentChannelLinkEvents && sentByClient >= kConcurrentChannelDatagrams;
      },
      60);
  client.join();
  ASSERT_TRUE(through) << "link events " << linkEvents << ", sent by the client " << sentByClient;
  EXPECT_TRUE(ended);
  size_t reachedLink = 0;
  HVXTransportThreadAddSyncBlock([&](bool) { reachedLink = links->sent.size(); });
  // Every datagram that reached the link carried its stamps.
  HVXTransportThreadAddSyncBlock([&](bool) {
    for (const auto& datagram : links->sent) {
      EXPECT_EQ(datagram.linkID, 2);
      EXPECT_EQ(datagram.trafficClass, 0x0102);
    }
  });
  EXPECT_GT(reachedLink, 0u);
  EXPECT_EQ(session->state(), ConcurrentChannelSession::kStateEnded);
  registration->closeFromClient(path.request.clientUUID);
  session.reset();
  hvx::Instances::resetForTesting();
}
