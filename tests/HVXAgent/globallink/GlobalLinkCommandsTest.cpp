#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/globallink/commands/HVXGlobalLinkMessage.h"
#include "HVXAgent/globallink/link/GlobalLink.h"
#include "HVXAgent/entry/GlobalLinkAllocationsAdapter.h"
#include "HVXAgent/relay/api/HVXTrexaAllocator.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/interfaces/HVXInterfaceAddress.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"
#include "platform/stun/HVXStunMessage.h"
#include "platform/stun/HVXStunMessageKeys.h"
#include "platform/foundation/HVXSockAddr.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestAddresses.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestSupport.h"
#include "tests/HVXAgent/relay/fakes/QuietTrexaAllocator.h"

namespace {

using SessionGlobalLink = hvx::globallink::HVXGlobalLink;
using hvx::globallink_test::globalLinkOnTransport;
using hvx::globallink_test::globalLinkPacket;
using hvx::globallink_test::GlobalLinkFakeSubLinks;
using hvx::globallink_test::sa;
using hvx::globallink_test::v4;

constexpr const char* kCommandsLinkID = "6E5D4C3B-2A19-4807-96F5-E4D3C2B1A090";
constexpr const char* kCommandsSessionID = "B1C2D3E4-F5A6-4B7C-8D9E-0F1A2B3C4D5E";
const hvx::Data kCommandsRelayKey(20, 0xB2);

// One control command the link sent: the indication's type and the command inside it.
struct CommandsSent {
  int64_t stunType = -1;
  int64_t command = -1;
  std::optional<uint16_t> counter;
  std::optional<size_t> skeSize;
  std::optional<uint32_t> acceptDelay;
};

std::optional<CommandsSent> commandsRead(const std::vector<uint8_t>& bytes) {
  HVXStunMessage stun(0);
  if (!stun.readInputLengthInternal(bytes.data(), static_cast<int32_t>(bytes.size()), false)) return std::nullopt;
  if (stun.type() != 0x0016 && stun.type() != 0x0017) return std::nullopt;
  HVXStunAttribute data{};
  if (!stun.getAttributeAttribute(kHVXStunAttrData, &data)) return std::nullopt;
  auto message = HVXGlobalLinkMessage::messageWithBufferLength(data.value.binaryData.data, data.value.binaryData.len);
  if (!message) return std::nullopt;
  CommandsSent sent;
  sent.stunType = stun.type();
  sent.command = message->command();
  HVXGlobalLinkAttribute attribute{};
  if (message->getAttributeAttribute(HVXGLAttributeTypeCounter, &attribute)) sent.counter = attribute.value.u16;
  if (message->getAttributeAttribute(HVXGLAttributeTypeSKEData, &attribute)) {
    sent.skeSize = static_cast<size_t>(attribute.value.binaryData.len);
  }
  if (message->getAttributeAttribute(HVXGLAttributeTypeAcceptDelay, &attribute)) sent.acceptDelay = attribute.value.u32;
  return sent;
}

// The bytes of a command from the peer, signed with `key` when there is one.
std::vector<uint8_t> commandsFromPeer(int64_t command, HVXGlobalLinkAttributeDictionary attributes,
                                      const std::optional<hvx::Data>& key) {
  if (key) attributes.emplace_back(HVXGlobalLinkAttributeHMacKey, *key);
  auto message = HVXGlobalLinkMessage::messageWithCommandAttributes(command, attributes);
  std::vector<uint8_t> bytes(HVXGlobalLinkMessage::kMaxLength);
  int32_t length = 0;
  EXPECT_TRUE(message && message->writeOutputLength(bytes, &length));
  bytes.resize(static_cast<size_t>(length));
  return bytes;
}

class CommandsDelegate : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {
    ++connected;
  }
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer*,
                                                    const OptionalID&, const OptionalID&) override {
    return true;
  }
  void linkDidReceiveSKEData(const std::shared_ptr<HVXLink>&, const hvx::Data& skeData) override {
    skeReceived.push_back(skeData);
  }
  void linkDidReceiveReportEvent(const std::shared_ptr<HVXLink>&, const hvx::ValueDictionary& event) override {
    reportEvents.push_back(event);
  }
  int connected = 0;
  std::vector<hvx::Data> skeReceived;
  std::vector<hvx::ValueDictionary> reportEvents;
};

class GlobalLinkCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { engine_.advance(100); }
  void TearDown() override {
    globalLinkOnTransport([&] {
      for (auto& link : links_) link->invalidate();
    });
    hvx::Instances::resetForTesting();
  }

  std::shared_ptr<SessionGlobalLink> makeLink(const std::string& id = kCommandsLinkID,
                                              const HVXGlobalLinkPairingKeyMaterial& material = {}) {
    HVXGlobalLinkSubLinkMaker maker = [this](const std::optional<std::string>& device, const std::string& cbuuid,
                                             HVXGlobalLinkPacketLengthCallback framing) {
      HVXGlobalLinkSubLinks links = subLinks_.maker()(device, cbuuid, std::move(framing));
      links.openSocket = [](HVXLink&, uint32_t ipVersion, uint16_t, bool, bool, const std::array<uint8_t, 16>&) {
        if (ipVersion == 1) return std::optional<HVXInterfaceAddressList>();
        platform::InterfaceEntry entry;
        entry.name = "en0";
        entry.flags = IFF_UP;
        entry.address = HVXSockAddrWrapper(sa(v4("10.0.0.2", 5000)));
        return std::optional<HVXInterfaceAddressList>(HVXInterfaceAddressList{
            HVXInterfaceAddress::initWithInterfaceAddressBflagsBssid(entry, 0, hvx::Data{2, 0, 0, 0, 0, 1})});
      };
      return links;
    };
    auto link = SessionGlobalLink::create(std::nullopt, id, maker, material);
    link->setDelegate(delegate_);
    globalLinkOnTransport([&] { link->startWithOptions({{HVXGlobalLinkOptionClientTypeKey, hvx::Value(uint64_t{0})}}); });
    links_.push_back(link);
    return link;
  }

  // Connects `link` to one relay allocation and answers its allocbind after `rtt` seconds.
  void bind(const std::shared_ptr<SessionGlobalLink>& link, bool initiator, double rtt = 0,
            const std::string& sessionID = kCommandsSessionID, const std::string& requestID = "request-1") {
    hvx::ValueDictionary info{{"U", hvx::Value(requestID)},
                              {"txsi", hvx::Value(sessionID)},
                              {"txst", hvx::Value(hvx::Data(16, 0xA1))},
                              {"txsk", hvx::Value(kCommandsRelayKey)},
                              {"txp", hvx::Value(uint64_t{3478})},
                              {"txip", hvx::Value(hvx::Data{127, 0, 0, 1})},
                              {"txpv", hvx::Value(uint64_t{1})},
                              {"IsInitiator", hvx::Value(initiator)}};
    globalLinkOnTransport([&] {
      link->connectWithSessionInfoInterfaceAddressNat64PrefixCompletionHandler(
          {info, {}}, nullptr, nullptr, [this](const std::optional<HVXError>& error) { outcomes_.push_back(error); });
    });
    engine_.runReady();
    ASSERT_FALSE(subLinks_.udp->sent.empty());
    HVXStunMessage request(0);
    const std::vector<uint8_t> bytes = subLinks_.udp->sent.back();
    ASSERT_TRUE(request.readInputLengthInternal(bytes.data(), static_cast<int32_t>(bytes.size()), false));
    if (rtt > 0) engine_.advance(rtt);
    HVXStunMessage answer(0x0FE0);
    const hvx::Data id(request.transactionID()->begin(), request.transactionID()->end());
    ASSERT_TRUE(answer.setTransactionIDAttributes(
        id, {{HVXStunAttributeChannelNumberKey, int64_t{0x4005}},
             {HVXStunAttributeXORMappedAddressKey, HVXSockAddrWrapper(sa(v4("198.51.100.20", 40000)))},
             {HVXStunAttributeMessageIntegrityKey, kCommandsRelayKey}}));
    std::vector<uint8_t> out(1500);
    int32_t length = 0;
    ASSERT_TRUE(answer.writeOutputLengthInternal(out, &length, false));
    out.resize(static_cast<size_t>(length));
    const std::shared_ptr<HVXStunCandidatePair> bound = link->candidatePairs().back().second;
    deliverStun(link, out, bound);
    ASSERT_EQ(bound->state(), HVXStunCandidatePair::kStateSucceeded);
  }

  void deliverStun(const std::shared_ptr<SessionGlobalLink>& link, const std::vector<uint8_t>& bytes,
                   std::shared_ptr<HVXStunCandidatePair> to = nullptr) {
    if (!to) to = pair(link);
    sockaddr_storage local{};
    sockaddr_storage remote{};
    std::memcpy(&local, to->local()->address(), sizeof local);
    std::memcpy(&remote, to->remote()->external(), sizeof remote);
    auto packet = globalLinkPacket(bytes, 15, &local, &remote);
    globalLinkOnTransport([&] {
      link->_processStunPacketFromDeviceUniqueIDCbuuidArrivalTime(packet.get(), std::nullopt, std::nullopt,
                                                                 engine_.monotonicNow());
    });
    engine_.runReady();
  }

  // Hands a command from the peer to the link as the DATA of a Data indication.
  bool fromPeer(const std::shared_ptr<SessionGlobalLink>& link, int64_t command,
                const HVXGlobalLinkAttributeDictionary& attributes = {}, std::optional<hvx::Data> key = std::nullopt,
                std::shared_ptr<HVXStunCandidatePair> on = nullptr) {
    if (!key) key = link->controlMessageKey();
    if (!on) on = pair(link);
    const std::vector<uint8_t> bytes = commandsFromPeer(command, attributes, key);
    bool handled = false;
    globalLinkOnTransport([&] {
      handled = link->_processIncomingIndicationDataLengthCandidatePairToken(bytes.data(), bytes.size(),
                                                                            on->candidatePairToken());
    });
    engine_.runReady();
    return handled;
  }

  static std::shared_ptr<HVXStunCandidatePair> pair(const std::shared_ptr<SessionGlobalLink>& link) {
    return link->candidatePairs().front().second;
  }

  // The commands sent so far, optionally only those of one number.
  std::vector<CommandsSent> commands(std::optional<int64_t> only = std::nullopt) const {
    std::vector<CommandsSent> found;
    for (const auto& bytes : subLinks_.udp->sent) {
      std::optional<CommandsSent> sent = commandsRead(bytes);
      if (sent && (!only || sent->command == *only)) found.push_back(*sent);
    }
    return found;
  }
  size_t relayRequests(int64_t type) const {
    size_t count = 0;
    for (const auto& bytes : subLinks_.udp->sent) {
      HVXStunMessage message(0);
      if (message.readInputLengthInternal(bytes.data(), static_cast<int32_t>(bytes.size()), false) &&
          message.type() == type) {
        ++count;
      }
    }
    return count;
  }

  platform::TestEngine engine_;
  GlobalLinkFakeSubLinks subLinks_;
  std::shared_ptr<CommandsDelegate> delegate_ = std::make_shared<CommandsDelegate>();
  std::vector<std::shared_ptr<SessionGlobalLink>> links_;
  std::vector<std::optional<HVXError>> outcomes_;
};

}  // namespace

// With a 30-ms allocbind round trip the initiator's session connected goes out every 60 ms for
// its first 2 s, then every second; past 30 s the relay binding is released and nothing more
// is resent. The peer's acknowledgement would have stopped it at any point.
TEST_F(GlobalLinkCommandsTest, SessionConnectedIsResentFastThenEverySecondAndGivesUpAfter30Seconds) {
  auto link = makeLink();
  bind(link, true, 0.03);
  ASSERT_EQ(commands(1).size(), 1u);
  EXPECT_EQ(commands(1)[0].stunType, 0x0016) << "a Send indication on a relay pair";
  engine_.advance(0.06);
  EXPECT_EQ(commands(1).size(), 2u);
  for (int step = 0; step < 31; ++step) engine_.advance(0.06);  // up to 1.92 s
  EXPECT_EQ(commands(1).size(), 33u);
  engine_.advance(0.06);  // 1.98 s: the last send younger than 2 s, so one more fast resend
  EXPECT_EQ(commands(1).size(), 34u);
  engine_.advance(0.06);  // 2.04 s: from here a second apart
  EXPECT_EQ(commands(1).size(), 35u);
  engine_.advance(0.9);
  EXPECT_EQ(commands(1).size(), 35u);
  engine_.advance(0.1);
  EXPECT_EQ(commands(1).size(), 36u);
  for (int second = 0; second < 26; ++second) engine_.advance(1);  // 29.04 s
  const size_t beforeLimit = commands(1).size();
  EXPECT_EQ(beforeLimit, 62u);
  EXPECT_EQ(relayRequests(0x0EE2), 0u);
  engine_.advance(1);
  EXPECT_EQ(commands(1).size(), beforeLimit) << "a message past 30 s is not sent";
  EXPECT_EQ(relayRequests(0x0EE2), 1u) << "its relay binding is released";
  engine_.advance(5);
  EXPECT_EQ(commands(1).size(), beforeLimit);
}

// The peer's acknowledgement connects the initiator once: the handler hears no error, the
// pair becomes Connected and command 1 is no longer resent.
TEST_F(GlobalLinkCommandsTest, TheAcknowledgementConnectsTheInitiatorOnceAndStopsTheResends) {
  auto link = makeLink();
  bind(link, true);
  EXPECT_TRUE(fromPeer(link, 0x8001));
  EXPECT_TRUE(fromPeer(link, 0x8001));
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_FALSE(outcomes_[0]);
  EXPECT_EQ(delegate_->connected, 1);
  EXPECT_EQ(link->state(), HVXLinkStateConnected);
  EXPECT_EQ(pair(link)->state(), HVXStunCandidatePair::kStateConnected);
  const size_t sent = commands(1).size();
  engine_.advance(3);
  EXPECT_EQ(commands(1).size(), sent);
}

// The receiver answers command 1 with 0x8001 and connects; the 0x8001 is saved, so a repeated
// command 1 is answered with the same message.
TEST_F(GlobalLinkCommandsTest, TheReceiverAcknowledgesSessionConnectedAndConnects) {
  auto link = makeLink();
  bind(link, false);
  EXPECT_TRUE(commands().empty()) << "the receiver waits for the initiator";
  EXPECT_TRUE(fromPeer(link, 1));
  ASSERT_EQ(commands(0x8001).size(), 1u);
  EXPECT_EQ(link->state(), HVXLinkStateConnected);
  EXPECT_FALSE(pair(link)->sessionConnectedTimerRunning());
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_FALSE(outcomes_[0]);
  EXPECT_TRUE(fromPeer(link, 1));
  EXPECT_EQ(commands(0x8001).size(), 2u);
  EXPECT_EQ(outcomes_.size(), 1u);
  engine_.advance(3);
  EXPECT_EQ(commands(0x8001).size(), 2u) << "acknowledgements are not resent";
}

// Key-exchange data rides in command 1 from the initiator (256 bytes fit, 257 make the command
// unsendable) and in 0x8001 with the accept delay from the receiver, whose owner hears the
// peer's data and whose acknowledgement waits for its own data.
TEST_F(GlobalLinkCommandsTest, KeyExchangeDataRidesInTheSessionConnectedExchange) {
  for (const size_t size : {size_t{256}, size_t{257}}) {
    SCOPED_TRACE(size);
    subLinks_.udp->sent.clear();
    auto link = makeLink();
    link->setIsPelluxCallForTesting(true);
    link->setEnableSKEForTesting(true);
    bind(link, true);
    EXPECT_TRUE(commands(1).empty()) << "held until the data exists";
    EXPECT_TRUE(link->delaySessionConnected());
    globalLinkOnTransport([&] {
      link->setAcceptedRelaySessionOptions(kCommandsSessionID, {});
      link->sendSKEData(hvx::Data(size, 0x5C));
    });
    if (size == 256) {
      ASSERT_EQ(commands(1).size(), 1u);
      EXPECT_EQ(commands(1)[0].skeSize, 256u);
      EXPECT_FALSE(commands(1)[0].acceptDelay) << "only the receiver sends its accept delay";
    } else {
      EXPECT_TRUE(commands(1).empty());
    }
  }

  subLinks_.udp->sent.clear();
  auto receiver = makeLink();
  receiver->setIsPelluxCallForTesting(true);
  receiver->setEnableSKEForTesting(true);
  bind(receiver, false);
  receiver->setSetupMilestonesForTesting({.acceptDelayU32 = 0x00018000});
  EXPECT_TRUE(fromPeer(receiver, 1, {{HVXGlobalLinkAttributeSKEDataKey, hvx::Data(40, 0x11)}}));
  ASSERT_EQ(delegate_->skeReceived.size(), 1u);
  EXPECT_EQ(delegate_->skeReceived[0], hvx::Data(40, 0x11));
  EXPECT_TRUE(commands(0x8001).empty()) << "the receiver's own data is not ready";
  EXPECT_NE(receiver->state(), HVXLinkStateConnected);
  globalLinkOnTransport([&] { receiver->sendSKEData(hvx::Data(30, 0x22)); });
  ASSERT_EQ(commands(0x8001).size(), 1u);
  EXPECT_EQ(commands(0x8001)[0].skeSize, 30u);
  EXPECT_EQ(commands(0x8001)[0].acceptDelay, 0x00018000u);
  EXPECT_TRUE(receiver->skeComplete());
  EXPECT_EQ(receiver->state(), HVXLinkStateConnected);
}

// Which commands a pair skips, by command and the pair's state.
TEST_F(GlobalLinkCommandsTest, SkipRulesByCommandAndPairState) {
  auto link = makeLink();
  bind(link, true);
  const std::shared_ptr<HVXStunCandidatePair> relay = pair(link);
  const double now = engine_.monotonicNow();
  struct Row {
    const char* name;
    uint16_t command;
    uint64_t state;
    bool nominated;
    bool active;
    bool pendingRealloc;
    double idle;  // seconds since the pair's last packet
    bool skipped;
  } rows[] = {
      {"in progress, not nominated: even an ack", 0x8003, HVXStunCandidatePair::kStateInProgress, false, false, false, 100, true},
      {"failed but nominated: an ack goes", 0x8003, HVXStunCandidatePair::kStateFailed, true, false, false, 100, false},
      {"session connected while Succeeded", 1, HVXStunCandidatePair::kStateSucceeded, false, false, false, 0, false},
      {"session connected once Connected", 1, HVXStunCandidatePair::kStateConnected, false, false, false, 0, true},
      {"disconnected while Connected", 2, HVXStunCandidatePair::kStateConnected, false, false, false, 0, false},
      {"disconnected once Disconnected", 2, HVXStunCandidatePair::kStateDisconnected, false, false, false, 0, true},
      {"heartbeat on a relay pair heard 14 s ago", 3, HVXStunCandidatePair::kStateConnected, false, false, false, 14, true},
      {"heartbeat on a relay pair heard 15 s ago", 3, HVXStunCandidatePair::kStateConnected, false, false, false, 15, false},
      {"heartbeat with a realloc pending", 3, HVXStunCandidatePair::kStateConnected, false, false, true, 1, false},
      {"nominate on the active pair", 5, HVXStunCandidatePair::kStateConnected, true, true, false, 0, true},
      {"nominate on a pair not nominated", 5, HVXStunCandidatePair::kStateConnected, false, false, false, 0, true},
      {"nominate on a nominated other pair", 5, HVXStunCandidatePair::kStateConnected, true, false, false, 0, false},
      {"an ack once Disconnected", 0x8002, HVXStunCandidatePair::kStateDisconnected, false, false, false, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    relay->setState(row.state);
    relay->setIsNominated(row.nominated);
    relay->setIsActive(row.active);
    relay->setPendingRealloc(row.pendingRealloc);
    relay->setLastIncomingPacketTime(now - row.idle);
    EXPECT_EQ(link->_skipCommandMessageCandidatePairTimeNow(row.command, *relay, now), row.skipped);
  }
  relay->setPendingRealloc(false);
}

// Connection data counts the peer's messages rather than copying its counter: 3 after 5 is
// still taken; every message with data is acknowledged; one without data is not.
TEST_F(GlobalLinkCommandsTest, ConnectionDataCountersCountMessagesAndAcknowledgeEach) {
  auto link = makeLink();
  bind(link, false);
  fromPeer(link, 1);
  struct Row {
    int64_t counter;
    bool withData;
    int32_t remoteCount;
    size_t acks;
  } rows[] = {{5, true, 1, 1}, {3, true, 2, 2}, {2, true, 2, 3}, {0, true, 3, 4}, {9, false, 3, 4}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.counter);
    HVXGlobalLinkAttributeDictionary attributes{{HVXGlobalLinkAttributeCounterKey, row.counter}};
    if (row.withData) attributes.emplace_back(HVXGlobalLinkAttributeConnDataKey, hvx::Data{1, 2, 3});
    EXPECT_TRUE(fromPeer(link, 4, attributes));
    EXPECT_EQ(link->remoteConnDataCounter(), row.remoteCount);
    ASSERT_EQ(commands(0x8004).size(), row.acks);
    if (row.withData) {
      const std::optional<uint16_t> echoed =
          row.counter ? std::optional<uint16_t>(static_cast<uint16_t>(row.counter)) : std::nullopt;
      EXPECT_EQ(commands(0x8004).back().counter, echoed);
    }
  }
}

// Nomination at the receiver: an equal counter is accepted and acknowledged again, a lower one
// is ignored without an acknowledgement; at the initiator only the ack of the current count is
// accepted, and either end refuses the other's message.
TEST_F(GlobalLinkCommandsTest, NominationCountersAcceptEqualAndIgnoreLower) {
  auto receiver = makeLink();
  bind(receiver, false);
  receiver->setNominateCountForTesting(3);
  struct Row {
    int64_t counter;
    int32_t count;
    size_t acks;
  } rows[] = {{3, 3, 1}, {3, 3, 2}, {2, 3, 2}, {7, 7, 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.counter);
    EXPECT_TRUE(fromPeer(receiver, 5, {{HVXGlobalLinkAttributeCounterKey, row.counter}}));
    EXPECT_EQ(receiver->nominateCount(), row.count);
    ASSERT_EQ(commands(0x8005).size(), row.acks);
    EXPECT_EQ(commands(0x8005).back().counter, row.count);
  }
  EXPECT_TRUE(fromPeer(receiver, 0x8005, {{HVXGlobalLinkAttributeCounterKey, int64_t{7}}}));
  EXPECT_TRUE(fromPeer(receiver, 5, {}));
  EXPECT_EQ(commands(0x8005).size(), 3u) << "no counter, no answer";

  subLinks_.udp->sent.clear();
  auto initiator = makeLink();
  bind(initiator, true);
  initiator->setNominateCountForTesting(4);
  EXPECT_TRUE(fromPeer(initiator, 5, {{HVXGlobalLinkAttributeCounterKey, int64_t{4}}}));
  EXPECT_TRUE(commands(0x8005).empty()) << "an initiator is never nominated";
}

// A heartbeat is answered with its counter; the answer to our own clears the started flag so
// the next idle period may send another.
TEST_F(GlobalLinkCommandsTest, HeartbeatsAreAnsweredWithTheirCounterAndTheAnswerEndsOurs) {
  auto link = makeLink();
  bind(link, false);
  fromPeer(link, 1);
  EXPECT_TRUE(fromPeer(link, 3, {{HVXGlobalLinkAttributeCounterKey, int64_t{0x1234}}}));
  ASSERT_EQ(commands(0x8003).size(), 1u);
  EXPECT_EQ(commands(0x8003)[0].counter, 0x1234);
  pair(link)->setHbStarted(true);
  EXPECT_TRUE(fromPeer(link, 0x8003, {{HVXGlobalLinkAttributeCounterKey, int64_t{1}}}));
  EXPECT_FALSE(pair(link)->hbStarted());
}

// With secure control messages on, a command signed with another key counts as unhandled; an
// unknown command number under the right key is handled (and dropped). The default paired
// device's link holding the derived key refuses a command under the identifier's 16 bytes.
TEST_F(GlobalLinkCommandsTest, SecureControlMessagesRefuseCommandsUnderAnotherKey) {
  const std::string pairedID(kHVXDefaultPairedDeviceID);
  auto plain = makeLink();
  auto derived = makeLink(pairedID, [] { return std::optional<hvx::Data>(hvx::Data(32, 0x77)); });
  const std::optional<hvx::Data> identifierKey = HVXGlobalLinkKeyForDeviceIdentifier(pairedID);
  ASSERT_TRUE(identifierKey && derived->controlMessageKey());
  ASSERT_NE(*identifierKey, *derived->controlMessageKey());
  struct Row {
    const char* name;
    std::shared_ptr<SessionGlobalLink> link;
    bool secure;
    int64_t command;
    std::optional<hvx::Data> key;
    bool handled;
  } rows[] = {
      {"secure, wrong key", plain, true, 3, hvx::Data(16, 0x01), false},
      {"secure, unsigned", plain, true, 3, hvx::Data(), false},
      {"secure, unknown command under the right key", plain, true, 0x0042, std::nullopt, true},
      {"not secure, wrong key", plain, false, 3, hvx::Data(16, 0x01), true},
      {"derived key, identifier's key", derived, true, 3, identifierKey, false},
      {"derived key, derived key", derived, true, 3, std::nullopt, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.link->setUseSecureControlMessageForTesting(row.secure);
    std::optional<hvx::Data> key = row.key ? row.key : row.link->controlMessageKey();
    if (key && key->empty()) key.reset();
    const std::vector<uint8_t> bytes = commandsFromPeer(row.command, {}, key);
    bool handled = false;
    globalLinkOnTransport([&] {
      handled = row.link->_processIncomingIndicationDataLengthCandidatePairToken(bytes.data(), bytes.size(), "none");
    });
    EXPECT_EQ(handled, row.handled);
  }
}

// Nothing is sent once the link is Disconnected, acknowledgements included.
TEST_F(GlobalLinkCommandsTest, ADisconnectedLinkSendsNoCommand) {
  auto link = makeLink();
  bind(link, true);
  const size_t before = subLinks_.udp->sent.size();
  link->setStateForTesting(HVXLinkStateDisconnected);
  for (uint16_t command : {uint16_t{1}, uint16_t{2}, uint16_t{3}, uint16_t{0x8001}, uint16_t{0x8003}}) {
    globalLinkOnTransport(
        [&] { link->_sendCommandMessageOptionsCandidatePairToken(command, {}, pair(link)->candidatePairToken()); });
  }
  engine_.advance(2);
  EXPECT_EQ(subLinks_.udp->sent.size(), before);
}

// The activity timer of a Connected link, every 10 s: an idle relay pair gets a heartbeat at 15
// s, resent every second with the next counter until a packet arrives; past 30 s it is released
// instead, with the default moved to another ready pair outside calls but not in calls; after
// 40 s without any packet the connect handler hears failure 11 once and the checks stop.
TEST_F(GlobalLinkCommandsTest, TheActivityTimerSendsHeartbeatsReleasesSilentRelayPairsAndFailsSilentLinks) {
  for (const bool isCall : {false, true}) {
    SCOPED_TRACE(isCall ? "in a call" : "outside calls");
    subLinks_.udp->sent.clear();
    outcomes_.clear();
    auto link = makeLink();
    bind(link, false);
    fromPeer(link, 1);
    ASSERT_TRUE(link->activityTimerRunning());
    ASSERT_EQ(outcomes_.size(), 1u);
    link->setIsPelluxCallForTesting(isCall);
    const std::shared_ptr<HVXStunCandidatePair> relay = pair(link);
    ASSERT_TRUE(relay->isActive());
    auto local = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
        HVXStunCandidate::kTypeHost, kHVXStunTransportUDP, 0, 1500, 2, sa(v4("10.0.0.2", 5001)),
        sa(v4("10.0.0.2", 5001)));
    auto remote = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
        HVXStunCandidate::kTypeHost, kHVXStunTransportUDP, 0, 1500, -1, sa(v4("10.0.0.9", 6001)),
        sa(v4("10.0.0.9", 6001)));
    auto direct = HVXStunCandidatePair::candidatePairWithLocalCandidateRemoteCandidateSessionID(local, remote, "");
    direct->setState(HVXStunCandidatePair::kStateSucceeded);
    link->addCandidatePair(direct);
    // The relay last heard 1 s before the timer started; the direct pair never (it is not counted).
    link->setLastIncomingPacketForTesting(engine_.monotonicNow() - 1);

    engine_.advance(10);  // idle 11
    EXPECT_TRUE(commands(3).empty());
    engine_.advance(10);  // idle 21
    ASSERT_EQ(commands(3).size(), 1u);
    const uint16_t first = *commands(3)[0].counter;
    engine_.advance(1);
    ASSERT_EQ(commands(3).size(), 2u);
    EXPECT_EQ(*commands(3)[1].counter, static_cast<uint16_t>(first + 1)) << "a resend takes the next counter";
    EXPECT_TRUE(relay->hbStarted());
    EXPECT_EQ(relayRequests(0x0EE2), 0u);
    engine_.advance(9);  // idle 31: released, and no new heartbeat in that fire
    EXPECT_EQ(relayRequests(0x0EE2), 1u);
    EXPECT_EQ(relay->isActive(), isCall) << "the default moves only outside calls";
    EXPECT_EQ(direct->isActive(), !isCall);
    EXPECT_EQ(outcomes_.size(), 1u);
    engine_.advance(10);  // idle 41
    engine_.runReady();
    ASSERT_EQ(outcomes_.size(), 2u);
    ASSERT_TRUE(outcomes_[1]);
    EXPECT_EQ(outcomes_[1]->code(), 11);
    EXPECT_FALSE(link->activityTimerRunning());
    engine_.advance(30);
    EXPECT_EQ(outcomes_.size(), 2u) << "reported once";
    globalLinkOnTransport([&] { link->invalidate(); });
  }
}

// A heartbeat answered in time: the answer clears the started flag and the packet that carried
// it ends the resends.
TEST_F(GlobalLinkCommandsTest, AnAnsweredHeartbeatStopsAndTheNextIdlePeriodSendsAnother) {
  auto link = makeLink();
  bind(link, false);
  fromPeer(link, 1);
  link->setLastIncomingPacketForTesting(engine_.monotonicNow());
  engine_.advance(20);
  ASSERT_EQ(commands(3).size(), 1u);
  link->setLastIncomingPacketForTesting(engine_.monotonicNow());
  fromPeer(link, 0x8003, {{HVXGlobalLinkAttributeCounterKey, int64_t{*commands(3)[0].counter}}});
  EXPECT_FALSE(pair(link)->hbStarted());
  engine_.advance(5);
  EXPECT_EQ(commands(3).size(), 1u) << "the resend is skipped once a packet arrived";
  engine_.advance(15);  // the fire 20 s after the answer's packet
  EXPECT_EQ(commands(3).size(), 2u);
}

namespace {

// A realloc indication from the relay with the new server's address when there is one, signed
// with the relay session key.
std::vector<uint8_t> commandsReallocIndication(const std::optional<sockaddr_storage>& server,
                                               const HVXStunAttributeDictionary& attributes) {
  HVXStunMessage message(0x0EF1);
  if (server) {
    HVXStunAttribute relayed{};
    relayed.type = kHVXStunAttrXORRelayedAddress;
    relayed.value.ss = *server;
    message.addAttribute(&relayed);
  }
  HVXStunAttributeDictionary signedAttributes = attributes;
  signedAttributes.emplace_back(HVXStunAttributeMessageIntegrityKey, kCommandsRelayKey);
  EXPECT_TRUE(message.setTransactionIDAttributes(std::nullopt, signedAttributes));
  std::vector<uint8_t> bytes(1500);
  int32_t length = 0;
  EXPECT_TRUE(message.writeOutputLengthInternal(bytes, &length, false));
  bytes.resize(static_cast<size_t>(length));
  return bytes;
}

const sockaddr_storage kCommandsNewServer = v4("203.0.113.7", 3479);

}  // namespace

// The realloc indication's checks: only a complete one makes one new pair (pending realloc, on
// the old pair's channel) and one realloc request; a missing server address is refused like an
// invalid one rather than aiming the new pair at 0.0.0.0:0.
TEST_F(GlobalLinkCommandsTest, ReallocIndicationChecksMakeOneNewPairOnlyWhenComplete) {
  const hvx::Data token(16, 0xC3);
  const std::optional<sockaddr_storage> server = kCommandsNewServer;
  const std::pair<std::string, HVXStunAttributeDictionaryValue> kChannel{HVXStunAttributeChannelNumberKey,
                                                                         int64_t{0x4005}};
  struct Row {
    const char* name;
    std::optional<sockaddr_storage> server;
    HVXStunAttributeDictionary attributes;
    bool accepted;
  } rows[] = {
      {"complete", server, {{HVXStunAttributeTXReallocTokenKey, token}, kChannel}, true},
      {"no token (2)", server, {kChannel}, false},
      {"no server address (3)", std::nullopt, {{HVXStunAttributeTXReallocTokenKey, token}, kChannel}, false},
      {"server 0.0.0.0:0 (3)", v4("0.0.0.0", 0), {{HVXStunAttributeTXReallocTokenKey, token}, kChannel}, false},
      {"mapped address without a port (4)", server,
       {{HVXStunAttributeTXReallocTokenKey, token},
        {HVXStunAttributeXORMappedAddressKey, HVXSockAddrWrapper(sa(v4("198.51.100.20", 0)))},
        kChannel},
       false},
      {"another channel (5)", server,
       {{HVXStunAttributeTXReallocTokenKey, token}, {HVXStunAttributeChannelNumberKey, int64_t{0x4006}}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    subLinks_.udp->sent.clear();
    auto link = makeLink();
    bind(link, false);
    fromPeer(link, 1);
    deliverStun(link, commandsReallocIndication(row.server, row.attributes));
    EXPECT_EQ(link->candidatePairs().size(), row.accepted ? 2u : 1u);
    EXPECT_EQ(relayRequests(0x0EE1), row.accepted ? 1u : 0u);
    EXPECT_EQ(HVXSimpleUInt16ListContains(&link->reallocChannelList(), htons(0x4005)), row.accepted);
    if (row.accepted) {
      const std::shared_ptr<HVXStunCandidatePair> fresh = link->candidatePairs().back().second;
      EXPECT_TRUE(fresh->pendingRealloc());
      EXPECT_EQ(fresh->channelNumber(), htons(0x4005));
      EXPECT_EQ(fresh->relaySessionToken(), token);
      EXPECT_TRUE(HVXSockAddrIsEqual(fresh->remote()->external(), sa(kCommandsNewServer)));
    }
    globalLinkOnTransport([&] { link->invalidate(); });
  }
}

// The switch-over: the first channel data from the new server, or the acknowledgement of the
// heartbeat sent over the new pair, makes it Connected with the old pair's link ID and default
// role, and releases the old pair. Data on the channel after the realloc expired only drops the
// channel from the list.
TEST_F(GlobalLinkCommandsTest, ReallocSwitchesOverOnNewServerTrafficAndExpiresQuietly) {
  enum class Trigger { kChannelData, kHeartbeatAck, kExpired };
  for (const Trigger trigger : {Trigger::kChannelData, Trigger::kHeartbeatAck, Trigger::kExpired}) {
    SCOPED_TRACE(static_cast<int>(trigger));
    subLinks_.udp->sent.clear();
    auto link = makeLink();
    link->setIsPelluxCallForTesting(true);
    bind(link, false);
    fromPeer(link, 1);
    const std::shared_ptr<HVXStunCandidatePair> old = pair(link);
    ASSERT_EQ(old->linkID(), 1);
    ASSERT_TRUE(old->isActive());
    deliverStun(link,
                commandsReallocIndication(kCommandsNewServer, {{HVXStunAttributeTXReallocTokenKey, hvx::Data(16, 0xC3)},
                                                               {HVXStunAttributeChannelNumberKey, int64_t{0x4005}}}));
    ASSERT_EQ(link->candidatePairs().size(), 2u);
    const std::shared_ptr<HVXStunCandidatePair> fresh = link->candidatePairs().back().second;
    if (trigger == Trigger::kExpired) engine_.advance(HVXStunCandidatePair::kReallocTimeoutSeconds + 0.1);
    const size_t releasesBefore = relayRequests(0x0EE2);

    if (trigger == Trigger::kHeartbeatAck) {
      const std::vector<uint8_t> ack = commandsFromPeer(0x8003, {}, link->controlMessageKey());
      globalLinkOnTransport([&] {
        link->_processIncomingIndicationDataLengthCandidatePairToken(ack.data(), ack.size(),
                                                                    fresh->candidatePairToken());
      });
    } else {
      sockaddr_storage local{};
      std::memcpy(&local, fresh->local()->address(), sizeof local);
      auto packet = globalLinkPacket({0x40, 0x05, 0x00, 0x04, 'd', 'a', 't', 'a'}, 15, &local, &kCommandsNewServer);
      globalLinkOnTransport([&] {
        link->linkDidReceivePacketFromDeviceUniqueIDCbuuid(subLinks_.udp, packet.get(), std::nullopt, std::nullopt);
      });
    }
    engine_.runReady();
    EXPECT_FALSE(HVXSimpleUInt16ListContains(&link->reallocChannelList(), htons(0x4005)));
    if (trigger == Trigger::kExpired) {
      EXPECT_EQ(fresh->state(), HVXStunCandidatePair::kStateInProgress) << "nothing else changes";
      EXPECT_TRUE(old->isActive());
      EXPECT_EQ(relayRequests(0x0EE2), releasesBefore);
    } else {
      EXPECT_FALSE(fresh->pendingRealloc());
      EXPECT_EQ(fresh->state(), HVXStunCandidatePair::kStateConnected);
      EXPECT_EQ(fresh->linkID(), 1);
      EXPECT_EQ(old->linkID(), 0);
      EXPECT_TRUE(fresh->isActive());
      EXPECT_FALSE(old->isActive());
      EXPECT_EQ(relayRequests(0x0EE2), releasesBefore + 1) << "the old pair is released";
    }
    globalLinkOnTransport([&] { link->invalidate(); });
  }
}

namespace {

// An allocator that records the extra allocations asked of it and answers scripted request IDs
// (none once the script runs out).
class CommandsRecordingAllocator : public hvx::relay::testing::QuietTrexaAllocator {
 public:
  struct Call {
    std::string sessionID;
    uint32_t selfAddress;
    std::optional<std::string> relaySessionID;
    bool onMain;
  };
  void enablePushHandler(bool) override {}
  std::optional<std::string> getAdditionalAllocationForAddressSelfAddressRelaySessionID(
      const std::string& sessionID, uint32_t selfAddress, const std::optional<std::string>& relaySessionID) override {
    calls.push_back({sessionID, selfAddress, relaySessionID, platform::Queue::main().isCurrent()});
    if (answers.empty()) return std::nullopt;
    std::optional<std::string> answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  }
  std::vector<Call> calls;
  std::vector<std::optional<std::string>> answers;
};

class GlobalLinkExtraRelayTest : public GlobalLinkCommandsTest {
 protected:
  void SetUp() override {
    GlobalLinkCommandsTest::SetUp();
    hvx::Instances::installForTesting<HVXTrexaAllocator>(allocator_);
    hvx::Instances::installForTesting<HVXGlobalLinkAllocations>(std::make_shared<hvx::entry::GlobalLinkAllocationsAdapter>());
  }

  // A Connected inviting call over one relay pair between a Wi-Fi local side and a Wi-Fi peer,
  // with local and remote candidates of the interface sets given.
  std::shared_ptr<SessionGlobalLink> connectedCall(uint8_t localInterfaces, uint8_t remoteInterfaces) {
    auto link = makeLink();
    link->setIsPelluxCallForTesting(true);
    bind(link, true);
    globalLinkOnTransport([&] { link->setAcceptedRelaySessionOptions(kCommandsSessionID, {}); });
    EXPECT_TRUE(fromPeer(link, 0x8001));
    EXPECT_EQ(link->state(), HVXLinkStateConnected);
    pair(link)->local()->setRadioAccessTechnology(0);
    pair(link)->remote()->setRadioAccessTechnology(0);
    const auto add = [&](uint8_t set, bool local) {
      for (const uint8_t type : {kHVXGlobalLinkInterfaceWiFi, kHVXGlobalLinkInterfaceCellular}) {
        if ((set & type) == 0) continue;
        auto candidate = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
            HVXStunCandidate::kTypeHost, kHVXStunTransportUDP, type == kHVXGlobalLinkInterfaceCellular ? 5 : 0, 1400,
            -1, sa(v4("10.0.0.9", 5000)), sa(v4("10.0.0.9", 5000)));
        if (local) {
          link->addLocalCandidateForTesting(candidate);
        } else {
          link->addRemoteCandidateForTesting(candidate);
        }
      }
    };
    add(localInterfaces, true);
    add(remoteInterfaces, false);
    return link;
  }

  void setUpRelay(const std::shared_ptr<SessionGlobalLink>& link) {
    globalLinkOnTransport([&] { link->_setupRelayConnectionIfNecessary(); });
    engine_.runReady();
  }

  std::shared_ptr<CommandsRecordingAllocator> allocator_ = std::make_shared<CommandsRecordingAllocator>();
};

constexpr uint8_t kExtraW = kHVXGlobalLinkInterfaceWiFi;
constexpr uint8_t kExtraC = kHVXGlobalLinkInterfaceCellular;
constexpr uint8_t kExtraWW = kHVXGlobalLinkRelayLinkWW;
constexpr uint8_t kExtraWC = kHVXGlobalLinkRelayLinkWC;
constexpr uint8_t kExtraCW = kHVXGlobalLinkRelayLinkCW;
constexpr uint8_t kExtraCC = kHVXGlobalLinkRelayLinkCC;

}  // namespace

// The one link type to add, rule by rule: the first rule that applies decides.
TEST(GlobalLinkNewRelayLinkTypeTest, TheFirstApplicableRuleGivesTheTypeToAdd) {
  struct Row {
    const char* name;
    uint8_t inUse;
    uint8_t local;
    uint8_t remote;
    uint8_t expected;
  } rows[] = {
      {"W-W and C-C in use: nothing", kExtraWW | kExtraCC, kExtraW | kExtraC, kExtraW | kExtraC, 0},
      {"W-W, both sides cellular: C-C", kExtraWW, kExtraW | kExtraC, kExtraW | kExtraC, kExtraCC},
      {"W-W, local cellular, peer Wi-Fi only: C-W", kExtraWW, kExtraW | kExtraC, kExtraW, kExtraCW},
      {"W-W and C-W, local cellular, peer Wi-Fi only: nothing", kExtraWW | kExtraCW, kExtraW | kExtraC, kExtraW, 0},
      {"W-W, local Wi-Fi only, peer cellular: W-C", kExtraWW, kExtraW, kExtraW | kExtraC, kExtraWC},
      {"W-W and W-C, local Wi-Fi only: nothing", kExtraWW | kExtraWC, kExtraW, kExtraW | kExtraC, 0},
      {"W-W, local Wi-Fi only, peer Wi-Fi only: nothing", kExtraWW, kExtraW, kExtraW, 0},
      {"no W-W, both offer Wi-Fi: W-W", 0, kExtraW, kExtraW, kExtraWW},
      {"no W-W, peer without Wi-Fi: W-C", 0, kExtraW, kExtraC, kExtraWC},
      {"W-C in use, local cellular too: C-C", kExtraWC, kExtraW | kExtraC, kExtraC, kExtraCC},
      {"W-C and C-C in use: nothing", kExtraWC | kExtraCC, kExtraW | kExtraC, kExtraC, 0},
      {"W-C in use, local Wi-Fi only: nothing", kExtraWC, kExtraW, kExtraC, 0},
      {"both cellular only, none in use: C-C", 0, kExtraC, kExtraC, kExtraCC},
      {"both cellular only, C-C in use: nothing", kExtraCC, kExtraC, kExtraC, 0},
      {"local cellular only, peer Wi-Fi: C-W", 0, kExtraC, kExtraW | kExtraC, kExtraCW},
      {"C-W in use, peer cellular too: C-C", kExtraCW, kExtraC, kExtraW | kExtraC, kExtraCC},
      {"C-W in use, peer Wi-Fi only: nothing", kExtraCW, kExtraC, kExtraW, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(HVXGlobalLinkNewRelayLinkType(row.inUse, row.local, row.remote), row.expected);
  }
  EXPECT_EQ(HVXGlobalLinkInterfaceTypeListToString(0), "[]");
  EXPECT_EQ(HVXGlobalLinkInterfaceTypeListToString(kExtraC), "[C]");
  EXPECT_EQ(HVXGlobalLinkInterfaceTypeListToString(kExtraW | kExtraC), "[W, C]");
  EXPECT_EQ(HVXGlobalLinkLinkTypeListToString(kExtraWW | kExtraCC), "[W-W, C-C]");
  EXPECT_EQ(HVXGlobalLinkLinkTypeMaskToString(kExtraCW), "C-W");
  EXPECT_FALSE(HVXGlobalLinkLinkTypeMaskToString(kExtraWW | kExtraCC));
}

// A Connected inviting call asks once, on the main queue, for the combination it lacks; while
// that allocation is pending it asks for nothing more, and when the allocator makes no request
// the flag is cleared so that a later check can ask again.
TEST_F(GlobalLinkExtraRelayTest, AMissingInterfaceCombinationIsAskedForOnceWhilePending) {
  allocator_->answers = {std::string("extra-1")};
  auto link = connectedCall(kExtraW | kExtraC, kExtraW);
  setUpRelay(link);
  ASSERT_EQ(allocator_->calls.size(), 1u);
  EXPECT_EQ(allocator_->calls[0].sessionID, kCommandsLinkID);
  EXPECT_EQ(allocator_->calls[0].selfAddress, 0u);
  EXPECT_EQ(allocator_->calls[0].relaySessionID, std::optional<std::string>(kCommandsSessionID));
  EXPECT_TRUE(allocator_->calls[0].onMain);
  EXPECT_EQ(link->targetedAllocations(), std::vector<std::string>{"extra-1"});
  EXPECT_TRUE(link->hasPendingAllocation());
  setUpRelay(link);
  EXPECT_EQ(allocator_->calls.size(), 1u) << "pending";

  auto refused = connectedCall(kExtraW | kExtraC, kExtraW);
  setUpRelay(refused);
  ASSERT_EQ(allocator_->calls.size(), 2u);
  EXPECT_FALSE(refused->hasPendingAllocation()) << "no request, nothing will clear it later";
  EXPECT_TRUE(refused->targetedAllocations().empty());
  setUpRelay(refused);
  EXPECT_EQ(allocator_->calls.size(), 3u);
}

// Who asks for an extra relay: only the Connected inviting side of a call that does not force
// the relay and is not the default paired device's link, and only when a combination is missing.
TEST_F(GlobalLinkExtraRelayTest, OnlyAConnectedInvitingCallAsksForAMissingCombination) {
  struct Row {
    const char* name;
    std::function<void(SessionGlobalLink&)> change;
    uint8_t local;
    bool asks;
  } rows[] = {
      {"as it is", [](SessionGlobalLink&) {}, kExtraW | kExtraC, true},
      {"not a call", [](SessionGlobalLink& l) { l.setIsPelluxCallForTesting(false); }, kExtraW | kExtraC, false},
      {"the invited side", [](SessionGlobalLink& l) { l.setIsInitiatorForTesting(false); }, kExtraW | kExtraC, false},
      {"relay forced", [](SessionGlobalLink& l) { l.setForceTrexaForTesting(true); }, kExtraW | kExtraC, false},
      {"the default paired device",
       [](SessionGlobalLink& l) { l.setCbuuid(std::string(kHVXDefaultPairedDeviceID)); }, kExtraW | kExtraC, false},
      {"not Connected", [](SessionGlobalLink& l) { l.setStateForTesting(HVXLinkStateConnecting); },
       kExtraW | kExtraC, false},
      {"nothing missing", [](SessionGlobalLink&) {}, kExtraW, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    allocator_->calls.clear();
    allocator_->answers = {std::string("extra")};
    auto link = connectedCall(row.local, kExtraW);
    row.change(*link);
    setUpRelay(link);
    EXPECT_EQ(allocator_->calls.size(), row.asks ? 1u : 0u);
    EXPECT_EQ(link->hasPendingAllocation(), row.asks);
  }
}

// Accepting a relay session that runs over the UDP relay asks for a TCP relay allocation 3 s
// later and a TLS one 5 s later while the link is still connecting; a link that connected in
// between asks for neither.
TEST_F(GlobalLinkExtraRelayTest, AcceptingAUDPRelaySessionAsksForTCPAndTLSOnlyWhileConnecting) {
  for (const bool connectsFirst : {false, true}) {
    SCOPED_TRACE(connectsFirst ? "connected before the timers" : "still connecting");
    allocator_->calls.clear();
    allocator_->answers = {std::string("tcp-1"), std::string("tls-1")};
    auto link = makeLink();
    bind(link, true);
    globalLinkOnTransport([&] { link->setAcceptedRelaySessionOptions(kCommandsSessionID, {}); });
    if (connectsFirst) {
      EXPECT_TRUE(fromPeer(link, 0x8001));
    }
    engine_.advance(2.9);
    EXPECT_TRUE(allocator_->calls.empty());
    engine_.advance(0.2);
    EXPECT_EQ(allocator_->calls.size(), connectsFirst ? 0u : 1u);
    engine_.advance(2);
    if (connectsFirst) {
      EXPECT_TRUE(allocator_->calls.empty());
      EXPECT_TRUE(link->targetedAllocations().empty());
      continue;
    }
    ASSERT_EQ(allocator_->calls.size(), 2u);
    for (const auto& call : allocator_->calls) {
      EXPECT_EQ(call.relaySessionID, std::optional<std::string>(kCommandsSessionID));
      EXPECT_TRUE(call.onMain);
    }
    EXPECT_EQ(link->targetedAllocations(), (std::vector<std::string>{"tcp-1", "tls-1"}));
    EXPECT_FALSE(link->hasPendingAllocation()) << "these allocations do not hold back the interface check";
  }
}

// An inviting side holding relay sessions for two invited devices keeps the one the peer
// accepted: a second acceptance is ignored, and the first Connected exchange releases the other.
TEST_F(GlobalLinkExtraRelayTest, AnInitiatorWithTwoRelaySessionsKeepsOnlyTheAcceptedOne) {
  constexpr const char* kOtherSession = "C2D3E4F5-A6B7-4C8D-9E0F-1A2B3C4D5E6F";
  auto link = makeLink();
  bind(link, true, 0, kOtherSession, "request-0");
  bind(link, true, 0, kCommandsSessionID, "request-1");
  ASSERT_EQ(link->candidatePairs().size(), 2u);
  const std::shared_ptr<HVXStunCandidatePair> other = link->candidatePairs()[0].second;
  const std::shared_ptr<HVXStunCandidatePair> accepted = link->candidatePairs()[1].second;
  globalLinkOnTransport([&] {
    link->setAcceptedRelaySessionOptions(kCommandsSessionID, {});
    link->setAcceptedRelaySessionOptions(kOtherSession, {});
  });
  EXPECT_EQ(link->acceptedRelaySessionID(), std::optional<std::string>(kCommandsSessionID));
  EXPECT_TRUE(accepted->isAcceptedRelaySession());
  EXPECT_FALSE(other->isAcceptedRelaySession());
  EXPECT_EQ(relayRequests(0x0EE2), 0u) << "released only once connected";
  EXPECT_TRUE(fromPeer(link, 0x8001, {}, std::nullopt, accepted));
  EXPECT_EQ(link->state(), HVXLinkStateConnected);
  EXPECT_EQ(relayRequests(0x0EE2), 1u);
  EXPECT_EQ(other->state(), HVXStunCandidatePair::kStateDisconnecting);
  EXPECT_EQ(accepted->state(), HVXStunCandidatePair::kStateConnected);
}

// The invited side's accept delay, carried in its acknowledgement, reaches the inviting side's
// owner as a report event (in milliseconds) when the first client packet goes out.
TEST_F(GlobalLinkExtraRelayTest, TheReceiversAcceptDelayReachesTheInitiatorsOwner) {
  auto link = makeLink();
  bind(link, true);
  EXPECT_TRUE(fromPeer(link, 0x8001, {{HVXGlobalLinkAttributeAcceptDelayKey, int64_t{0x00018000}}}));
  EXPECT_TRUE(delegate_->reportEvents.empty());
  auto packet = globalLinkPacket(std::vector<uint8_t>(20, 0x45));
  globalLinkOnTransport([&] {
    link->sendPacketBufferToDeviceUniqueIDCbuuid(packet.release(), std::nullopt, std::nullopt);
  });
  ASSERT_EQ(delegate_->reportEvents.size(), 1u);
  const hvx::Value* delay = delegate_->reportEvents[0].find(HVXGlobalLinkAttributeAcceptDelayKey);
  ASSERT_TRUE(delay);
  EXPECT_DOUBLE_EQ(delay->as<double>().value_or(0), 1500);
}

// When the peer's connection data drops candidates: a relay pair whose peer-side relay address
// went away is released with one unallocbind and stays in the table for now; a direct pair to
// a dropped candidate ends at once and leaves it; a pair to a kept candidate stays.
TEST_F(GlobalLinkCommandsTest, RemovedRemoteCandidatesReleaseTheirRelayPairAndEndTheirDirectPair) {
  auto link = makeLink();
  bind(link, false);
  fromPeer(link, 1);
  const std::shared_ptr<HVXStunCandidatePair> relay = pair(link);
  const auto candidate = [](const char* address, uint16_t port, uint64_t type) {
    return HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
        type, kHVXStunTransportUDP, 0, 1500, -1, sa(v4(address, port)), sa(v4(address, port)));
  };
  relay->setRelayRemote(candidate("198.51.100.30", 41000, HVXStunCandidate::kTypeRelay));
  const auto local = candidate("10.0.0.2", 5000, HVXStunCandidate::kTypeHost);
  const auto droppedRemote = candidate("10.0.0.9", 6001, HVXStunCandidate::kTypeHost);
  const auto keptRemote = candidate("10.0.0.10", 6002, HVXStunCandidate::kTypeHost);
  auto dropped = HVXStunCandidatePair::candidatePairWithLocalCandidateRemoteCandidateSessionID(local, droppedRemote, "");
  auto kept = HVXStunCandidatePair::candidatePairWithLocalCandidateRemoteCandidateSessionID(local, keptRemote, "");
  dropped->setState(HVXStunCandidatePair::kStateSucceeded);
  kept->setState(HVXStunCandidatePair::kStateSucceeded);
  link->addCandidatePair(dropped);
  link->addCandidatePair(kept);
  link->addRemoteCandidateForTesting(droppedRemote);
  link->addRemoteCandidateForTesting(keptRemote);
  const size_t releasesBefore = relayRequests(0x0EE2);

  globalLinkOnTransport([&] {
    link->_processRemovedRemoteCandidates({candidate("198.51.100.30", 41000, HVXStunCandidate::kTypeRelay),
                                           candidate("10.0.0.9", 6001, HVXStunCandidate::kTypeHost)});
  });
  engine_.runReady();

  EXPECT_EQ(relayRequests(0x0EE2), releasesBefore + 1) << "the relay pair is released";
  EXPECT_NE(link->candidatePairForToken(relay->candidatePairToken()), nullptr) << "and stays for now";
  EXPECT_EQ(dropped->state(), HVXStunCandidatePair::kStateDisconnected);
  EXPECT_EQ(link->candidatePairForToken(dropped->candidatePairToken()), nullptr);
  EXPECT_NE(link->candidatePairForToken(kept->candidatePairToken()), nullptr);
  EXPECT_EQ(kept->state(), HVXStunCandidatePair::kStateSucceeded);
  ASSERT_EQ(link->remoteCandidates().size(), 1u);
  EXPECT_TRUE(link->remoteCandidates()[0]->isEqual(*keptRemote));
}
