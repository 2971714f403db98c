// A session's client data channel: its registration, the direct path to the global link over the
// real channel with a test client, the global link's events as the client sees them, the bounded
// cache with a stalled client, and the bridge to a tunnel socket over a real socket pair.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/pairing/channels/HVXClientChannelManager.h"
#include "HVXAgent/sessions/session/ClientChannelMetadata.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/netagent/fake/FakeNetworkAgentRegistration.h"
#include "platform/nexus/DatagramBody.h"
#include "platform/nexus/fake/FakeNexusController.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/TransportThread.h"
#include "platform/vif/fake/FakeVirtualInterface.h"
#include "tests/HVXAgent/sessions/SessionChannelRecorders.h"
#include "tests/HVXAgent/sessions/SessionsFixture.h"

namespace {

using ChannelSession = hvx::sessions::HVXDSession;
using namespace hvx::sessions::testing;

constexpr const char* kChannelCallingService = "com.vexlo.private.ferrix.pellux.audio";

// Builds one metadata field: a type byte, the length in two bytes with the high one first, then
// the value. channelField(14, {0x01, 0x02}) gives 0E 00 02 01 02. A value must stay below 65536
// bytes, since higher bits of its size are cut off.
ChannelBytes channelField(uint8_t type, const ChannelBytes& value) {
  ChannelBytes out{type, static_cast<uint8_t>(value.size() >> 8), static_cast<uint8_t>(value.size())};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// Puts fields one after the other with nothing between them; each field's own length tells where
// the next begins.
ChannelBytes channelJoin(const std::vector<ChannelBytes>& parts) {
  ChannelBytes out;
  for (const ChannelBytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

class SessionClientChannelFixture : public SessionsFixture {
 protected:
  void SetUp() override {
    SessionsFixture::SetUp();
    recorder_->linkType = 1;
    hvx::Instances::installForTesting<::HVXUTunController>(recorder_);
    addAccount("ACC-calling", services_->add(kChannelCallingService), {});
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    SessionsFixture::TearDown();
  }
  void useRecordingManager() { hvx::Instances::installForTesting<::HVXClientChannelManager>(manager_); }
  // A session whose client talks to the global link directly.
  std::shared_ptr<ChannelSession> directSession(const std::string& id = "DIRECT-1") {
    auto session = ChannelSession::initWithAccountDestinationsOptions(
        "ACC-calling", {"mailto:c@example.com"}, outgoingOptions(id, {"mailto:c@example.com"}, "ACC-calling"));
    if (session) session->setLinkManager(links_);
    return session;
  }
  // A session whose client gets tunnel sockets, `hint` of them.
  std::shared_ptr<ChannelSession> socketSession(int64_t hint = 1, const std::string& id = "SOCKET-1") {
    hvx::ValueDictionary options = outgoingOptions(id);
    options.set(std::string(HVXSessionConnectionCountHintKey), hvx::Value(hint));
    auto session = ChannelSession::initWithAccountDestinationsOptions(kSessionsAccountID, {"mailto:c@example.com"}, options);
    if (session) session->setLinkManager(links_);
    return session;
  }
  // Opens the session's sockets; each is one end of a SOCK_SEQPACKET pair whose other end the
  // test keeps (returned in open order: main, extra 0, extra 1, ...).
  std::vector<int> openSockets(const std::shared_ptr<ChannelSession>& session) {
    session->openSocketToDevice("DEV-1");
    std::vector<int> peers;
    for (size_t i = 0; i < recorder_->opens.size(); ++i) {
      int pair[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
      fds_.push_back(pair[1]);
      peers.push_back(pair[1]);
      recorder_->opens[i].completion(std::nullopt, 0, std::nullopt, 0, pair[0], std::nullopt);
    }
    engine_.runReady();
    return peers;
  }
  void runAll() {
    for (int i = 0; i < 4; ++i) engine_.runReady();
  }
  // The channel's side of a session belongs to the transport thread: its calls are made there.
  static void onTransport(const std::function<void()>& call) { platform::transportQueue().sync([&] { call(); }); }
  // A stalled client channel that `session` connected, the connection run to its end.
  struct StalledChannelSettings {
    int accepting = 0;  // packets it takes before it stalls; -1 every one
    bool metadataOn = true;
  };
  std::shared_ptr<StalledClientChannel> connectStalledChannel(const std::shared_ptr<ChannelSession>& session,
                                                              StalledChannelSettings settings) {
    auto channel = std::make_shared<StalledClientChannel>();
    channel->accepting = settings.accepting;
    channel->metadataOn = settings.metadataOn;
    session->clientChannelDidConnect(channel);
    runAll();
    return channel;
  }
  // Writes `count` packets (first byte = number from `first`) towards the client.
  void writePackets(const std::shared_ptr<ChannelSession>& session, const std::shared_ptr<::HVXClientChannel>& channel,
                    int count, int first = 1) {
    onTransport([&] {
      for (int i = 0; i < count; ++i) {
        hvx::LinkPacketBufferPtr packet = channelPacketOf({static_cast<uint8_t>(first + i), 0xEE});
        session->writeToClientChannelPacketBufferMetaDataMetadataSize(channel, packet.get(), nullptr, 0);
      }
    });
  }
  static std::vector<int> packetNumbers(const std::vector<std::shared_ptr<HVXClientChannelData>>& cache) {
    std::vector<int> out;
    for (const auto& item : cache) out.push_back(item->packetBuffer() ? item->packetBuffer()->data[0] : -1);
    return out;
  }

  std::shared_ptr<ChannelRecordingTunnel> recorder_ = std::make_shared<ChannelRecordingTunnel>();
  std::shared_ptr<SessionRecordingLinks> links_ = std::make_shared<SessionRecordingLinks>();
  std::shared_ptr<RecordingChannelManager> manager_ = std::make_shared<RecordingChannelManager>();
  std::vector<int> fds_;
};

// The real channel manager over the fake interface, nexus and agent registration, with a test
// client that asks for the session's destination.
class SessionRealChannelFixture : public SessionClientChannelFixture {
 protected:
  void SetUp() override {
    SessionClientChannelFixture::SetUp();
    hvx::pairing::HVXClientChannelManager::Dependencies dependencies;
    dependencies.interfaces = std::make_shared<platform::FakeVirtualInterfaceFactory>();
    // Each request for a controller gets the same fake, whatever name is asked for.
    dependencies.makeNexusController = [this](const std::string&) { return nexus_; };
    dependencies.registration = registration_;
    realManager_ = hvx::pairing::HVXClientChannelManager::create(dependencies);
    ASSERT_TRUE(realManager_);
    hvx::Instances::installForTesting<::HVXClientChannelManager>(
        std::static_pointer_cast<::HVXClientChannelManager>(realManager_));
  }
  // The client asks for "session:<ID>" with metadata on and takes its end of the channel.
  bool clientConnects(const std::shared_ptr<ChannelSession>& session, pid_t pid = ::getpid(), uint64_t startTime = 77) {
    // Plays the client's side from request to connected channel. The result is false both when the
    // registration refuses the request and when it doesn't hand out exactly one channel end, so
    // callers can't tell the two apart.
    platform::NetworkAgentClientPath path;
    path.request.clientUUID.fill(7);
    path.request.host = "session:" + session->uniqueID();
    path.request.port = 1;
    path.pid = pid;
    path.startTime = startTime;
    if (!registration_->requestFromClient(path)) return false;
    // The request is answered by queued work, so that has to run before the fake is asked what it
    // sent.
    runAll();
    std::vector<platform::FakeNetworkAgentRegistration::Sent> sent = registration_->takeSent();
    if (sent.size() != 1) return false;
    // Moving the end into the fixture keeps the client connected for the rest of the test.
    clientEnd_ = std::move(sent[0].clientEnd);
    return true;
  }
  void clientSends(const ChannelBytes& datagram, const ChannelBytes& metadata) {
    std::optional<ChannelBytes> body = platform::makeDatagramBody(datagram, metadata, true);
    // A failed ASSERT in here leaves just this helper; the test goes on and fails again where it
    // waits for the result.
    ASSERT_TRUE(body);
    ASSERT_EQ(::send(clientEnd_.get(), body->data(), body->size(), 0), static_cast<ssize_t>(body->size()));
  }
  // The next body the client reads, split into metadata and datagram.
  std::optional<std::pair<ChannelBytes, ChannelBytes>> clientReads() {
    ChannelBytes body(20000);
    ssize_t got = -1;
    // The receive doesn't block, so the engine keeps running between tries and can deliver the
    // very datagram that is awaited. After the limit `got` is still -1 and the caller gets
    // nullopt.
    engine_.runUntil(
        [&] {
          got = ::recv(clientEnd_.get(), body.data(), body.size(), MSG_DONTWAIT);
          return got >= 0;
        },
        5);
    if (got < 0) return std::nullopt;
    body.resize(static_cast<size_t>(got));
    std::optional<platform::DatagramBodyParts> parts = platform::parseDatagramBody(body, true);
    if (!parts) return std::nullopt;
    return std::make_pair(ChannelBytes(parts->metadata.begin(), parts->metadata.end()),
                          ChannelBytes(parts->datagram.begin(), parts->datagram.end()));
  }

  std::shared_ptr<platform::FakeNexusController> nexus_ = std::make_shared<platform::FakeNexusController>();
  std::shared_ptr<platform::FakeNetworkAgentRegistration> registration_ =
      std::make_shared<platform::FakeNetworkAgentRegistration>();
  std::shared_ptr<hvx::pairing::HVXClientChannelManager> realManager_;
  hvx::UniqueFd clientEnd_;
};

}  // namespace

// ---- registration ----

TEST_F(SessionClientChannelFixture, RegistrationNamesTheSessionAndItsClientsProcess) {
  useRecordingManager();
  auto anyone = socketSession(1, "S-ANY");
  anyone->_registerClientChannel();
  auto owned = socketSession(1, "S-OWNED");
  // The process is given before registering, and the registration then carries it as owner; the
  // first session has none and is registered without an owner.
  owned->setClientProcess(4242, 99);
  owned->_registerClientChannel();
  ASSERT_EQ(manager_->registrations.size(), 2u);
  EXPECT_EQ(manager_->registrations[0].destination, "session:S-ANY");
  EXPECT_FALSE(manager_->registrations[0].owner);
  EXPECT_EQ(manager_->registrations[1].destination, "session:S-OWNED");
  ASSERT_TRUE(manager_->registrations[1].owner);
  EXPECT_EQ(manager_->registrations[1].owner->pid, 4242);
  EXPECT_EQ(manager_->registrations[1].owner->startTime, 99u);
}

TEST_F(SessionRealChannelFixture, AnotherProcessCannotTakeAnOwnedSessionsChannel) {
  auto session = directSession();
  session->setClientProcess(::getpid(), 77);
  session->_registerClientChannel();
  // The pid is the owner's and just the start time differs, 78 against 77. That is enough to be
  // refused, because a pid can be reused by a later process while the pair stays distinct.
  EXPECT_FALSE(clientConnects(session, ::getpid(), 78));
  EXPECT_FALSE(session->clientChannel());
}

// ---- the direct path over the real channel ----

TEST_F(SessionRealChannelFixture, ClientDatagramReachesTheGlobalLinkStamped) {
  auto session = directSession();
  session->_registerClientChannel();
  ASSERT_TRUE(clientConnects(session));
  ASSERT_TRUE(session->clientChannel());
  clientSends({'a', 'b', 'c'}, channelJoin({channelField(1, {0x02}), channelField(14, {0x01, 0x02})}));
  ASSERT_TRUE(engine_.runUntil([&] { return !links_->sent.empty(); }, 5));
  ASSERT_EQ(links_->sent.size(), 1u);
  EXPECT_EQ(links_->sent[0].sessionID, "DIRECT-1");
  EXPECT_EQ(links_->sent[0].bytes, (ChannelBytes{'a', 'b', 'c'}));
  EXPECT_EQ(links_->sent[0].linkID, 2);
  EXPECT_EQ(links_->sent[0].trafficClass, 0x0102);
}

TEST_F(SessionRealChannelFixture, MetadataOnlyDatagramRunsItsCommandsAndSendsNothing) {
  links_->signal[0] = -80;
  links_->signal[1] = 3;
  links_->signal[2] = 2;
  auto session = directSession();
  session->_registerClientChannel();
  ASSERT_TRUE(clientConnects(session));
  clientSends({}, channelJoin({channelField(4, {0x03}), channelField(13, {0x00})}));
  ASSERT_TRUE(engine_.runUntil([&] { return links_->calls.size() >= 2; }, 5));
  EXPECT_EQ(links_->calls, (std::vector<std::string>{"default 3", "cellular"}));
  // The cellular query is answered to the client with type 13.
  std::optional<std::pair<ChannelBytes, ChannelBytes>> answer = clientReads();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, (ChannelBytes{0x0D, 0x00, 0x0C, 0xFF, 0xFF, 0xFF, 0xB0, 0, 0, 0, 3, 0, 0, 0, 2}));
  EXPECT_TRUE(answer->second.empty());
  EXPECT_TRUE(links_->sent.empty());
}

TEST_F(SessionRealChannelFixture, PreConnectionDataGoesToTheLinkAndAFailureIsKeptForTheResend) {
  links_->skeError = HVXError("LinkManager", 8006);
  auto session = directSession();
  session->_registerClientChannel();
  ASSERT_TRUE(clientConnects(session));
  clientSends({}, channelJoin({channelField(10, {3}), channelField(11, {7, 8, 9})}));
  ASSERT_TRUE(engine_.runUntil([&] { return !links_->skeSent.empty(); }, 5));
  EXPECT_EQ(links_->skeSent[0], (std::pair<std::string, hvx::Data>{"DIRECT-1", hvx::Data{7, 8, 9}}));
  EXPECT_EQ(session->skeData(), std::optional<hvx::Data>(hvx::Data{7, 8, 9}));
}

TEST_F(SessionRealChannelFixture, LinkEventsReachTheClientAsTheGlobalLinkCallsThem) {
  auto session = directSession();
  session->_registerClientChannel();
  ASSERT_TRUE(clientConnects(session));
  const hvx::ValueDictionary local{{hvx::sessions::kSessionLinkAttributeIPFamilyKey, hvx::Value(int64_t{2})},
                                   {hvx::sessions::kSessionLinkAttributeTransportKey, hvx::Value(int64_t{1})},
                                   {hvx::sessions::kSessionLinkAttributeRATKey, hvx::Value(int64_t{5})},
                                   {hvx::sessions::kSessionLinkAttributeMTUKey, hvx::Value(uint64_t{1400})}};
  const hvx::ValueDictionary remote{{hvx::sessions::kSessionLinkAttributeIPFamilyKey, hvx::Value(int64_t{1})},
                                    {hvx::sessions::kSessionLinkAttributeTransportKey, hvx::Value(int64_t{2})},
                                    {hvx::sessions::kSessionLinkAttributeRATKey, hvx::Value(int64_t{4})}};
  // Moves the clock on before any event, so that the packet time compared at the end can't be one
  // left from the setup.
  engine_.advance(10);
  // The events run on the transport thread, as the link would call them. The block borrows `local`
  // and `remote`; the reads below wait for its results while both are still alive.
  HVXTransportThreadAddBlock([&](bool) {
    // Expected as type 2 with 9 bytes: link 3, then local family 2, transport 1, RAT 5 and MTU
    // 1400 as 0578, then remote family 1, transport 2 and RAT 4. The remote side has no MTU in the
    // event.
    session->linkDidConnectUnderlyingLinkLocalAttributesRemoteAttributes(nullptr, 3, local, remote);
    // A change that did not succeed is not passed on: the expected list has no entry between the
    // connected event and the first report.
    session->linkDidDefaultUnderlyingLinkChangeSucceededCurrentDefaultLinkID(nullptr, false, 4);
    // The delay of 250 is the FA at the end of an eight-byte value, after a four-byte 1. The
    // report without attributes that follows still reaches the client, as type 0x11 with length 0.
    session->linkDidReceiveReportEvent(nullptr, {{hvx::sessions::kSessionLinkAttributeAcceptDelayKey, hvx::Value(uint64_t{250})}});
    session->linkDidReceiveReportEvent(nullptr, {});
    // The length travels in the single value byte of type 10, so 300 bytes can't be announced and
    // are dropped with a log. The next call, with 2 bytes, arrives as length 2 and the data.
    session->linkDidReceiveSKEData(nullptr, hvx::Data(300, 0x5A));
    session->linkDidReceiveSKEData(nullptr, hvx::Data(2, 0x5A));
    // Neither link ID nor traffic class is set on this packet, so it arrives with no metadata at
    // all.
    hvx::LinkPacketBufferPtr plain = channelPacketOf({'p'});
    session->linkDidReceivePacketFromDeviceUniqueIDCbuuid(nullptr, plain.get(), std::nullopt, std::nullopt);
    hvx::LinkPacketBufferPtr stamped = channelPacketOf({'q'});
    stamped->linkID = 2;
    // The class reaches the client as 02 01, low byte first, whereas the 01 02 that a client sends
    // is read as 0x0102. The tests pin both directions.
    stamped->trafficClass = 0x0102;
    EXPECT_TRUE(session->linkDidReceivePacketFromDeviceUniqueIDCbuuid(nullptr, stamped.get(), std::nullopt, std::nullopt));
    EXPECT_EQ(stamped->data[0], 'q');  // still the caller's
  });
  const std::vector<std::pair<ChannelBytes, ChannelBytes>> expected = {
      {{0x02, 0x00, 0x09, 0x03, 0x02, 0x01, 0x05, 0x05, 0x78, 0x01, 0x02, 0x04}, {}},
      {{0x11, 0x00, 0x08, 0, 0, 0, 1, 0, 0, 0, 0xFA}, {}},
      {{0x11, 0x00, 0x00}, {}},
      {{0x0A, 0x00, 0x01, 0x02, 0x0B, 0x00, 0x02, 0x5A, 0x5A}, {}},
      {{}, {'p'}},
      {{0x01, 0x00, 0x01, 0x02, 0x0E, 0x00, 0x02, 0x02, 0x01}, {'q'}},
  };
  // Bodies are compared in the order of the calls, so an event that is missing, extra or out of
  // place shows as a mismatch from its index on.
  for (size_t i = 0; i < expected.size(); ++i) {
    std::optional<std::pair<ChannelBytes, ChannelBytes>> got = clientReads();
    ASSERT_TRUE(got) << "event " << i;
    EXPECT_EQ(got->first, expected[i].first) << "event " << i;
    EXPECT_EQ(got->second, expected[i].second) << "event " << i;
  }
  EXPECT_EQ(logged("key-exchange data of 300 bytes is longer than 255 bytes - dropped"), 1u);
  EXPECT_EQ(session->lastPacketTime(), platform::Clock::monotonicNow());
}

TEST_F(SessionClientChannelFixture, LinkEventsOfASessionWithoutClientChannelAreDropped) {
  useRecordingManager();
  auto session = socketSession();
  auto channel = std::make_shared<StalledClientChannel>();
  channel->accepting = -1;
  onTransport([&] {
    session->linkDidRATChange(nullptr, 4);
    session->linkDidCellularMTUChange(nullptr, 1300);
    session->didReceiveCurrentCellularSignalRawSignalStrengthSignalGrade(1, 2, 3);
    hvx::LinkPacketBufferPtr packet = channelPacketOf({'x'});
    EXPECT_TRUE(session->linkDidReceivePacketFromDeviceUniqueIDCbuuid(nullptr, packet.get(), std::nullopt, std::nullopt));
  });
  EXPECT_EQ(logged("need a client channel to send the event kClientChannelMetadataType_RATChanged"), 1u);
  EXPECT_EQ(logged("need a client channel to send the event kClientChannelMetadataType_CellularMTUChanged"), 1u);
  EXPECT_EQ(logged("need a client channel to get cellular signals"), 1u);
  EXPECT_EQ(logged("need a client channel to receive packet"), 1u);
  EXPECT_FALSE(session->clientChannel());
  EXPECT_EQ(session->lastPacketTime(), 0);
}

TEST_F(SessionClientChannelFixture, DirectChannelWithoutMetadataEndsTheSessionWith20) {
  useRecordingManager();
  auto session = directSession();
  // The direct path carries link ID and traffic class in the metadata, so a channel without it is
  // turned down before its transport is connected. The socket path accepts such a channel, as a
  // later test shows.
  auto channel = connectStalledChannel(session, {.metadataOn = false});
  EXPECT_EQ(session->reason(), ChannelSession::kEndReasonClientChannelUnusable);
  EXPECT_FALSE(session->clientChannel());
  EXPECT_EQ(channel->transportConnects, 0);
}

TEST_F(SessionClientChannelFixture, ClientChannelReadErrorEndsTheSessionWith11) {
  useRecordingManager();
  auto session = directSession();
  auto channel = connectStalledChannel(session, {});
  ASSERT_TRUE(channel->packetBufferHandler());
  onTransport([&] { EXPECT_TRUE(channel->packetBufferHandler()(nullptr, nullptr, 0, HVXError("ClientChannel", 9001))); });
  runAll();
  EXPECT_EQ(session->reason(), ChannelSession::kEndReasonClientChannelReadError);
}

// ---- the cache with a stalled client ----

TEST_F(SessionClientChannelFixture, The41stItemDropsTheOldestPacketNeverAMetadataEvent) {
  useRecordingManager();
  auto session = socketSession();
  auto channel = std::make_shared<StalledClientChannel>();
  const uint8_t event[4] = {0x05, 0x00, 0x01, 0x02};
  onTransport([&] { session->writeToClientChannelPacketBufferMetaDataMetadataSize(channel, nullptr, event, sizeof event); });
  writePackets(session, channel, 40);
  ASSERT_TRUE(channel->cachedDataForClient());
  std::vector<int> numbers = packetNumbers(*channel->cachedDataForClient());
  ASSERT_EQ(numbers.size(), 40u);
  EXPECT_EQ(numbers.front(), -1);  // the event stays first
  EXPECT_EQ(numbers[1], 2);        // packet 1 went
  EXPECT_EQ(numbers.back(), 40);
  EXPECT_EQ(channel->excessiveCachingCount(), 1);
  EXPECT_TRUE(channel->writeHandler());

  auto eventsOnly = std::make_shared<StalledClientChannel>();
  onTransport([&] {
    for (int i = 0; i < 41; ++i) {
      session->writeToClientChannelPacketBufferMetaDataMetadataSize(eventsOnly, nullptr, event, sizeof event);
    }
  });
  EXPECT_EQ(eventsOnly->cachedDataForClient()->size(), 41u);
  EXPECT_EQ(eventsOnly->excessiveCachingCount(), 1);
}

TEST_F(SessionClientChannelFixture, The161stOverflowClosesTheChannelAndEndsWith20) {
  useRecordingManager();
  auto session = socketSession();
  auto channel = std::make_shared<StalledClientChannel>();
  // The first 40 packets fill the cache, and each of the next 160 overflows it once and pushes out
  // the oldest. A count of 160 is still tolerated.
  writePackets(session, channel, 40 + 160);
  EXPECT_FALSE(channel->closed());
  EXPECT_EQ(channel->excessiveCachingCount(), 160);
  // The size is logged on the 1st, 21st, ... 141st overflow.
  EXPECT_EQ(logged("Added cachedData - total 41 cached client data to send"), 8u);
  // Overflow 161 closes the channel. It is also the next one to be logged, since 161 is 1 plus
  // eight times 20, which makes the ninth size line.
  writePackets(session, channel, 1, 201);
  EXPECT_TRUE(channel->closed());
  EXPECT_EQ(logged("Added cachedData - total"), 9u);
  EXPECT_EQ(logged("HVXClientChannel has excessively cached too many packets"), 1u);
  // A write to the closed channel is turned away with a log and doesn't overflow again.
  writePackets(session, channel, 1, 202);
  EXPECT_EQ(logged("closed"), 1u);
  runAll();
  EXPECT_EQ(session->reason(), ChannelSession::kEndReasonClientChannelUnusable);
  EXPECT_EQ(session->state(), ChannelSession::kStateEnded);
}

TEST_F(SessionClientChannelFixture, PartialDrainsKeepTheOrder) {
  useRecordingManager();
  auto session = socketSession();
  auto channel = std::make_shared<StalledClientChannel>();
  writePackets(session, channel, 5);
  ASSERT_EQ(channel->cachedDataForClient()->size(), 5u);
  // The client takes two, then stalls again.
  channel->accepting = 2;
  onTransport([&] { channel->writeHandler()(); });
  EXPECT_EQ(packetNumbers(*channel->cachedDataForClient()), (std::vector<int>{3, 4, 5}));
  ASSERT_EQ(channel->written.size(), 2u);
  EXPECT_EQ(channel->written[0].packet[0], 1);
  EXPECT_EQ(channel->written[1].packet[0], 2);
  EXPECT_GE(channel->flushes, 1);
  // A newer packet waits behind the cache.
  channel->accepting = 1;
  writePackets(session, channel, 1, 6);
  EXPECT_EQ(packetNumbers(*channel->cachedDataForClient()), (std::vector<int>{4, 5, 6}));
  channel->accepting = -1;
  onTransport([&] { channel->writeHandler()(); });
  EXPECT_TRUE(channel->cachedDataForClient()->empty());
  EXPECT_FALSE(channel->writeHandler());
  std::vector<int> order;
  for (const auto& item : channel->written) order.push_back(item.packet[0]);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST_F(SessionClientChannelFixture, PlaceholdersItemsComeFirstWhenTheClientConnects) {
  useRecordingManager();
  auto session = directSession();
  onTransport([&] {
    for (uint8_t n = 1; n <= 3; ++n) {
      hvx::LinkPacketBufferPtr packet = channelPacketOf({n});
      packet->linkID = 1;
      session->linkDidReceivePacketFromDeviceUniqueIDCbuuid(nullptr, packet.get(), std::nullopt, std::nullopt);
    }
  });
  ASSERT_EQ(manager_->placeholders.size(), 1u);
  EXPECT_EQ(session->clientChannel(), manager_->placeholders[0]);
  EXPECT_EQ(manager_->placeholders[0]->cachedDataForClient()->size(), 3u);
  auto channel = connectStalledChannel(session, {.accepting = -1});
  EXPECT_EQ(session->clientChannel(), channel);
  EXPECT_EQ(channel->transportConnects, 1);
  hvx::LinkPacketBufferPtr newer = channelPacketOf({4});
  onTransport([&] { session->linkDidReceivePacketFromDeviceUniqueIDCbuuid(nullptr, newer.get(), std::nullopt, std::nullopt); });
  ASSERT_EQ(channel->written.size(), 4u);
  for (uint8_t i = 0; i < 4; ++i) EXPECT_EQ(channel->written[i].packet, (ChannelBytes{static_cast<uint8_t>(i + 1)}));
  EXPECT_EQ(channel->written[0].metadata, (ChannelBytes{0x01, 0x00, 0x01, 0x01, 0x0E, 0x00, 0x02, 0x00, 0x00}));
  EXPECT_TRUE(channel->written[3].metadata.empty());
}

TEST_F(SessionClientChannelFixture, NoChannelOnTheSocketPathDropsWithALog) {
  useRecordingManager();
  auto session = socketSession();
  // A null channel is dropped here, where a direct session would have cached the packet in a
  // placeholder.
  writePackets(session, nullptr, 1);
  EXPECT_EQ(logged("HVXClientChannel is nil - dropping packetBuffer"), 1u);
  EXPECT_TRUE(manager_->placeholders.empty());
}

// ---- the tunnel-socket bridge over real socket pairs ----

TEST_F(SessionClientChannelFixture, SocketDatagramsBecomeClientPacketsOf2000BytesAtMost) {
  useRecordingManager();
  // Comes back as the 07 in the link-connected event below, which shows that the event is built
  // from what the tunnel controller answers.
  recorder_->radioAccessTechnology = 7;
  auto session = socketSession();
  std::vector<int> peers = openSockets(session);
  ASSERT_EQ(peers.size(), 1u);
  auto channel = connectStalledChannel(session, {.accepting = -1});
  EXPECT_EQ(session->connectionClaimed(), 1u);
  EXPECT_EQ(recorder_->linkInformationAsked, (std::vector<std::string>{"SOCKET-1"}));
  // 2500 bytes are more than the 2000 that one read takes. On a SOCK_SEQPACKET socket the rest of
  // the message is discarded, so the next packet is "hi" and not the remaining 500 bytes.
  const ChannelBytes large(2500, 0x42);
  ASSERT_EQ(::send(peers[0], large.data(), large.size(), 0), 2500);
  ASSERT_EQ(::send(peers[0], "hi", 2, 0), 2);
  ASSERT_TRUE(engine_.runUntil([&] { return channel->written.size() >= 3; }, 5));
  // The link-connected event first (from the link information), then the two datagrams.
  EXPECT_EQ(channel->written[0].metadata,
            (ChannelBytes{0x02, 0x00, 0x09, 0x01, 0x02, 0x02, 0x07, 0x05, 0xAA, 0x01, 0x02, 0x00}));
  EXPECT_EQ(channel->written[1].packet.size(), 2000u);
  EXPECT_EQ(channel->written[2].packet, (ChannelBytes{'h', 'i'}));
  // Datagrams from a tunnel socket have no stamps of their own, so both get link ID 1 and traffic
  // class 0.
  const ChannelBytes stamp = {0x01, 0x00, 0x01, 0x01, 0x0E, 0x00, 0x02, 0x00, 0x00};
  EXPECT_EQ(channel->written[1].metadata, stamp);
  EXPECT_EQ(channel->written[2].metadata, stamp);
  // The client's packets go to the socket, without their metadata.
  EXPECT_TRUE(channel->clientWrites({'u', 'p'}, channelField(1, {5})));
  char back[16];
  // Two bytes, so the metadata field was taken off before the write. The datagram is already there
  // without running the engine, because the client's write goes to the socket at once.
  EXPECT_EQ(::recv(peers[0], back, sizeof back, MSG_DONTWAIT), 2);
  EXPECT_EQ(back[0], 'u');
}

TEST_F(SessionClientChannelFixture, ChannelWithoutMetadataGetsBareDatagramsAndNoLinkEvent) {
  useRecordingManager();
  auto session = socketSession();
  std::vector<int> peers = openSockets(session);
  auto channel = connectStalledChannel(session, {.accepting = -1, .metadataOn = false});
  ASSERT_EQ(::send(peers[0], "ab", 2, 0), 2);
  ASSERT_TRUE(engine_.runUntil([&] { return !channel->written.empty(); }, 5));
  // Gives a late link event the chance to show up before the count is checked.
  runAll();
  ASSERT_EQ(channel->written.size(), 1u);
  EXPECT_TRUE(channel->written[0].metadata.empty());
  EXPECT_TRUE(recorder_->linkInformationAsked.empty());
}

TEST_F(SessionClientChannelFixture, EndOfStreamStopsReadingWithoutEndingTheSession) {
  useRecordingManager();
  auto session = socketSession();
  std::vector<int> peers = openSockets(session);
  auto channel = connectStalledChannel(session, {.accepting = -1, .metadataOn = false});
  ::shutdown(peers[0], SHUT_RDWR);
  // The shutdown makes the session's read return 0 bytes, which is taken as the end of the stream
  // and not as an empty datagram for the client.
  ASSERT_TRUE(engine_.runUntil([&] { return logged("read returned 0 bytes") > 0; }, 5));
  // Reading is suspended: polling again does not read again.
  engine_.runUntil([] { return false; }, 0.2);
  // A socket at its end stays readable, so if the session still watched it, each poll would add
  // another such line.
  EXPECT_EQ(logged("read returned 0 bytes"), 1u);
  runAll();
  EXPECT_NE(session->state(), ChannelSession::kStateEnded);
  EXPECT_TRUE(channel->written.empty());
}

TEST_F(SessionClientChannelFixture, WriteErrorOnTheTunnelSocketEndsWith15) {
  useRecordingManager();
  auto session = socketSession();
  std::vector<int> peers = openSockets(session);
  auto channel = connectStalledChannel(session, {.metadataOn = false});
  ::close(peers[0]);
  // The descriptor is closed already, and its number may be in use again by the time TearDown
  // closes the list.
  fds_.erase(std::find(fds_.begin(), fds_.end(), peers[0]));
  // The client's write counts as handled although the socket's peer is gone. The failure shows in
  // the log and, after the queued work, in the end reason.
  EXPECT_TRUE(channel->clientWrites({'z'}));
  runAll();
  EXPECT_EQ(logged("write failed errno"), 1u);
  EXPECT_EQ(session->reason(), ChannelSession::kEndReasonTunnelSocketWriteFailed);
}

TEST_F(SessionClientChannelFixture, AFullTunnelSocketLosesThePacketButKeepsTheSession) {
  useRecordingManager();
  auto session = socketSession();
  std::vector<int> peers = openSockets(session);
  auto channel = connectStalledChannel(session, {.metadataOn = false});
  // Nobody reads the peer: 4 MiB overrun the socket's buffer, and the sends past it would block.
  const ChannelBytes chunk(1024, 0x33);
  int refused = 0;
  // 4096 packets of 1024 bytes with nobody reading. A packet that finds the socket full is lost,
  // but the client is still told true and nothing is logged as a failed write.
  for (int i = 0; i < 4096; ++i) refused += channel->clientWrites(chunk) ? 0 : 1;
  EXPECT_EQ(refused, 0);
  runAll();
  EXPECT_EQ(logged("write failed"), 0u);
  EXPECT_NE(session->state(), ChannelSession::kStateEnded);
}

TEST_F(SessionClientChannelFixture, LaterChannelsTakeTheExtraConnectionsInOrder) {
  useRecordingManager();
  struct Case {
    int64_t hint;
    bool thirdJoined;
  };
  // With hint 3 there are a main and two extra sockets, one for each channel. With hint 2 the
  // third channel finds none. The order matters: the log count runs on between cases, so the case
  // that expects no such line has to be first.
  for (const Case c : {Case{3, true}, Case{2, false}}) {
    auto session = socketSession(c.hint, "SOCKET-" + std::to_string(c.hint));
    // The recorder is shared by both cases, and openSockets answers what it finds in `opens`, so
    // completions of the previous session have to go first.
    recorder_->opens.clear();
    std::vector<int> peers = openSockets(session);
    ASSERT_EQ(peers.size(), static_cast<size_t>(c.hint));
    std::vector<std::shared_ptr<StalledClientChannel>> channels;
    for (int i = 0; i < 3; ++i) {
      channels.push_back(std::make_shared<StalledClientChannel>());
      channels.back()->accepting = -1;
      channels.back()->metadataOn = false;
      // Channels claim connections in the order they connect: main, extra 0, extra 1.
      session->clientChannelDidConnect(channels.back());
    }
    runAll();
    // The third claim is counted with hint 2 as well, although there is no socket behind it.
    EXPECT_EQ(session->connectionClaimed(), 3u);
    // Each socket's datagram reaches the channel that claimed it.
    for (size_t i = 0; i < peers.size(); ++i) {
      // Each socket sends its own tag, 0x10, 0x11 or 0x12, so a channel wired to the wrong socket
      // would show the wrong number.
      const uint8_t tag = static_cast<uint8_t>(0x10 + i);
      ASSERT_EQ(::send(peers[i], &tag, 1, 0), 1);
    }
    const size_t joined = c.thirdJoined ? 3 : 2;
    ASSERT_TRUE(engine_.runUntil(
        [&] {
          for (size_t i = 0; i < joined; ++i) {
            if (channels[i]->written.empty()) return false;
          }
          return true;
        },
        5))
        << "hint " << c.hint;
    for (size_t i = 0; i < joined; ++i) EXPECT_EQ(channels[i]->written[0].packet[0], 0x10 + i) << "hint " << c.hint;
    EXPECT_EQ(channels[2]->transportConnects, c.thirdJoined ? 1 : 0) << "hint " << c.hint;
    EXPECT_EQ(logged("Lost race condition - missing connection for extra connection 1"), c.thirdJoined ? 0u : 1u);
    session->closeSocketToDevice("DEV-1");
    runAll();
  }
}

TEST_F(SessionClientChannelFixture, TransportType1OnTheSocketPathEndsWith23) {
  useRecordingManager();
  auto session = socketSession();
  openSockets(session);
  auto channel = std::make_shared<StalledClientChannel>();
  // The sockets are open by now, so it is the transport type that has the channel refused, before
  // its transport is connected.
  channel->transport = 1;
  session->clientChannelDidConnect(channel);
  runAll();
  EXPECT_EQ(session->reason(), ChannelSession::kEndReasonClientChannelTransportType);
  EXPECT_EQ(channel->transportConnects, 0);
}

// ---- the internal builds' flood tests ----

TEST_F(SessionClientChannelFixture, FloodTestsRunOnlyOnInternalInstalls) {
  useRecordingManager();
  // The preference is on for both sessions below; they differ in whether the device facts call the
  // install internal.
  QLSetDomainBoolForKey(platform::kDaemonPreferencesDomain, "overflowClientChannelDataTest", true);
  auto outside = directSession("DIRECT-OUTSIDE");
  auto untouched = std::make_shared<StalledClientChannel>();
  untouched->accepting = 5;
  outside->clientChannelDidConnect(untouched);
  runAll();
  engine_.advance(5);
  // The time passed here is longer than the step that starts the flood further down, so an empty
  // channel means that the test didn't run.
  runAll();
  EXPECT_TRUE(untouched->written.empty());

  const std::filesystem::path internalFacts = root_.path() / "internal.plist";
  // The stream is a temporary and is closed at the end of this statement, so the file is complete
  // before the store is pointed at it.
  std::ofstream(internalFacts) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                               << "<key>isInternalInstall</key><true/></dict></plist>\n";
  // Replaced before the second session is made, so that session sees an internal install from its
  // start.
  hvx::Instances::installForTesting<PXDeviceSupport>(
      std::make_shared<PXDeviceSupport>(std::make_shared<platform::DeviceFactsStore>(internalFacts)));
  auto session = directSession("DIRECT-INTERNAL");
  auto channel = connectStalledChannel(session, {.accepting = 5});
  engine_.advance(2);
  runAll();
  // The channel is filled, then 80 more metadata-only items are cached (none of them dropped).
  EXPECT_EQ(channel->written.size(), 5u);
  EXPECT_EQ(channel->written[0].metadata, (ChannelBytes{0x01, 0x00, 0x01, 0x01}));
  // Five items fill the channel and 80 more are cached, 85 in all. The cache may pass 40 because
  // metadata-only items are not dropped.
  EXPECT_EQ(channel->cachedDataForClient()->size(), 80u);
  EXPECT_EQ(logged("overflowClientChannelDataTest wrote 85 test metadata (size 4)"), 1u);
  engine_.advance(2);
  runAll();
  EXPECT_EQ(channel->cachedDataForClient()->size(), 160u);
  // The first round overflows 40 times, for cached items 41 to 80, and the second round 80 times.
  // The sum of 120 is below the 161 at which the channel would be closed.
  EXPECT_EQ(channel->excessiveCachingCount(), 120);
  EXPECT_FALSE(channel->closed());
}
