/*
 * Forks a client process that talks to the channel manager over a socket in a temporary directory,
 * while the parent plays the daemon. The child follows a fixed script and reports the first failed
 * step as its exit status; the parent records each handler call and answers in the order the
 * script expects. The parent must run the engine for anything to be delivered, and it reaps the
 * child with waitpid. Two tests carry the same exchange through the packet-buffer and the
 * protocol-handler mode, and one checks that a wrong owner or an unknown destination is refused.
 * The script and the parents' replies have to be changed together.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/pairing/channels/HVXClientChannelManager.h"
#include "platform/client/NexusClientChannel.h"
#include "platform/instances/Instances.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/netagent/SocketNetworkAgentRegistration.h"
#include "platform/nexus/fake/FakeNexusController.h"
#include "platform/procfs/ProcessIdentity.h"
#include "platform/runtime/TestEngine.h"
#include "platform/vif/fake/FakeVirtualInterface.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using ForkedChannelManager = hvx::pairing::HVXClientChannelManager;
using ForkedBytes = std::vector<uint8_t>;

// The client's script, run in the child: exit 0 when every step went as expected, else the
// number of the step that failed.
int runForkedClient(const std::filesystem::path& socket, const std::string& destination) {
  platform::NetworkAgentRequest request;
  request.clientUUID.fill(0x5C);
  request.host = destination;
  request.port = 1;
  platform::NexusClientChannel::Connected connected = platform::NexusClientChannel::connect(socket, request, 10000);
  // A refusal is reported as 20 plus its value, which keeps it apart from the step numbers 2 to 8.
  // Plain 2 means there was no channel and no reason given.
  if (!connected.channel) return connected.refusal ? 20 + static_cast<int>(*connected.refusal) : 2;
  platform::NexusClientChannel& channel = *connected.channel;
  // Send returns 0 on success, so any other value fails the step.
  if (channel.send(ForkedBytes{'p', 'i', 'n', 'g'}, ForkedBytes{'m'}) != 0) return 3;
  std::optional<platform::NexusClientChannel::Datagram> answer = channel.receive(10000);
  // A missing answer, wrong data and wrong metadata all end in the same status, 4.
  if (!answer || answer->data != ForkedBytes{'p', 'o', 'n', 'g'} || answer->metadata != ForkedBytes{'M', 'M'}) return 4;
  std::optional<platform::NexusClientChannel::Datagram> plain = channel.receive(10000);
  // On this side a datagram without metadata shows up as an empty vector; the daemon's handlers
  // get a null pointer instead.
  if (!plain || plain->data != ForkedBytes{'z'} || !plain->metadata.empty()) return 5;
  if (channel.send(ForkedBytes{'x'}) != 0) return 6;
  // Metadata the body cannot carry is refused on this side too.
  if (channel.send(ForkedBytes{'y'}, ForkedBytes(65536, 1)) == 0) return 7;
  // Wait for the daemon's last word, then close.
  if (!channel.receive(10000)) return 8;
  // This close is what the daemon's handler sees as its third call, the one carrying an error.
  channel.close();
  return 0;
}

// A copy of one handler call, since the pointers passed in are not kept after it returns. The
// optional metadata keeps a null pointer distinct from metadata that is present.
struct ForkedReceived {
  ForkedBytes data;
  std::optional<ForkedBytes> metadata;
  std::optional<HVXError> error;
};

// Shared setup: the engine, a fresh directory for the socket and a sink that records log text for
// later checks. TearDown also runs when an ASSERT leaves the body early, so an installed manager
// does not carry over into the next test, and it runs before the members are destroyed.
class ClientChannelForkedClientFixture : public ::testing::Test {
 protected:
  void TearDown() override { hvx::Instances::resetForTesting(); }

  platform::TestEngine engine;
  hvx::test::TemporaryDirectory directory{"hvx-chan"};
  std::shared_ptr<hvx::RecordingLogSink> sink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scopedSink{sink};
};

}  // namespace

// Packet-buffer mode with a named owner. The fork has to come before the registration, because the
// owner is identified by the child's pid and start time. The engine is first run after the handler
// is registered. From there each side waits for the other: ping, then pong and z, then x, then e,
// then the client's close.
TEST_F(ClientChannelForkedClientFixture, DatagramsGoBothWaysAndTheCloseReachesTheOwner) {
  const std::filesystem::path socket = directory.path() / "agent";
  auto registration = std::make_shared<platform::SocketNetworkAgentRegistration>(socket);
  auto controller = std::make_shared<platform::FakeNexusController>();
  ForkedChannelManager::Dependencies dependencies;
  dependencies.interfaces = std::make_shared<platform::FakeVirtualInterfaceFactory>();
  dependencies.makeNexusController = [controller](const std::string&) { return controller; };
  dependencies.registration = registration;
  auto manager = ForkedChannelManager::create(dependencies);
  ASSERT_TRUE(manager);
  hvx::Instances::installForTesting<::HVXClientChannelManager>(std::static_pointer_cast<::HVXClientChannelManager>(manager));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Leaves through _exit so the child runs none of the test framework's shutdown and does not
  // flush output buffers copied from the parent.
  if (child == 0) ::_exit(runForkedClient(socket, "session:X"));

  // Only the child's process may take the session's channel.
  std::optional<uint64_t> childStart;
  // A pid can be reused after a process ends, so the start time is needed to pin down this one
  // process. The lookup is retried in case it fails at first.
  for (int tries = 0; tries < 100 && !childStart; ++tries) childStart = platform::ProcessIdentity::startTime(child);
  ASSERT_TRUE(childStart);
  std::shared_ptr<::HVXClientChannel> channel;
  std::vector<ForkedReceived> received;
  manager->registerClientChannelDestinationOwnerConnectHandler(
      "session:X", HVXClientChannelOwner{child, *childStart},
      [&](const std::string&, const std::shared_ptr<::HVXClientChannel>& given) {
        channel = given;
        // Set before connecting, so the client's ping cannot arrive without a handler.
        channel->setPacketBufferHandler([&received](HVXLinkPacketBuffer* buffer, const uint8_t* metadata, uint32_t size,
                                                    const std::optional<HVXError>& error) {
          hvx::LinkPacketBufferPtr owned(buffer);
          ForkedReceived one;
          // The closing call may come without a buffer; data then stays empty.
          if (owned) one.data.assign(owned->data, owned->data + owned->length);
          // Ping arrives with metadata m, while x was sent without any and leaves this unset,
          // which is checked below.
          if (metadata) one.metadata = ForkedBytes(metadata, metadata + size);
          one.error = error;
          received.push_back(std::move(one));
          return true;
        });
        channel->connectWithTransportThread();
      });

  EXPECT_TRUE(engine.runUntil([&] { return !received.empty(); }, 20));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].data, (ForkedBytes{'p', 'i', 'n', 'g'}));
  EXPECT_EQ(received[0].metadata, ForkedBytes{'m'});

  const ForkedBytes pong{'p', 'o', 'n', 'g'}, meta{'M', 'M'}, plain{'z'};
  // The two answers that script steps 4 and 5 wait for: pong with metadata MM, then z with none.
  // Empty metadata is passed as null with size 0, and each write says no more is coming, so
  // neither waits for a later flush.
  for (const auto& [data, metadata] : {std::pair{pong, meta}, std::pair{plain, ForkedBytes{}}}) {
    hvx::LinkPacketBufferPtr packet(HVXLinkPacketBufferCreateWithStart(0));
    std::copy(data.begin(), data.end(), packet->data);
    packet->length = static_cast<int64_t>(data.size());
    EXPECT_TRUE(channel->writePacketBufferMetaDataMetadataSizeMoreComing(
        packet.get(), metadata.empty() ? nullptr : metadata.data(), static_cast<uint32_t>(metadata.size()), false));
  }
  // The client sends x only after checking both answers, so its arrival shows they were accepted.
  EXPECT_TRUE(engine.runUntil([&] { return received.size() >= 2; }, 20));
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received[1].data, ForkedBytes{'x'});
  EXPECT_FALSE(received[1].metadata);

  hvx::LinkPacketBufferPtr last(HVXLinkPacketBufferCreateWithStart(0));
  last->data[0] = 'e';
  last->length = 1;
  // The client blocks on this last datagram before closing, so the channel is still open while x
  // is being checked.
  EXPECT_TRUE(channel->writePacketBufferMetaDataMetadataSizeMoreComing(last.get(), nullptr, 0, false));
  EXPECT_TRUE(engine.runUntil([&] { return received.size() >= 3; }, 20));
  ASSERT_EQ(received.size(), 3u);
  ASSERT_TRUE(received[2].error);
  // The client's ordinary close also arrives as an error, here with code 9001, in a call of its
  // own after the data.
  EXPECT_EQ(received[2].error->code(), 9001);
  EXPECT_TRUE(channel->closed());
  // Once closed, the channel turns a write down by returning false.
  EXPECT_FALSE(channel->writePacketBufferMetaDataMetadataSizeMoreComing(last.get(), nullptr, 0, false));

  int status = -1;
  // A blocking wait is enough here: the client has already closed its channel and has nothing left
  // to ask of the daemon. Status 0 means every step of the script passed.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Both ways of being refused at connect time: a destination whose registered owner is another
// process, and one with no registration. The client gets the same refusal for each, so the log
// text is what tells them apart.
TEST_F(ClientChannelForkedClientFixture, AClientOfAnotherProcessOrAnUnknownDestinationIsRefused) {
  const std::filesystem::path socket = directory.path() / "agent";
  auto registration = std::make_shared<platform::SocketNetworkAgentRegistration>(socket);
  auto controller = std::make_shared<platform::FakeNexusController>();
  ForkedChannelManager::Dependencies dependencies;
  dependencies.interfaces = std::make_shared<platform::FakeVirtualInterfaceFactory>();
  dependencies.makeNexusController = [controller](const std::string&) { return controller; };
  dependencies.registration = registration;
  auto manager = ForkedChannelManager::create(dependencies);
  ASSERT_TRUE(manager);
  int connects = 0;
  // The owner named is this process, not the child.
  manager->registerClientChannelDestinationOwnerConnectHandler(
      "session:Y", HVXClientChannelOwner{::getpid(), platform::ProcessIdentity::startTime(::getpid()).value_or(0)},
      [&](const auto&, const auto&) { ++connects; });
  for (const char* destination : {"session:Y", "session:unknown"}) {
    SCOPED_TRACE(destination);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(runForkedClient(socket, destination));
    int status = -1;
    // Polls with WNOHANG inside the engine's loop because the child is waiting for the daemon's
    // reply. A blocking waitpid would stop the engine from answering, and neither side would move.
    bool ended = engine.runUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status));
    // The script ends at its connect step, so the status is the refusal value plus 20 and no
    // datagram was exchanged.
    EXPECT_EQ(WEXITSTATUS(status), 20 + static_cast<int>(platform::NetworkAgentRefusal::refused));
    // The refused client's close reaches the manager, which forgets its channel.
    engine.runUntil([] { return false; }, 0.05);
  }
  // The registered handler must not run for a refused client.
  EXPECT_EQ(connects, 0);
  EXPECT_TRUE(sink->containsText("is not its owner"));
  EXPECT_TRUE(sink->containsText("Failed finding connectHandler for for destination session:unknown"));
  EXPECT_TRUE(sink->containsText("Client closed nexus"));
}

// The same client script against an owner that connects in protocol-handler mode: the client's
// side of the channel is the same in both modes.
TEST_F(ClientChannelForkedClientFixture, AProtocolHandlerChannelCarriesDatagramsBothWaysUntilTheClientCloses) {
  const std::filesystem::path socket = directory.path() / "agent";
  auto registration = std::make_shared<platform::SocketNetworkAgentRegistration>(socket);
  ForkedChannelManager::Dependencies dependencies;
  dependencies.interfaces = std::make_shared<platform::FakeVirtualInterfaceFactory>();
  auto controller = std::make_shared<platform::FakeNexusController>();
  dependencies.makeNexusController = [controller](const std::string&) { return controller; };
  dependencies.registration = registration;
  auto manager = ForkedChannelManager::create(dependencies);
  ASSERT_TRUE(manager);
  hvx::Instances::installForTesting<::HVXClientChannelManager>(std::static_pointer_cast<::HVXClientChannelManager>(manager));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(runForkedClient(socket, "session:PH"));

  std::shared_ptr<::HVXClientChannel> channel;
  std::vector<ForkedReceived> received;
  // Registered without an owner, so neither the child's pid nor its start time is needed to let it
  // in.
  manager->registerClientChannelDestinationConnectHandler(
      "session:PH", [&](const std::string&, const std::shared_ptr<::HVXClientChannel>& given) {
        channel = given;
        channel->setReadHandler([&received](const uint8_t* datagram, uint32_t size, const uint8_t* metadata,
                                            uint32_t metadataSize, const std::optional<HVXError>& error) {
          ForkedReceived one;
          // Null pointers leave the fields empty, as they may be in the closing call. The bytes
          // are copied because received is read after the handler has returned.
          if (datagram) one.data.assign(datagram, datagram + size);
          if (metadata) one.metadata = ForkedBytes(metadata, metadata + metadataSize);
          one.error = error;
          received.push_back(std::move(one));
          return true;
        });
        channel->connectWithProtocoHandler();
      });

  ASSERT_TRUE(engine.runUntil([&] { return !received.empty(); }, 20));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].data, (ForkedBytes{'p', 'i', 'n', 'g'}));
  EXPECT_EQ(received[0].metadata, ForkedBytes{'m'});
  // The base type does not serve here: the port's bound pid is reached through the implementation
  // class, so the channel is cast down and checked before use.
  auto held = std::dynamic_pointer_cast<hvx::pairing::HVXClientChannel>(channel);
  ASSERT_TRUE(held && held->nwChannel());
  EXPECT_EQ(held->nwChannel()->boundPid(), child);  // the client port is the child's

  const ForkedBytes pong{'p', 'o', 'n', 'g'}, meta{'M', 'M'}, plain{'z'};
  // The protocol write takes raw bytes with explicit lengths, 4 for pong and 2 for MM, and has no
  // flag for more to come. These are the same two answers the script expects at steps 4 and 5.
  EXPECT_TRUE(channel->writeDatagramDatagramSizeMetaDataMetadataSize(pong.data(), 4, meta.data(), 2));
  EXPECT_TRUE(channel->writeDatagramDatagramSizeMetaDataMetadataSize(plain.data(), 1, nullptr, 0));
  ASSERT_TRUE(engine.runUntil([&] { return received.size() >= 2; }, 20));
  EXPECT_EQ(received[1].data, ForkedBytes{'x'});
  EXPECT_FALSE(received[1].metadata);

  const ForkedBytes last{'e'};
  // Releases the client from its last receive; its close then becomes the third recorded call.
  EXPECT_TRUE(channel->writeDatagramDatagramSizeMetaDataMetadataSize(last.data(), 1, nullptr, 0));
  ASSERT_TRUE(engine.runUntil([&] { return received.size() >= 3; }, 20));
  ASSERT_EQ(received.size(), 3u);
  ASSERT_TRUE(received[2].error);
  EXPECT_EQ(received[2].error->code(), 9001);
  EXPECT_TRUE(channel->closed());
  // The protocol write is refused after the close just as the packet-buffer write is.
  EXPECT_FALSE(channel->writeDatagramDatagramSizeMetaDataMetadataSize(last.data(), 1, nullptr, 0));

  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
