// The Trexa relay link on a recording socket and the test clock: binding and its time-out,
// unbinding, the channel-data header and what the receive path takes.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/relay/trexa/HVXTrexaLink.h"
#include "platform/runtime/TestEngine.h"
#include "platform/stun/HVXStunMessage.h"
#include "platform/stun/HVXStunMessageKeys.h"
#include "tests/HVXAgent/relay/RelayLinksTestSupport.h"

namespace {

using hvx::relay::HVXTrexaLink;
using hvx::test::relaylinks::RelayLinksFakeSocket;
using hvx::test::relaylinks::RelayLinksRecordingDelegate;
using hvx::test::relaylinks::relayLinksAddress;
using hvx::test::relaylinks::relayLinksInterface;

constexpr uint16_t kTrexaTestServerPort = 3478;
const sockaddr_in kTrexaTestServer = relayLinksAddress("127.0.0.1", kTrexaTestServerPort);
// Same IP as the server and a port one higher, so a packet from here is refused only if the link
// compares the port as well as the address.
const sockaddr_in kTrexaTestStranger = relayLinksAddress("127.0.0.1", kTrexaTestServerPort + 1);

// The keys follow what the link reads on connecting. The address goes in as the four raw bytes of
// `s_addr`, already in network order, while the port is a plain integer in host order.
hvx::ValueDictionary trexaTestSessionInfo(const hvx::Data& token, const char* ip = "127.0.0.1") {
  const sockaddr_in server = relayLinksAddress(ip, kTrexaTestServerPort);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&server.sin_addr.s_addr);
  return {{"txip", hvx::Data(bytes, bytes + 4)}, {"txp", int64_t{kTrexaTestServerPort}}, {"txst", token}};
}

// A sent request read back (plain form).
struct TrexaTestRequest {
  // Stays -1 when the bytes do not parse as a message.
  int64_t type = -1;
  hvx::Data transactionID;
  hvx::Data token;
};

TrexaTestRequest trexaTestRead(const hvx::Data& bytes) {
  HVXStunMessage message(0);
  TrexaTestRequest read;
  // Bytes that cannot be parsed give the default result instead of a test failure, so callers can
  // run this over whatever the socket recorded.
  if (!message.readInputLengthInternal(bytes.data(), static_cast<int32_t>(bytes.size()), false)) return read;
  read.type = message.type();
  read.transactionID.assign(message.transactionID()->begin(), message.transactionID()->end());
  HVXStunAttribute attribute{};
  // The attribute is only a pointer and a length, so the token is copied out before `message` goes
  // out of scope. A request without the attribute leaves the token empty.
  if (message.getAttributeAttribute(kHVXStunAttrTrexaRelaySessionToken, &attribute)) {
    read.token.assign(attribute.value.binaryData.data, attribute.value.binaryData.data + attribute.value.binaryData.len);
  }
  return read;
}

// The server's answer of `type` to a request, with the internal relay session ID when given.
hvx::Data trexaTestAnswer(uint16_t type, const hvx::Data& transactionID, std::optional<uint16_t> internalID = {}) {
  HVXStunMessage message(type);
  hvx::ValueDictionary attributes{{HVXStunMessageTransactionIDKey, transactionID}};
  // Without an ID the attribute is left out altogether rather than sent as 0, which lets a test
  // tell a bare success from one that assigns a channel.
  if (internalID) attributes.set(HVXStunAttributeTXInternalRelaySessionIDKey, int64_t{*internalID});
  hvx::Data bytes(512);
  int32_t length = 0;
  message.trexaStunMessageToBufferOutputLengthStunMessageDictionary(bytes, &length, hvx::Value(attributes));
  // The buffer is larger than the message. Cutting it to the written length keeps trailing zero
  // bytes out of the delivered packet.
  bytes.resize(static_cast<size_t>(length));
  return bytes;
}

// Keeps one entry per call of the completion, so the size shows how often it ran and an empty
// optional stands for success. The callback writes through `this`, so it must not run once the
// recorder is gone.
struct TrexaTestOutcomes {
  std::vector<std::optional<HVXError>> outcomes;
  HVXTrexaLink::Completion record() {
    return [this](const std::optional<HVXError>& error) { outcomes.push_back(error); };
  }
};

class TrexaLinkFakeSocketTest : public ::testing::Test {
 protected:
  // The factory lambda reads `socket_` when it is called, so a test that wants a fresh socket has
  // to replace the member before calling this again. The same goes for `delegate_`, which is
  // handed over here.
  void SetUp() override {
    socket_->interfaces = {relayLinksInterface("127.0.0.1", 5000)};
    link_ = HVXTrexaLink::initWithDeviceUniqueIDCbuuid(
        [this](const auto&, const auto&) -> std::shared_ptr<HVXRelayUDPSubLink> { return socket_; }, "device", "peer");
    ASSERT_NE(link_, nullptr);
    link_->setDelegate(delegate_);
  }
  void TearDown() override { link_->invalidate(); }

  void connect(const hvx::Data& token, TrexaTestOutcomes& outcomes) {
    link_->connectWithSessionInfoCompletionHandler(trexaTestSessionInfo(token), outcomes.record());
    // Runs the work that is already due without moving the clock, so the first bind request goes
    // out at t = 0.
    engine_.runReady();
  }
  // Connects and answers the first bind request with internal ID 1 (header 0x4001).
  void bind(TrexaTestOutcomes& outcomes) {
    connect(token_, outcomes);
    // A failed ASSERT returns from this helper only; the calling test carries on after it.
    ASSERT_EQ(socket_->sent.size(), 1u);
    socket_->deliver(trexaTestAnswer(HVXTrexaLink::kBindSuccess, trexaTestRead(socket_->sent[0].bytes).transactionID, 1),
                     kTrexaTestServer);
    engine_.runReady();
    ASSERT_EQ(link_->state(), HVXLinkStateConnected);
  }
  // The socket records everything the link sends, bind requests included, so tests that count
  // unbind requests have to filter by type.
  size_t sentOfType(int64_t type) const {
    size_t count = 0;
    for (const auto& sent : socket_->sent) count += trexaTestRead(sent.bytes).type == type ? 1 : 0;
    return count;
  }

  // Declared first, so it is built before the link and destroyed after it.
  platform::TestEngine engine_;
  const hvx::Data token_ = hvx::Data(32, 0x7A);
  std::shared_ptr<RelayLinksFakeSocket> socket_ = std::make_shared<RelayLinksFakeSocket>();
  std::shared_ptr<RelayLinksRecordingDelegate> delegate_ = std::make_shared<RelayLinksRecordingDelegate>();
  std::shared_ptr<HVXTrexaLink> link_;
};

}  // namespace

TEST_F(TrexaLinkFakeSocketTest, ABindResponseConnectsOnceAndALaterOneWithTheIDOnlySetsTheHeader) {
  TrexaTestOutcomes outcomes;
  connect(token_, outcomes);
  engine_.advance(1.0);  // a resend: two requests remembered
  ASSERT_EQ(socket_->sent.size(), 2u);
  const TrexaTestRequest first = trexaTestRead(socket_->sent[0].bytes);
  const TrexaTestRequest second = trexaTestRead(socket_->sent[1].bytes);
  EXPECT_EQ(first.type, HVXTrexaLink::kBindRequest);
  EXPECT_EQ(first.token, token_);
  // Each resend carries its own transaction ID. The link must remember the earlier ones, since the
  // answer below is to the first request although a second has gone out.
  EXPECT_NE(first.transactionID, second.transactionID);

  socket_->deliver(trexaTestAnswer(HVXTrexaLink::kBindSuccess, first.transactionID), kTrexaTestServer);
  engine_.runReady();
  EXPECT_EQ(link_->state(), HVXLinkStateConnected);
  // A success without an ID is enough to connect, but the channel header stays 0 until an answer
  // brings one.
  EXPECT_EQ(link_->channelDataHeader(), 0);
  socket_->deliver(trexaTestAnswer(HVXTrexaLink::kBindSuccess, second.transactionID, 0x0123), kTrexaTestServer);
  engine_.runReady();
  // The header is the internal ID with 0x4000 set: 0x0123 becomes 0x4123. Both values are held in
  // network order, hence `ntohs`.
  EXPECT_EQ(ntohs(link_->channelDataHeader()), 0x4123);
  EXPECT_EQ(ntohs(link_->internalRelaySessionID()), 0x0123);
  // The second success only filled in the header; neither the completion nor the delegate is
  // called again.
  ASSERT_EQ(outcomes.outcomes.size(), 1u);
  EXPECT_FALSE(outcomes.outcomes[0]);
  EXPECT_EQ(delegate_->connects, 1);
  // Connected: the resending has ended.
  engine_.advance(3.0);
  EXPECT_EQ(socket_->sent.size(), 2u);
}

TEST_F(TrexaLinkFakeSocketTest, TenSecondsWithoutAnAnswerGiveTheTimeOutErrorOnceAndALateAnswerChangesNothing) {
  TrexaTestOutcomes outcomes;
  connect(token_, outcomes);
  // An error answer does not stop the resending.
  socket_->deliver(trexaTestAnswer(HVXTrexaLink::kBindError, trexaTestRead(socket_->sent[0].bytes).transactionID),
                   kTrexaTestServer);
  // By 10.5 the request of t = 10 has gone out and the link still waits. The error comes between
  // 10.5 and 11.1, with no twelfth request.
  engine_.advance(10.5);
  EXPECT_TRUE(outcomes.outcomes.empty());
  engine_.advance(0.6);
  ASSERT_EQ(outcomes.outcomes.size(), 1u);
  ASSERT_TRUE(outcomes.outcomes[0]);
  EXPECT_EQ(outcomes.outcomes[0]->domain(), "TXLink");
  EXPECT_EQ(outcomes.outcomes[0]->code(), 8006);
  EXPECT_EQ(outcomes.outcomes[0]->localizedDescription(), "connect to TX server timed out");
  EXPECT_EQ(socket_->sent.size(), 11u);  // t = 0 .. 10
  // The time-out reports the error but does not move the link out of the connecting state.
  EXPECT_EQ(link_->state(), HVXLinkStateConnecting);

  // This answers the request of t = 3 with a transaction ID the link did send, so it is the
  // time-out, not an unknown ID, that makes it count for nothing.
  socket_->deliver(trexaTestAnswer(HVXTrexaLink::kBindSuccess, trexaTestRead(socket_->sent[3].bytes).transactionID, 1),
                   kTrexaTestServer);
  engine_.advance(5.0);
  EXPECT_EQ(outcomes.outcomes.size(), 1u);
  EXPECT_EQ(delegate_->connects, 0);
  EXPECT_EQ(link_->state(), HVXLinkStateConnecting);
  EXPECT_EQ(socket_->sent.size(), 11u);
}

TEST_F(TrexaLinkFakeSocketTest, ASecondConnectWhileConnectingTakesTheNewTokenInTheOneResendChain) {
  TrexaTestOutcomes firstCaller;
  TrexaTestOutcomes secondCaller;
  connect(token_, firstCaller);
  // Half a second off the resend rhythm, so a second chain started by the next connect would show
  // up as extra requests between the full seconds.
  engine_.advance(0.5);
  const hvx::Data newToken(16, 0x42);
  // Another server address is not taken: the first one stays.
  link_->connectWithSessionInfoCompletionHandler(trexaTestSessionInfo(newToken, "127.0.0.2"), secondCaller.record());
  engine_.runReady();
  // The second connect sends nothing at once; its token goes out with the next regular resend.
  EXPECT_EQ(socket_->sent.size(), 1u);
  engine_.advance(2.6);  // t = 3.1: one request a second, not two
  // One chain gives requests at t = 0, 1, 2 and 3. A second one begun at 0.5 would add those of
  // 0.5, 1.5 and 2.5, making seven.
  ASSERT_EQ(socket_->sent.size(), 4u);
  const TrexaTestRequest last = trexaTestRead(socket_->sent.back().bytes);
  EXPECT_EQ(last.token, newToken);
  const auto& remote = reinterpret_cast<const sockaddr_in&>(socket_->sent.back().remote);
  EXPECT_EQ(remote.sin_addr.s_addr, kTrexaTestServer.sin_addr.s_addr);

  socket_->deliver(trexaTestAnswer(HVXTrexaLink::kBindSuccess, last.transactionID, 2), kTrexaTestServer);
  engine_.runReady();
  // A single success completes both waiting callers, each once.
  ASSERT_EQ(firstCaller.outcomes.size(), 1u);
  ASSERT_EQ(secondCaller.outcomes.size(), 1u);
  EXPECT_FALSE(firstCaller.outcomes[0]);
  EXPECT_FALSE(secondCaller.outcomes[0]);
}

TEST_F(TrexaLinkFakeSocketTest, DisconnectingUnbindsOnceForBothCallersAndItsFailuresAreReported) {
  TrexaTestOutcomes never;
  // With no connection there is nothing to unbind: the caller gets an error and no request is
  // sent.
  link_->disconnectWithCompletionHandler(never.record());
  engine_.runReady();
  ASSERT_EQ(never.outcomes.size(), 1u);
  ASSERT_TRUE(never.outcomes[0]);
  EXPECT_EQ(never.outcomes[0]->code(), HVXTrexaLink::kErrorNotConnected);
  EXPECT_TRUE(socket_->sent.empty());

  TrexaTestOutcomes connected;
  bind(connected);
  TrexaTestOutcomes firstCaller;
  TrexaTestOutcomes secondCaller;
  link_->disconnectWithCompletionHandler(firstCaller.record());
  engine_.runReady();
  link_->disconnectWithCompletionHandler(secondCaller.record());
  engine_.advance(2.1);
  // Requests at 0, 1 and 2 seconds. The second disconnect joined the running chain; one of its own
  // would have doubled the count.
  EXPECT_EQ(sentOfType(HVXTrexaLink::kUnbindRequest), 3u);
  EXPECT_EQ(link_->state(), HVXLinkStateDisconnecting);
  socket_->deliver(trexaTestAnswer(HVXTrexaLink::kUnbindSuccess, trexaTestRead(socket_->sent.back().bytes).transactionID),
                   kTrexaTestServer);
  engine_.runReady();
  EXPECT_EQ(link_->state(), HVXLinkStateDisconnected);
  ASSERT_EQ(firstCaller.outcomes.size(), 1u);
  ASSERT_EQ(secondCaller.outcomes.size(), 1u);
  EXPECT_FALSE(firstCaller.outcomes[0]);
  EXPECT_FALSE(secondCaller.outcomes[0]);
}

TEST_F(TrexaLinkFakeSocketTest, AnUnbindWithoutAnswerTimesOutWithAnErrorOnce) {
  TrexaTestOutcomes connected;
  bind(connected);
  TrexaTestOutcomes outcomes;
  link_->disconnectWithCompletionHandler(outcomes.record());
  engine_.advance(12.0);
  ASSERT_EQ(outcomes.outcomes.size(), 1u);
  ASSERT_TRUE(outcomes.outcomes[0]);
  EXPECT_EQ(outcomes.outcomes[0]->code(), HVXTrexaLink::kErrorDisconnectTimedOut);
  // As with binding, the time-out leaves the state as it was. The requests of t = 0 to 10 make the
  // eleven below.
  EXPECT_EQ(link_->state(), HVXLinkStateDisconnecting);
  EXPECT_EQ(sentOfType(HVXTrexaLink::kUnbindRequest), 11u);
}

TEST_F(TrexaLinkFakeSocketTest, TheReceivePathTakesOnlyWholeChannelDataFromTheServer) {
  struct Case {
    const char* name;
    bool bound;
    hvx::Data bytes;
    const sockaddr_in* from;
    // No value means the delegate must not be called; an empty `Data` means it must be called with
    // an empty packet.
    std::optional<hvx::Data> delivered;
  };
  // Each packet starts with the two-byte channel header and a two-byte big-endian length. `bind`
  // assigns ID 1, so 40 01 00 03 announces three bytes on this link's channel. The last case sends
  // a header of 0, which equals the unbound link's own header and so must be refused for another
  // reason than a mismatch.
  const std::vector<Case> cases = {
      {"channel data", true, {0x40, 0x01, 0x00, 0x03, 'a', 'b', 'c'}, &kTrexaTestServer, hvx::Data{'a', 'b', 'c'}},
      {"trailing bytes past the length are not passed", true, {0x40, 0x01, 0x00, 0x01, 'a', 'b'}, &kTrexaTestServer,
       hvx::Data{'a'}},
      {"a zero length is an empty packet", true, {0x40, 0x01, 0x00, 0x00}, &kTrexaTestServer, hvx::Data{}},
      {"a length past the bytes is dropped", true, {0x40, 0x01, 0x00, 0x0A, 'a', 'b', 'c'}, &kTrexaTestServer,
       std::nullopt},
      {"another channel's header", true, {0x40, 0x02, 0x00, 0x01, 'a'}, &kTrexaTestServer, std::nullopt},
      {"from another address", true, {0x40, 0x01, 0x00, 0x01, 'a'}, &kTrexaTestStranger, std::nullopt},
      {"19 bytes of something else", true, hvx::Data(19, 0x01), &kTrexaTestServer, std::nullopt},
      {"before the bind no header of 0 is channel data", false, {0x00, 0x00, 0x00, 0x01, 'a'}, &kTrexaTestServer,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a new link, socket and delegate, because `bind` expects exactly one sent
    // request and the checks below count from an empty `received`. The old link is invalidated
    // before its socket is replaced.
    TearDown();
    socket_ = std::make_shared<RelayLinksFakeSocket>();
    delegate_ = std::make_shared<RelayLinksRecordingDelegate>();
    SetUp();
    TrexaTestOutcomes outcomes;
    if (c.bound) {
      bind(outcomes);
    } else {
      connect(token_, outcomes);
    }
    // True is expected for the dropped packets too, so the result does not tell whether the
    // delegate got anything. No `runReady` follows: the delegate is called before `deliver`
    // returns.
    EXPECT_TRUE(socket_->deliver(c.bytes, *c.from));
    if (c.delivered) {
      ASSERT_EQ(delegate_->received.size(), 1u);
      EXPECT_EQ(delegate_->received[0], *c.delivered);
    } else {
      EXPECT_TRUE(delegate_->received.empty());
    }
  }
}

TEST_F(TrexaLinkFakeSocketTest, SendingFramesChannelDataToTheServerOnlyWhileConnected) {
  // Four bytes are kept free in front of the data, just enough for the channel header and the
  // length.
  HVXLinkPacketBuffer* early = HVXLinkPacketBufferCreateWithStart(4);
  early->length = 1;
  EXPECT_EQ(link_->sendPacketBufferToDeviceUniqueIDCbuuid(early, "device", "peer"), HVXLinkSendResultUnknownError);
  TrexaTestOutcomes outcomes;
  bind(outcomes);
  const size_t requests = socket_->sent.size();
  HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(4);
  packet->data[0] = 'h';
  packet->data[1] = 'i';
  packet->length = 2;
  EXPECT_EQ(link_->sendPacketBufferToDeviceUniqueIDCbuuid(packet, "device", "peer"), HVXLinkSendResultSuccess);
  ASSERT_EQ(socket_->sent.size(), requests + 1);
  // Header 0x4001, then the length 2, then the two data bytes; the length does not count the four
  // bytes before it.
  EXPECT_EQ(socket_->sent.back().bytes, (hvx::Data{0x40, 0x01, 0x00, 0x02, 'h', 'i'}));
  const auto& remote = reinterpret_cast<const sockaddr_in&>(socket_->sent.back().remote);
  EXPECT_EQ(remote.sin_port, kTrexaTestServer.sin_port);
  // No room for the header in front of the data.
  HVXLinkPacketBuffer* cramped = HVXLinkPacketBufferCreateWithStart(0);
  cramped->length = 1;
  EXPECT_EQ(link_->sendPacketBufferToDeviceUniqueIDCbuuid(cramped, "device", "peer"), HVXLinkSendResultUnknownError);
  // Only the packet that went out is counted, not the early or the cramped one.
  EXPECT_EQ(link_->copyLinkStatsDict().find("packetsSent")->uint64Value(), 1u);
}

TEST_F(TrexaLinkFakeSocketTest, AReportOverNoElapsedTimeShowsARateOfZero) {
  TrexaTestOutcomes outcomes;
  bind(outcomes);
  // Sets the starting point for the next report, which uses the same time, so two bytes arrive
  // over zero seconds and the rate cannot be found by dividing.
  link_->generateLinkReportIsCurrentLink(100.0, false);
  socket_->deliver({0x40, 0x01, 0x00, 0x02, 'o', 'k'}, kTrexaTestServer);
  const std::optional<std::string> report = link_->generateLinkReportIsCurrentLink(100.0, true);
  ASSERT_TRUE(report);
  // `rfind` with position 0 can match only at the start, so this checks the prefix of the report.
  EXPECT_EQ(report->rfind("* TXLink    (Connected)", 0), 0u) << *report;
  // The packet is still counted although the rate is shown as 0.
  EXPECT_NE(report->find("Rx      1 pkts"), std::string::npos) << *report;
  EXPECT_NE(report->find("    0 bps"), std::string::npos) << *report;
}
