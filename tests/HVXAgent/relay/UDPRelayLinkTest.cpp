// The relay-test UDP relay link on a recording socket and the test clock: the NAT probe and
// the connection blob, Allocate, ChannelBind, the refresh, stopLink, and which datagrams the
// receive path takes from where.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/relay/udprelay/HVXUDPRelayLink.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/prefs/PreferenceStore.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/TestEngine.h"
#include "platform/stun/HVXStunMessage.h"
#include "platform/stun/HVXStunMessageKeys.h"
#include "tests/HVXAgent/relay/RelayLinksTestSupport.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::relay::HVXUDPRelayLink;
using hvx::test::relaylinks::RelayLinksFakeSocket;
using hvx::test::relaylinks::RelayLinksRecordingDelegate;
using hvx::test::relaylinks::relayLinksAddress;
using hvx::test::relaylinks::relayLinksInterface;

// The server and the stranger share an IP address and differ in the port alone, 3479 against 3480,
// so a source check that compared just the IP would let the stranger through and fail the tests.
// The mapped address is the one the answers report back.
const sockaddr_in kUDPRelayTestNexnat = relayLinksAddress("127.0.0.9", 16384);
const sockaddr_in kUDPRelayTestServer = relayLinksAddress("127.0.0.1", 3479);
const sockaddr_in kUDPRelayTestStranger = relayLinksAddress("127.0.0.1", 3480);
const sockaddr_in kUDPRelayTestMapped = relayLinksAddress("192.0.2.1", 5000);

hvx::Data udpRelayTestIP(const sockaddr_in& address) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&address.sin_addr.s_addr);
  return hvx::Data(bytes, bytes + 4);
}

// One byte fills both the connection ID and the transaction ID. With 0xC1 the Allocate is expected
// to carry twelve bytes of C1, so a test can tell which response a request came from. Ports go in
// as host-order integers.
hvx::ValueDictionary udpRelayTestRequestResponse(uint8_t connection) {
  return {{"LDXRelayParameter_ConnectionID", hvx::Data(8, connection)},
          {"LDXRelayParameter_TransactionID", hvx::Data(12, connection)},
          {"LDXRelayParameter_SelfRelayIP", udpRelayTestIP(kUDPRelayTestServer)},
          {"LDXRelayParameter_SelfRelayPort", int64_t{ntohs(kUDPRelayTestServer.sin_port)}},
          {"LDXRelayParameter_PeerRelayIP", udpRelayTestIP(kUDPRelayTestServer)},
          {"LDXRelayParameter_PeerRelayPort", int64_t{ntohs(kUDPRelayTestServer.sin_port)}},
          {"LDXRelayParameter_Token", hvx::Data(20, 0x11)}};
}

hvx::ValueDictionary udpRelayTestUpdate() {
  const sockaddr_in peer = relayLinksAddress("198.51.100.7", 6000);
  // Twelve bytes of B0 differ from the allocation's transaction ID. A test that needs the two to
  // be equal overwrites this entry.
  return {{"LDXRelayParameter_TransactionID", hvx::Data(12, 0xB0)},
          {"LDXRelayParameter_PeerRelayNatIP", udpRelayTestIP(peer)},
          {"LDXRelayParameter_PeerRelayNatPort", int64_t{6000}},
          {"LDXRelayParameter_Token", hvx::Data(20, 0x22)}};
}

struct UDPRelayTestRequest {
  // Stays -1 when the bytes were not a readable request, so it matches none of the request types.
  // The two optionals keep an absent attribute apart from a zero one, which matters because
  // lifetime 0 means a release.
  int64_t type = -1;
  hvx::Data transactionID;
  std::optional<uint32_t> lifetime;
  std::optional<uint16_t> channel;
};

UDPRelayTestRequest udpRelayTestRead(const hvx::Data& bytes) {
  UDPRelayTestRequest read;
  HVXStunMessage message(0);
  // The prefixed form starts with 0x0F. Probe requests start with 0 and channel data with 0x40, so
  // both are turned away here before the parser sees them.
  if (bytes.empty() || bytes[0] != 0x0F ||
      !message.readInputLength(bytes.data(), static_cast<int32_t>(bytes.size()))) {
    return read;
  }
  read.type = message.type();
  read.transactionID.assign(message.transactionID()->begin(), message.transactionID()->end());
  HVXStunAttribute attribute{};
  if (message.getAttributeAttribute(kHVXStunAttrLifetime, &attribute)) read.lifetime = attribute.value.u32;
  if (message.getAttributeAttribute(kHVXStunAttrChannelNumber, &attribute)) {
    // The channel number sits in the upper half of the 32-bit value: 0x40060000 shifted right by
    // 16 gives 0x4006.
    read.channel = static_cast<uint16_t>(attribute.value.u32 >> 16);
  }
  return read;
}

// A relay answer in the prefixed form.
hvx::Data udpRelayTestAnswer(uint16_t type, const hvx::Data& transactionID, bool withMapped, bool withIntegrity,
                             std::optional<uint32_t> lifetime = {}) {
  HVXStunMessage message(type);
  message.setTransactionID(transactionID);
  if (withMapped) {
    message._addXORAddressAttributeValue(kHVXStunAttrXORMappedAddress,
                                         reinterpret_cast<const sockaddr*>(&kUDPRelayTestMapped));
  }
  if (lifetime) message._addUInt32AttributeValue(kHVXStunAttrLifetime, *lifetime);
  // A fixed filler, not a digest of the message. The same twenty bytes come back later as the
  // token in the allocation's completion dictionary.
  if (withIntegrity) message._addBinaryDataAttributeValue(kHVXStunAttrMessageIntegrity, hvx::Data(20, 0x33));
  // Room to write into. The writer reports how much it used, and the rest is cut off so that the
  // datagram has its true length.
  hvx::Data bytes(512);
  int32_t length = 0;
  message.writeOutputLengthInternal(bytes, &length, true);
  bytes.resize(static_cast<size_t>(length));
  return bytes;
}

// Builds the 16-byte answer: the type in byte 3, the transaction ID copied from bytes 4 to 7 of
// the request, then the mapped address. The request must hold at least eight bytes.
hvx::Data udpRelayTestNexnatAnswer(const hvx::Data& request, uint8_t type = 2) {
  hvx::Data answer(16, 0);
  answer[3] = type;
  std::copy(request.begin() + 4, request.begin() + 8, answer.begin() + 4);
  // 192.0.2.1:5000, every bit inverted.
  const uint8_t inverted[6] = {0x3F, 0xFF, 0xFD, 0xFE, 0xEC, 0x77};
  // Traced: 192 is C0 and becomes 3F, 0 becomes FF, 2 becomes FD, 1 becomes FE, and port 5000 is
  // 13 88 and becomes EC 77. The last two bytes stay zero.
  std::copy(std::begin(inverted), std::end(inverted), answer.begin() + 8);
  return answer;
}

// The helpers form a ladder: startProbe, probe, allocate, bindChannel. Each of the later three
// climbs through the one before and asserts the state it reached, so a test calls just the rung it
// needs, once for each new link.
class UDPRelayLinkFakeSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = platform::PreferenceStore::open(root_.path() / "prefs");
    ASSERT_NE(store_, nullptr);
    platform::SharedPreferenceStore::install(store_);
    // Points the probe at a loopback address instead of a real server. It is written before the
    // link is made, so the link finds it however early it reads it. The value has no port; the
    // first test checks that 16384 is used.
    ASSERT_TRUE(QLSetDomainValueForKey(platform::kDaemonPreferencesDomain, HVXUDPRelayLink::kNexnatServerAddressKey,
                                       hvx::Value("127.0.0.9")));
    makeLink();
  }
  void TearDown() override {
    link_->invalidate();
    platform::SharedPreferenceStore::install(nullptr);
  }
  // Gives a loop case a new link, socket and delegate, so their counts start from zero. It leaves
  // inviteData_ and allocations_ alone, and a loop that checks them must clear them itself.
  void makeLink() {
    if (link_) link_->invalidate();
    // Replaced before the link is made, because the factory below returns whatever socket_ holds
    // when it is called.
    socket_ = std::make_shared<RelayLinksFakeSocket>();
    delegate_ = std::make_shared<RelayLinksRecordingDelegate>();
    socket_->interfaces = {relayLinksInterface("127.0.0.1", 5000)};
    link_ = HVXUDPRelayLink::initWithDeviceUniqueIDCbuuid(
        [this](const auto&, const auto&) -> std::shared_ptr<HVXRelayUDPSubLink> { return socket_; }, "device", "peer");
    ASSERT_NE(link_, nullptr);
    link_->setDelegate(delegate_);
  }

  // The call ID is passed as a pointer to this parameter, which is gone once the helper returns.
  // The completion may come later and stores its dictionary in the fixture.
  void startProbe(uint32_t callID = 7) {
    ASSERT_TRUE(link_->createInviteDataWithParticipantIDCallIDCompletionHandler(
        "participant", &callID, [this](const auto& data, const auto&) { inviteData_ = data; }));
    // The first request goes out at once, without the clock moving. The check also needs a socket
    // that has sent nothing before.
    ASSERT_EQ(socket_->sent.size(), 1u);
  }
  void probe() {
    startProbe();
    // The answer is built from the request really sent, as its transaction ID is not known in
    // advance. Running the engine afterwards lets work queued by the delivery finish before the
    // state is read.
    socket_->deliver(udpRelayTestNexnatAnswer(socket_->sent[0].bytes), kUDPRelayTestNexnat);
    engine_.runReady();
    ASSERT_EQ(link_->relayState(), HVXUDPRelayLink::kRelayInviteReady);
  }
  // The requests of `type` sent so far.
  std::vector<UDPRelayTestRequest> sentOfType(int64_t type) const {
    std::vector<UDPRelayTestRequest> found;
    // Resends are listed too, in the order they were sent. The size of the result is therefore a
    // number of sends, not of distinct requests, and the last entry is the newest.
    for (const auto& sent : socket_->sent) {
      UDPRelayTestRequest read = udpRelayTestRead(sent.bytes);
      if (read.type == type) found.push_back(read);
    }
    return found;
  }
  // A completion without a dictionary is stored as an empty one, so the size of allocations_
  // counts completions whether or not they carried data.
  void requestResponse(uint8_t connection = 0xC1) {
    ASSERT_TRUE(link_->processRelayRequestResponseWithDictionaryCompletionHandler(
        udpRelayTestRequestResponse(connection),
        [this](const auto& dictionary, const auto&) { allocations_.push_back(dictionary.value_or(hvx::ValueDictionary{})); }));
  }
  // Answers the newest request of the type by echoing its transaction ID, from the relay server's
  // address. With several refreshes sent, the older ones stay unanswered.
  void answerLast(int64_t requestType, uint16_t answerType, bool withMapped, bool withIntegrity,
                  std::optional<uint32_t> lifetime = {}) {
    std::vector<UDPRelayTestRequest> requests = sentOfType(requestType);
    ASSERT_FALSE(requests.empty());
    socket_->deliver(udpRelayTestAnswer(answerType, requests.back().transactionID, withMapped, withIntegrity, lifetime),
                     kUDPRelayTestServer);
    engine_.runReady();
  }
  // The link sends its first refresh as soon as the Allocate succeeds. This helper leaves that
  // refresh pending, so a test that counts pending requests must answer it first.
  void allocate() {
    probe();
    requestResponse();
    answerLast(HVXUDPRelayLink::kAllocateRequest, HVXUDPRelayLink::kAllocateSuccess, true, true);
    ASSERT_EQ(link_->relayState(), HVXUDPRelayLink::kRelayAllocated);
  }
  void bindChannel() {
    allocate();
    ASSERT_TRUE(link_->processRelayUpdateWithDictionary(udpRelayTestUpdate()));
    // Unlike the Allocate's answer, this one carries no mapped address; the bind succeeds without
    // it.
    answerLast(HVXUDPRelayLink::kChannelBindRequest, HVXUDPRelayLink::kChannelBindSuccess, false, true);
    ASSERT_EQ(link_->relayState(), HVXUDPRelayLink::kRelayBound);
  }

  platform::TestEngine engine_;
  hvx::test::TemporaryDirectory root_;
  std::shared_ptr<platform::PreferenceStore> store_;
  std::shared_ptr<RelayLinksFakeSocket> socket_;
  std::shared_ptr<RelayLinksRecordingDelegate> delegate_;
  std::shared_ptr<HVXUDPRelayLink> link_;
  // Empty until the probe's completion has run, which is how the tests see that no invite data
  // were made.
  std::optional<hvx::ValueDictionary> inviteData_;
  std::vector<hvx::ValueDictionary> allocations_;
};

}  // namespace

TEST_F(UDPRelayLinkFakeSocketTest, TheProbeSendsNexnatRequestsAndItsAnswerMakesTheConnectionBlob) {
  probe();
  const hvx::Data& request = socket_->sent[0].bytes;
  ASSERT_EQ(request.size(), 16u);
  EXPECT_EQ(hvx::Data(request.begin(), request.begin() + 4), (hvx::Data{0, 0, 0, 1}));
  EXPECT_EQ(request[4] & 0x80, 0);
  EXPECT_EQ(hvx::Data(request.begin() + 8, request.end()), (hvx::Data{127, 0, 0, 1, 0x13, 0x88, 0, 0}));
  const auto& remote = reinterpret_cast<const sockaddr_in&>(socket_->sent[0].remote);
  EXPECT_EQ(remote.sin_addr.s_addr, kUDPRelayTestNexnat.sin_addr.s_addr);
  EXPECT_EQ(ntohs(remote.sin_port), 16384);

  ASSERT_TRUE(inviteData_);
  const hvx::Value* blob = inviteData_->find("InviteDataConnectionBlob");
  ASSERT_TRUE(blob && blob->dataValue());
  const hvx::Data& bytes = *blob->dataValue();
  ASSERT_EQ(bytes.size(), 21u);
  // Bytes 6 to 9 are the call ID 7, low byte first.
  EXPECT_EQ(hvx::Data(bytes.begin(), bytes.begin() + 10), (hvx::Data{0x10, 0x01, 0x02, 0x00, 0xC0, 0x03, 0x07, 0, 0, 0}));
  EXPECT_EQ(bytes[13] & 0x80, 0);
  // The blob ends in the port, low byte first: 5000 is 0x1388 and is written 88 13, the reverse of
  // its order in the probe request.
  EXPECT_EQ(hvx::Data(bytes.begin() + 14, bytes.end()), (hvx::Data{0x46, 0, 0, 0, 0, 0x88, 0x13}));
  EXPECT_EQ(inviteData_->find("ConfluoBlockServiceCallID")->uint64Value(), 7u);
  EXPECT_EQ(link_->channelNumber(), 0x4006);
  // Answered: the probe sends no more.
  engine_.advance(2.0);
  EXPECT_EQ(socket_->sent.size(), 1u);
  // A second probe is refused once the invite data exist.
  const uint32_t callID = 8;
  EXPECT_FALSE(link_->createInviteDataWithParticipantIDCallIDCompletionHandler("p", &callID, nullptr));
}

TEST_F(UDPRelayLinkFakeSocketTest, OnlyTheNexnatServersOwnAnswersEndTheProbe) {
  struct Case {
    const char* name;
    bool sameTransaction;
    uint8_t type;
    const sockaddr_in* from;
    int64_t state;
    size_t blobLength;  // 0: no invite data
  };
  // An answer from the right server with the right type ends the probe even if its transaction ID
  // is unknown, but then the blob is one byte long instead of 21. A wrong sender or type changes
  // nothing and the probe stays open.
  const Case cases[] = {
      {"its answer", true, 2, &kUDPRelayTestNexnat, HVXUDPRelayLink::kRelayInviteReady, 21},
      {"an unknown transaction ID ends the probe without a mapping", false, 2, &kUDPRelayTestNexnat,
       HVXUDPRelayLink::kRelayInviteReady, 1},
      {"another sender", true, 2, &kUDPRelayTestStranger, HVXUDPRelayLink::kRelayProbing, 0},
      {"another message type", true, 3, &kUDPRelayTestNexnat, HVXUDPRelayLink::kRelayProbing, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeLink();
    // Lives in the fixture and outlasts the link. Data left from an earlier case would otherwise
    // pass for this one's.
    inviteData_.reset();
    startProbe();
    hvx::Data answer = udpRelayTestNexnatAnswer(socket_->sent[0].bytes, c.type);
    // Flips the lowest bit in the last byte of the transaction ID, so the type and the address
    // stay valid and the ID is the sole difference.
    if (!c.sameTransaction) answer[7] ^= 0x01;
    socket_->deliver(answer, *c.from);
    engine_.runReady();
    EXPECT_EQ(link_->relayState(), c.state);
    if (c.blobLength == 0) {
      EXPECT_FALSE(inviteData_);
    } else {
      ASSERT_TRUE(inviteData_);
      EXPECT_EQ(inviteData_->find("InviteDataConnectionBlob")->dataValue()->size(), c.blobLength);
    }
  }
}

TEST_F(UDPRelayLinkFakeSocketTest, AnUnansweredProbeGivesUpAfterFiveSeconds) {
  startProbe();
  // Runs three seconds past the limit to show that nothing more is sent. Five seconds at one
  // request each half second, counting the one at 0, make 11. The link stays in its probing state
  // and the completion is not called.
  engine_.advance(8.0);
  EXPECT_EQ(socket_->sent.size(), 11u);  // every 0.5 s from 0 to 5
  EXPECT_EQ(link_->relayState(), HVXUDPRelayLink::kRelayProbing);
  EXPECT_FALSE(inviteData_);
}

TEST_F(UDPRelayLinkFakeSocketTest, AllocateThenChannelBindConnectAndTheRefreshKeepsBoth) {
  allocate();
  ASSERT_EQ(allocations_.size(), 1u);
  // The mapped address from the relay's answer comes back as this side's NAT address, and the
  // answer's integrity bytes come back as the token.
  EXPECT_EQ(*allocations_[0].find("LDXRelayParameter_SelfRelayNatIP")->dataValue(), udpRelayTestIP(kUDPRelayTestMapped));
  EXPECT_EQ(allocations_[0].find("LDXRelayParameter_SelfRelayNatPort")->int64Value(), 5000);
  EXPECT_EQ(*allocations_[0].find("LDXRelayParameter_Token")->dataValue(), hvx::Data(20, 0x33));
  const std::vector<UDPRelayTestRequest> allocates = sentOfType(HVXUDPRelayLink::kAllocateRequest);
  ASSERT_EQ(allocates.size(), 1u);
  // The link does not make up this ID: it is the one from the relay parameters, twelve bytes of
  // C1.
  EXPECT_EQ(allocates[0].transactionID, hvx::Data(12, 0xC1));
  EXPECT_EQ(allocates[0].lifetime, 60u);
  // The first refresh comes with the allocation.
  std::vector<UDPRelayTestRequest> refreshes = sentOfType(HVXUDPRelayLink::kRefreshRequest);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].lifetime, 60u);
  // Takes the first refresh off the pending list; without this the count of 0 expected after the
  // bind would be 1. An allocation alone does not connect the link, so sending is still refused.
  answerLast(HVXUDPRelayLink::kRefreshRequest, HVXUDPRelayLink::kRefreshSuccess, false, false, 60);
  EXPECT_EQ(link_->state(), HVXLinkStateConnecting);
  EXPECT_EQ(link_->sendDataToDeviceID({'x'}, "peer"), HVXLinkSendResultUnknownError);

  ASSERT_TRUE(link_->processRelayUpdateWithDictionary(udpRelayTestUpdate()));
  EXPECT_EQ(link_->relayState(), HVXUDPRelayLink::kRelayBinding);
  const std::vector<UDPRelayTestRequest> binds = sentOfType(HVXUDPRelayLink::kChannelBindRequest);
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0].channel, 0x4006);
  answerLast(HVXUDPRelayLink::kChannelBindRequest, HVXUDPRelayLink::kChannelBindSuccess, false, true);
  EXPECT_EQ(link_->state(), HVXLinkStateConnected);
  EXPECT_EQ(link_->headerOverhead(), 4u);
  EXPECT_EQ(delegate_->connects, 1);
  EXPECT_EQ(link_->pendingRequestCount(), 0u);

  EXPECT_EQ(link_->sendDataToDeviceID({'h', 'i'}, "peer"), HVXLinkSendResultSuccess);
  // Channel data is framed by four bytes, the channel 0x4006 and the payload length 2, which is
  // the header overhead reported above. An empty payload is refused even on a bound channel.
  EXPECT_EQ(socket_->sent.back().bytes, (hvx::Data{0x40, 0x06, 0x00, 0x02, 'h', 'i'}));
  EXPECT_EQ(link_->sendDataToDeviceID({}, "peer"), HVXLinkSendResultUnknownError);
  EXPECT_EQ(link_->sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBufferCreateWithStart(0), "d", "peer"),
            HVXLinkSendResultNotSupported);

  // Thirty seconds on: the allocation and the channel again.
  engine_.advance(30.0);
  EXPECT_EQ(sentOfType(HVXUDPRelayLink::kRefreshRequest).size(), 2u);
  EXPECT_EQ(sentOfType(HVXUDPRelayLink::kChannelBindRequest).size(), 2u);
  // Unanswered, they are given up and forgotten.
  engine_.advance(6.0);
  EXPECT_EQ(link_->pendingRequestCount(), 0u);
  EXPECT_EQ(link_->relayState(), HVXUDPRelayLink::kRelayBound);
  EXPECT_EQ(delegate_->disconnects, 0);
}

TEST_F(UDPRelayLinkFakeSocketTest, StopLinkReleasesWithLifetimeZeroAndReportsTheDisconnectionOnce) {
  bindChannel();
  auto recording = std::make_shared<hvx::RecordingLogSink>();
  {
    // The sink is in place for the stop alone, so the lines found below were written by stopLink
    // and not by the set-up.
    hvx::ScopedLogSink scoped(recording);
    link_->stopLink();
  }
  // The three handlers go, each with its line.
  for (const char* handler : {"inviteDataHandler", "allocationHandler", "cancelHandler"}) {
    // The space after the name makes it match as a whole word, so a longer name with the same
    // start would not count.
    EXPECT_TRUE(recording->containsText(std::string("Invalidate ") + handler + " ")) << handler;
  }
  EXPECT_EQ(link_->state(), HVXLinkStateDisconnecting);
  EXPECT_EQ(link_->sendDataToDeviceID({'x'}, "peer"), HVXLinkSendResultUnknownError);
  std::vector<UDPRelayTestRequest> refreshes = sentOfType(HVXUDPRelayLink::kRefreshRequest);
  ASSERT_FALSE(refreshes.empty());
  // A release is a refresh that asks for lifetime 0. Until it is answered the link counts as
  // disconnecting and takes no more data.
  EXPECT_EQ(refreshes.back().lifetime, 0u);
  // A request response or an update after the stop changes nothing.
  const size_t sentBefore = socket_->sent.size();
  // Both calls return true although nothing is sent and the state stays. The result says that the
  // dictionary was accepted, not that it was acted on.
  EXPECT_TRUE(link_->processRelayRequestResponseWithDictionaryCompletionHandler(udpRelayTestRequestResponse(0xD2), nullptr));
  EXPECT_TRUE(link_->processRelayUpdateWithDictionary(udpRelayTestUpdate()));
  EXPECT_EQ(link_->relayState(), HVXUDPRelayLink::kRelayStopping);
  EXPECT_EQ(socket_->sent.size(), sentBefore);

  // The newest refresh is the release, so that is the one answered.
  answerLast(HVXUDPRelayLink::kRefreshRequest, HVXUDPRelayLink::kRefreshSuccess, false, false, 0);
  EXPECT_EQ(link_->state(), HVXLinkStateDisconnected);
  EXPECT_EQ(delegate_->disconnects, 1);
  // Goes past the 5 s after which an unanswered stop gives up, to show that the time-out does not
  // report a second disconnection.
  engine_.advance(10.0);
  EXPECT_EQ(delegate_->disconnects, 1);
  EXPECT_EQ(link_->pendingRequestCount(), 0u);
}

TEST_F(UDPRelayLinkFakeSocketTest, AStopThatGetsNoAnswerDiscardsAfterFiveSeconds) {
  bindChannel();
  link_->stopLink();
  // The two steps fall on either side of the 5 s limit: nothing is reported at 4.9 s, and at 5.6 s
  // the link has discarded itself and reported once.
  engine_.advance(4.9);
  EXPECT_EQ(delegate_->disconnects, 0);
  engine_.advance(0.7);
  EXPECT_EQ(link_->relayState(), HVXUDPRelayLink::kRelayDiscarded);
  EXPECT_EQ(delegate_->disconnects, 1);
}

TEST_F(UDPRelayLinkFakeSocketTest, AStopWithNothingToReleaseReportsTheDisconnectionAtOnce) {
  startProbe();
  // While probing there is no allocation to release, so the link skips the stopping state and is
  // discarded within the call. A second stop reports nothing more.
  link_->stopLink();
  EXPECT_EQ(link_->relayState(), HVXUDPRelayLink::kRelayDiscarded);
  EXPECT_EQ(delegate_->disconnects, 1);
  engine_.advance(6.0);
  EXPECT_EQ(socket_->sent.size(), 1u);  // the probe stopped too
  link_->stopLink();
  EXPECT_EQ(delegate_->disconnects, 1);
}

// The relay gives the Allocate and the ChannelBind one transaction ID: when the peer's update
// comes before the Allocate's answer both are under way with that ID, and each answer settles
// only its own request, in either order; the Allocate is resent until it is answered. An update
// that comes even before this side's relay parameters is held until they come.
TEST_F(UDPRelayLinkFakeSocketTest, AnUpdateBeforeTheAllocateResponseBindsWhateverOrderTheAnswersCome) {
  struct Case {
    const char* name;
    bool updateBeforeParameters;
    bool bindAnsweredFirst;
  };
  const Case cases[] = {
      {"allocate answered first", false, false},
      {"channel bind answered first", false, true},
      {"update before the relay parameters", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeLink();
    probe();
    hvx::ValueDictionary update = udpRelayTestUpdate();
    update.set("LDXRelayParameter_TransactionID", hvx::Data(12, 0xC1));  // the allocation's
    if (c.updateBeforeParameters) {
      // The update is accepted and kept although the relay's address is not known yet. The state
      // stays at invite ready until requestResponse brings the address, and then both requests go
      // out.
      ASSERT_TRUE(link_->processRelayUpdateWithDictionary(update));
      EXPECT_EQ(link_->relayState(), HVXUDPRelayLink::kRelayInviteReady);
      EXPECT_EQ(socket_->sent.size(), 1u) << "nothing to send to yet";
      requestResponse();
    } else {
      requestResponse();
      ASSERT_TRUE(link_->processRelayUpdateWithDictionary(update));
    }
    EXPECT_EQ(link_->relayState(), HVXUDPRelayLink::kRelayBinding);
    engine_.advance(1.0);
    // Three sends: at 0, at 0.5 and at 1 s.
    EXPECT_EQ(sentOfType(HVXUDPRelayLink::kAllocateRequest).size(), 3u) << "still resent: not yet answered";
    EXPECT_EQ(sentOfType(HVXUDPRelayLink::kChannelBindRequest).size(), 3u);
    // Two entries under one transaction ID, so the ID alone cannot say which request an answer
    // belongs to; its message type has to count as well.
    EXPECT_EQ(link_->pendingRequestCount(), 2u);
    const auto answerAllocate = [&] {
      answerLast(HVXUDPRelayLink::kAllocateRequest, HVXUDPRelayLink::kAllocateSuccess, true, true);
    };
    const auto answerBind = [&] {
      answerLast(HVXUDPRelayLink::kChannelBindRequest, HVXUDPRelayLink::kChannelBindSuccess, false, true);
    };
    if (c.bindAnsweredFirst) {
      answerBind();
      EXPECT_EQ(link_->relayState(), HVXUDPRelayLink::kRelayBound);
      // A late Allocate answer must still run its completion, but must not take the link back from
      // bound to allocated.
      answerAllocate();
    } else {
      answerAllocate();
      EXPECT_EQ(link_->relayState(), HVXUDPRelayLink::kRelayBinding);
      answerBind();
    }
    EXPECT_EQ(link_->relayState(), HVXUDPRelayLink::kRelayBound);
    EXPECT_EQ(allocations_.size(), 1u);
    EXPECT_EQ(delegate_->connects, 1);
    // The count differs with the order of answers, so it is taken here and compared after another
    // second, long enough for two resends.
    const size_t allocates = sentOfType(HVXUDPRelayLink::kAllocateRequest).size();
    engine_.advance(1.0);
    EXPECT_EQ(sentOfType(HVXUDPRelayLink::kAllocateRequest).size(), allocates) << "answered: sent no more";
    // makeLink does not empty this list, and the next case expects exactly one completion.
    allocations_.clear();
  }
}

// An Allocate or ChannelBind of the set-up that gets no answer it can use in its 5 s ends the
// link: the allocation is released and the disconnection reported, so the call cannot hang.
TEST_F(UDPRelayLinkFakeSocketTest, ASetUpRequestLeftWithoutAUsableAnswerEndsTheLinkAfterFiveSeconds) {
  struct Case {
    const char* name;
    bool allocated;           // the Allocate was answered
    bool update;              // the peer's update came
    uint16_t refusal;         // each send of the pending request is refused with this type; 0: silence
  };
  const Case cases[] = {
      {"allocate unanswered", false, false, 0},
      {"allocate refused", false, false, HVXUDPRelayLink::kAllocateError},
      {"allocate unanswered while binding", false, true, 0},
      {"channel bind unanswered", true, true, 0},
      {"channel bind refused", true, true, HVXUDPRelayLink::kChannelBindError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeLink();
    probe();
    requestResponse();
    if (c.allocated) answerLast(HVXUDPRelayLink::kAllocateRequest, HVXUDPRelayLink::kAllocateSuccess, true, true);
    if (c.update) ASSERT_TRUE(link_->processRelayUpdateWithDictionary(udpRelayTestUpdate()));
    // The request that a refusal is sent for. In the silent cases no answer goes out and the value
    // is not used.
    const int64_t pending = c.allocated ? HVXUDPRelayLink::kChannelBindRequest : HVXUDPRelayLink::kAllocateRequest;
    // Nine rounds of half a second make 4.5 s, and the extra second below makes 5.5, so the 5 s
    // limit falls between the two checks. A refusal goes out in each round and must neither settle
    // the request nor end the link early.
    for (int round = 0; round < 9; ++round) {
      if (c.refusal != 0) answerLast(pending, c.refusal, false, false);
      engine_.advance(HVXUDPRelayLink::kResendInterval);
    }
    // The comparison relies on the states being numbered in order, with those of the set-up below
    // the stopping one.
    EXPECT_LT(link_->relayState(), HVXUDPRelayLink::kRelayStopping) << "still within its 5 s";
    EXPECT_EQ(delegate_->disconnects, 0);
    engine_.advance(1.0);
    ASSERT_EQ(link_->relayState(), HVXUDPRelayLink::kRelayStopping);
    std::optional<hvx::Data> release;
    for (const UDPRelayTestRequest& refresh : sentOfType(HVXUDPRelayLink::kRefreshRequest)) {
      // Picked by its lifetime because the ordinary refresh with lifetime 60 is in the list too
      // when the Allocate was answered. The release is sent even when no Allocate answer came, as
      // the relay may have allocated all the same.
      if (refresh.lifetime == 0u) release = refresh.transactionID;
    }
    ASSERT_TRUE(release) << "the allocation is released";
    // Answering the release completes the stop at once, without waiting out its own 5 s.
    socket_->deliver(udpRelayTestAnswer(HVXUDPRelayLink::kRefreshSuccess, *release, false, false, 0), kUDPRelayTestServer);
    engine_.runReady();
    EXPECT_EQ(link_->relayState(), HVXUDPRelayLink::kRelayDiscarded);
    EXPECT_EQ(delegate_->disconnects, 1);
    EXPECT_EQ(delegate_->connects, 0);
  }
}

TEST_F(UDPRelayLinkFakeSocketTest, ADuplicateRequestResponseIsIgnoredAndAnotherConnectionIDAllocatesAgain) {
  allocate();
  // The same connection ID as the running allocation: accepted, but no second Allocate goes out.
  EXPECT_TRUE(link_->processRelayRequestResponseWithDictionaryCompletionHandler(udpRelayTestRequestResponse(0xC1), nullptr));
  EXPECT_EQ(link_->relayState(), HVXUDPRelayLink::kRelayAllocated);
  EXPECT_EQ(sentOfType(HVXUDPRelayLink::kAllocateRequest).size(), 1u);
  // A new connection ID takes the link back from allocated to allocating, and the new Allocate
  // carries that response's own transaction ID.
  requestResponse(0xC2);
  EXPECT_EQ(link_->relayState(), HVXUDPRelayLink::kRelayAllocating);
  const std::vector<UDPRelayTestRequest> allocates = sentOfType(HVXUDPRelayLink::kAllocateRequest);
  ASSERT_EQ(allocates.size(), 2u);
  EXPECT_EQ(allocates[1].transactionID, hvx::Data(12, 0xC2));
  // A missing dictionary is the case that returns false; the duplicate above and the response
  // without an address below return true.
  EXPECT_FALSE(link_->processRelayRequestResponseWithDictionaryCompletionHandler(std::nullopt, nullptr));
  EXPECT_FALSE(link_->processRelayUpdateWithDictionary(std::nullopt));
  // One without the relay's address stops the running Allocate from being sent anywhere.
  hvx::ValueDictionary noServer = udpRelayTestRequestResponse(0xC3);
  // Replaces the relay's address with an empty value while the port stays. With no address to send
  // to, the requests run out their 5 s without a datagram and are forgotten.
  noServer.set("LDXRelayParameter_SelfRelayIP", hvx::Value());
  EXPECT_TRUE(link_->processRelayRequestResponseWithDictionaryCompletionHandler(noServer, nullptr));
  const size_t sent = socket_->sent.size();
  engine_.advance(6.0);
  EXPECT_EQ(socket_->sent.size(), sent);
  EXPECT_EQ(link_->pendingRequestCount(), 0u);
}

TEST_F(UDPRelayLinkFakeSocketTest, TheReceivePathSortsByKindAndSource) {
  struct Case {
    const char* name;
    hvx::Data bytes;
    const sockaddr_in* from;
    std::optional<hvx::Data> delivered;
  };
  // A header for channel 0x4006 and length 0x000C, then twelve bytes of payload: 16 in all, the
  // very size of a probe answer. Sorting by length alone would mistake it for one.
  hvx::Data sixteen{0x40, 0x06, 0x00, 0x0C};
  sixteen.resize(16, 'z');
  const std::vector<Case> cases = {
      {"16 bytes of channel data are channel data, not Nexnat", sixteen, &kUDPRelayTestServer, hvx::Data(12, 'z')},
      {"channel data from another address", {0x40, 0x06, 0x00, 0x01, 'a'}, &kUDPRelayTestStranger, std::nullopt},
      {"a short plain packet from the server", {0x01, 0x02, 0x03}, &kUDPRelayTestServer, hvx::Data{0x01, 0x02, 0x03}},
      {"a plain packet from another address", {0x01, 0x02, 0x03}, &kUDPRelayTestStranger, std::nullopt},
  };
  bindChannel();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delegate_->received.clear();
    // The delivery returns true for dropped packets as well, so what the delegate received decides
    // the case. Channel data arrives without its four header bytes, a plain packet whole.
    EXPECT_TRUE(socket_->deliver(c.bytes, *c.from));
    if (c.delivered) {
      ASSERT_EQ(delegate_->received.size(), 1u);
      EXPECT_EQ(delegate_->received[0], *c.delivered);
    } else {
      EXPECT_TRUE(delegate_->received.empty());
    }
  }
  // A response from another address is not taken.
  makeLink();
  probe();
  requestResponse();
  socket_->deliver(udpRelayTestAnswer(HVXUDPRelayLink::kAllocateSuccess, hvx::Data(12, 0xC1), true, true),
                   kUDPRelayTestStranger);
  engine_.runReady();
  EXPECT_EQ(link_->relayState(), HVXUDPRelayLink::kRelayAllocating);
  // Neither is an error answer, nor an answer without the mapped address: the Allocate goes on.
  answerLast(HVXUDPRelayLink::kAllocateRequest, HVXUDPRelayLink::kAllocateError, false, false);
  answerLast(HVXUDPRelayLink::kAllocateRequest, HVXUDPRelayLink::kAllocateSuccess, false, true);
  EXPECT_EQ(link_->relayState(), HVXUDPRelayLink::kRelayAllocating);
  // Half a second brings one resend, two sends in all: the unusable answers did not settle the
  // request.
  engine_.advance(0.5);
  EXPECT_EQ(sentOfType(HVXUDPRelayLink::kAllocateRequest).size(), 2u);
}

TEST_F(UDPRelayLinkFakeSocketTest, AReportOverNoElapsedTimeShowsARateOfZero) {
  // Before the probe there is nothing to report, and the result is empty.
  EXPECT_FALSE(link_->generateLinkReportIsCurrentLink(50.0, false));
  startProbe();
  const std::optional<std::string> report = link_->generateLinkReportIsCurrentLink(50.0, false);
  ASSERT_TRUE(report);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  // The one packet of 16 bytes is the probe request. The clock has not moved since it was sent,
  // and the rate must come out as 0 instead of a division by zero.
  EXPECT_EQ(report->rfind("  UDPRelay  (Not Ready) Tx      1 pkts    16 B     0 bps", 0), 0u) << *report;
}

// The relay test's data: none before the channel is bound, though it keeps trying; then DA 07,
// the channel number and the CBUUID every 10 s until the link stops.
TEST_F(UDPRelayLinkFakeSocketTest, TestDataGoesEveryTenSecondsOnceBoundUntilTheLinkStops) {
  const auto testData = [this] {
    size_t count = 0;
    for (const auto& sent : socket_->sent) {
      // A first byte from 0x40 to 0x7F marks channel data, whose payload starts at byte 4 after
      // the header. The size is tested first, so the later indexes stay inside the datagram.
      if (sent.bytes.size() > 6 && sent.bytes[0] >= 0x40 && sent.bytes[0] <= 0x7F && sent.bytes[4] == 0xDA) ++count;
    }
    return count;
  };
  allocate();
  // Called too early on purpose: nothing goes out on an unbound channel, but the repeat keeps
  // running. The bind below needs no second call, and the first data follow at the next interval.
  link_->sendTestData();
  EXPECT_EQ(testData(), 0u);
  ASSERT_TRUE(link_->processRelayUpdateWithDictionary(udpRelayTestUpdate()));
  answerLast(HVXUDPRelayLink::kChannelBindRequest, HVXUDPRelayLink::kChannelBindSuccess, false, true);
  engine_.advance(HVXUDPRelayLink::kTestDataInterval);
  ASSERT_EQ(testData(), 1u);
  const uint16_t channel = link_->channelNumber();
  // The length 8 is two bytes of marker, two of channel number and the four letters of peer, the
  // CBUUID the link was made with.
  const hvx::Data expected{static_cast<uint8_t>(channel >> 8), static_cast<uint8_t>(channel), 0x00, 0x08, 0xDA, 0x07,
                           static_cast<uint8_t>(channel >> 8), static_cast<uint8_t>(channel), 'p', 'e', 'e', 'r'};
  for (const auto& sent : socket_->sent) {
    if (sent.bytes.size() > 6 && sent.bytes[4] == 0xDA) EXPECT_EQ(sent.bytes, expected);
  }
  engine_.advance(HVXUDPRelayLink::kTestDataInterval);
  EXPECT_EQ(testData(), 2u);
  link_->stopLink();
  // Three more packets would have gone out in this time if the stop had left the repeat running.
  engine_.advance(3 * HVXUDPRelayLink::kTestDataInterval);
  EXPECT_EQ(testData(), 2u);
}
