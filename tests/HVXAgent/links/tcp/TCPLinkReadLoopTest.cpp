#include <gtest/gtest.h>
#include <netinet/in.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/links/tcp/HVXTCPLink.h"
#include "platform/foundation/HVXByteCountFormat.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/links/tcp/TCPLinkTestSupport.h"

namespace {

using hvx::test::tcplink::channelData;
using hvx::test::tcplink::dataRecord;
using hvx::test::tcplink::record;
using hvx::test::tcplink::RecordingTCPLinkDelegate;
using hvx::test::tcplink::stunOrChannelDataLength;
using hvx::test::tcplink::stunPacket;

// A link whose connection reads from nothing: the test puts bytes into its receive buffer.
class TCPLinkReadLoopTest : public ::testing::Test {
 protected:
  // `established` decides whether the connection starts ready for packets or, in record mode,
  // still waiting for the peer's handshake. A second call replaces both link_ and connection_, so
  // a pointer taken from the earlier link must not be used through the fixture any more.
  void makeLink(bool recordMode, bool established, HVXTCPLinkPacketLengthCallback rule = stunOrChannelDataLength) {
    link_ = HVXTCPLink::initWithDeviceUniqueIDCbuuidIsSSLGetPacketLength("device", "peer", recordMode, std::move(rule));
    link_->setDelegate(delegate_);
    connection_ = link_->adoptUnconnectedConnectionForTesting(established);
    ASSERT_NE(connection_, nullptr);
  }
  // A test that never calls makeLink leaves link_ null. Others have already invalidated their
  // link, so invalidate must tolerate being called twice.
  void TearDown() override {
    if (link_) link_->invalidate();
  }
  // Appends `bytes` as if read from the socket and cuts what can be cut.
  void feed(const std::string& bytes) {
    // The bytes have to fit behind the current tail, and the tail moves only after the copy,
    // because the unread range ends there. The final check holds for input that closes the
    // connection too: the closing cases come through here and read connection_->invalidated
    // afterwards.
    HVXNetBuffer_* buffer = connection_->receiveBuffer;
    ASSERT_LE(bytes.size(), HVXNetBufferFreeSpace(buffer));
    std::memcpy(buffer->tail, bytes.data(), bytes.size());
    buffer->tail += bytes.size();
    ASSERT_TRUE(HVXTCPConnectionProcessBuffered(connection_));
  }
  // An invalidated connection counts as 0 without its buffer being looked at, which is why the
  // closing cases expect 0 unread bytes.
  size_t unread() const { return connection_->invalidated ? 0 : HVXNetBufferUnread(connection_->receiveBuffer); }
  std::vector<std::string> receivedBytes() const {
    std::vector<std::string> bytes;
    for (const auto& packet : delegate_->received) bytes.push_back(packet.bytes);
    return bytes;
  }

  // Declared first so that it is destroyed last, after the link and the delegate.
  platform::TestEngine engine_;
  std::shared_ptr<RecordingTCPLinkDelegate> delegate_ = std::make_shared<RecordingTCPLinkDelegate>();
  std::shared_ptr<HVXTCPLink> link_;
  // Borrowed from the link, not owned. It dangles once the last reference to the connection goes.
  HVXTCPConnection_* connection_ = nullptr;
};

}  // namespace

// The stream cut by the creator's rule: what is handed up, what closes the connection, and
// what waits for more bytes without consuming any.
TEST_F(TCPLinkReadLoopTest, StreamsAreCutHandedUpWaitedForOrClosedAsTheirBytesSay) {
  // 20 header bytes plus 8 of body, so 28 bytes in the stream; the cases below cut it at 21 to
  // leave a packet incomplete.
  const std::string stun = stunPacket(8);
  struct Case {
    const char* what;
    bool recordMode;
    std::string bytes;
    std::vector<std::string> delivered;
    bool closed;
    size_t unread;  // bytes left waiting
  };
  // Channel data "ab" is 4 + 2 = 6 bytes and takes 8 from a plain stream, but only the 6 are
  // handed up. Inside a record the padding may be missing, as with "x". A data record is 5 header
  // bytes, 3 zero bytes and the packet, so the one around `stun` has 36 bytes and its first 12
  // must wait. In the last case the record holds 21 packet bytes while the packet declares 28: it
  // closes instead of borrowing from "rest". Strings with zero bytes inside carry an explicit
  // length, since a bare literal would end at the first zero.
  const Case cases[] = {
      {"channel data of 6 consumes 8", false, channelData("ab", true) + stun, {channelData("ab", false), stun}, false, 0},
      {"STUN of 6 body bytes consumes 26", false, stunPacket(6) + stun, {stunPacket(6), stun}, false, 0},
      {"unpadded channel data waits for its padding", false, channelData("ab", false), {}, false, 6},
      {"a partial packet waits", false, stun.substr(0, 21), {}, false, 21},
      {"fewer than 4 bytes wait", false, "\x01\x01", {}, false, 2},
      {"an unparseable packet closes", false, std::string("\xc0\x00\x00\x00", 4), {}, true, 0},
      {"a packet in a data record", true, dataRecord(stun), {stun}, false, 0},
      {"padded channel data in a record", true, dataRecord(channelData("abcde", true)), {channelData("abcde", false)},
       false, 0},
      {"two records in one read", true, dataRecord(stun) + dataRecord(channelData("x", false)),
       {stun, channelData("x", false)}, false, 0},
      {"fewer than 5 bytes wait", true, dataRecord(stun).substr(0, 4), {}, false, 4},
      {"an incomplete record waits", true, dataRecord(stun).substr(0, 12), {}, false, 12},
      {"alert of level 1 is skipped", true, record(21, std::string("\x01\x00", 2)) + dataRecord(stun), {stun}, false, 0},
      {"fatal alert closes", true, record(21, "\x02\x28") + dataRecord(stun), {}, true, 0},
      {"alert of 3 bytes closes", true, record(21, std::string("\x01\x00\x00", 3)), {}, true, 0},
      {"data record of 2 bytes closes", true, record(23, std::string(2, '\0')), {}, true, 0},
      {"unknown record type closes", true, record(24, "x") + dataRecord(stun), {}, true, 0},
      {"empty handshake record closes", true, record(22, ""), {}, true, 0},
      {"a packet longer than its record closes", true, record(23, std::string(3, '\0') + stun.substr(0, 21)) + "rest",
       {}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The delegate is shared by the cases, so its record is emptied, while each case gets a new
    // link because the previous one may have closed.
    delegate_->received.clear();
    makeLink(c.recordMode, true);
    feed(c.bytes);
    EXPECT_EQ(receivedBytes(), c.delivered);
    EXPECT_EQ(connection_->invalidated, c.closed);
    EXPECT_EQ(unread(), c.unread);
    // Comes after the checks, since it would itself invalidate the connection. TearDown reaches
    // only the last link made.
    link_->invalidate();
  }
}

TEST_F(TCPLinkReadLoopTest, APacketArrivingInPiecesIsHandedUpOnceWholeBehindItsHeadroom) {
  makeLink(false, true);
  // 60 bytes, fed as 3, 30 and 27. The first piece is too short to hold a length; after the
  // second, 33 bytes are buffered and the rule can answer 60, yet nothing may be handed up.
  const std::string stun = stunPacket(40);
  feed(stun.substr(0, 3));
  feed(stun.substr(3, 30));
  EXPECT_TRUE(delegate_->received.empty());
  size_t frontBytes = 0;
  delegate_->onPacket = [&](const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet) {
    // Bytes in front of the packet: its distance from the start of the buffer plus the headroom
    // reserved before that start. It is measured inside the callback because the buffer goes back
    // to its start once emptied.
    frontBytes = static_cast<size_t>(packet->data - connection_->receiveBuffer->start) +
                 connection_->receiveBuffer->headroom;
    std::memset(packet->data - kHVXTCPReceiveHeadroom, 0, kHVXTCPReceiveHeadroom);  // the tunnel may write there
  };
  feed(stun.substr(33));
  ASSERT_EQ(receivedBytes(), std::vector<std::string>{stun});
  EXPECT_GE(frontBytes, kHVXTCPReceiveHeadroom);
  EXPECT_EQ(unread(), 0u);
  EXPECT_EQ(connection_->receiveBuffer->head, connection_->receiveBuffer->start);  // emptied: back to the start
  EXPECT_EQ(link_->counters()._totalPacketsReceived, 1u);
}

// A STUN response and channel data in one read: the second packet is cut only after the first
// was handled, since handling it can change the rule (the global link learns the channel).
TEST_F(TCPLinkReadLoopTest, EachPacketIsHandedUpBeforeTheNextIsCut) {
  bool channelKnown = false;
  std::vector<std::string> order;
  // This rule answers -2, which closes the connection, for channel data seen before the response
  // was handled. A loop that cut both packets first would therefore fail. The exact `order` below
  // also shows that the rule is asked about the channel data once.
  makeLink(false, true, [&](HVXLinkPacketBuffer* packet, bool* isChannelData) -> int64_t {
    if (packet->length >= 1 && (packet->data[0] & 0xc0) == 0x40) {
      order.push_back(channelKnown ? "cut channel data, channel known" : "cut channel data, channel unknown");
      if (!channelKnown) return -2;
    }
    return stunOrChannelDataLength(packet, isChannelData);
  });
  delegate_->onPacket = [&](const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet) {
    // Top two bits 00 mark STUN, so only the response sets channelKnown.
    if ((packet->data[0] & 0xc0) == 0) {
      order.push_back("handled the response");
      channelKnown = true;
    }
  };
  const std::string response = stunPacket(12);
  feed(response + channelData("payload", true));
  EXPECT_EQ(order, (std::vector<std::string>{"handled the response", "cut channel data, channel known"}));
  EXPECT_EQ(receivedBytes(), (std::vector<std::string>{response, channelData("payload", false)}));
  EXPECT_FALSE(connection_->invalidated);
}

TEST_F(TCPLinkReadLoopTest, AReceiverThatDropsTheConnectionOrTheLinkEndsTheLoopSafely) {
  const std::string two = stunPacket(4) + stunPacket(4);
  makeLink(false, true);
  delegate_->onPacket = [&](const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer*) { link_->invalidate(); };
  // Kept in a local because the receiver invalidates the link during the call. The extra reference
  // keeps the memory valid until the release below.
  HVXTCPConnection_* connection = connection_;
  ++connection->references;  // as the read handler holds it
  // Filled by hand instead of through feed, so that the result of the call can be checked here,
  // and in the second half be false.
  std::memcpy(connection->receiveBuffer->tail, two.data(), two.size());
  connection->receiveBuffer->tail += two.size();
  EXPECT_TRUE(HVXTCPConnectionProcessBuffered(connection));
  EXPECT_EQ(delegate_->received.size(), 1u);  // the second packet is not handed up
  EXPECT_TRUE(HVXTCPConnectionRelease(connection));
  connection_ = nullptr;

  // Without a hold, the connection the receiver unlinks goes with the last reference.
  delegate_->received.clear();
  makeLink(false, true);
  delegate_->onPacket = [&](const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet) {
    // The addresses on the delivered packet are enough to find the connection it came from.
    link_->disconnectRemoteAddress(reinterpret_cast<sockaddr*>(&packet->localAddress),
                                   reinterpret_cast<sockaddr*>(&packet->remoteAddress));
  };
  std::memcpy(connection_->receiveBuffer->tail, two.data(), two.size());
  connection_->receiveBuffer->tail += two.size();
  // False tells the caller that the connection is gone, so the checks after it go through the
  // delegate and the link and never through connection_.
  EXPECT_FALSE(HVXTCPConnectionProcessBuffered(connection_));
  EXPECT_EQ(delegate_->received.size(), 1u);
  EXPECT_EQ(link_->connections(), nullptr);
}

TEST_F(TCPLinkReadLoopTest, SendsToUnknownAddressesOrAnotherPeerOrOnAnInvalidatedLinkAreRefused) {
  makeLink(true, false);
  HVXLinkPacketBuffer* unknown = HVXLinkPacketBufferCreateWithStart(15);
  unknown->length = 1;
  reinterpret_cast<sockaddr_in*>(&unknown->remoteAddress)->sin_family = AF_INET;
  EXPECT_EQ(link_->sendPacketBufferToDeviceUniqueIDCbuuid(unknown, std::nullopt, std::nullopt),
            HVXLinkSendResultUnknownError);  // released by the link
  // The link was made for "peer", so naming "other" is refused. No pointer is kept here, so the
  // test leaves the buffer to the link.
  EXPECT_EQ(link_->sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBufferCreateWithStart(15), std::nullopt, "other"),
            HVXLinkSendResultWrongDevice);
  link_->invalidate();
  hvx::LinkPacketBufferPtr kept(HVXLinkPacketBufferCreateWithStart(15));
  EXPECT_EQ(link_->sendPacketBufferToDeviceUniqueIDCbuuid(kept.get(), std::nullopt, std::nullopt),
            HVXLinkSendResultNotConnected);  // the buffer stays with the caller
  // Once the link is invalidated, a connect is refused by its return value alone, and the
  // completion must not run.
  sockaddr_storage local{};
  local.ss_family = AF_INET;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  EXPECT_FALSE(link_->connectLocalAddressPortRangeRemoteAddressClientUUIDCompletionHandler(
      0, &local, 0, reinterpret_cast<sockaddr*>(&remote), {}, [](int) { ADD_FAILURE() << "completion called"; }));
  EXPECT_FALSE(link_->disconnectRemoteAddress(reinterpret_cast<sockaddr*>(&local), reinterpret_cast<sockaddr*>(&remote)));
  EXPECT_EQ(link_->linkTypeString(), "TCP");
  EXPECT_EQ(link_->headerOverhead(), 28u);
  EXPECT_EQ(link_->state(), HVXLinkStateNotReady);
}

TEST_F(TCPLinkReadLoopTest, TheRecordHeaderIsTheDataRecordShape) {
  uint8_t header[kHVXTCPDataRecordHeaderSize];
  HVXTCPWriteDataRecordHeader(header, 100);
  // 0x67 is 103: the 100 packet bytes plus the 3 zero bytes that end this header, since those
  // belong to the record's body.
  EXPECT_EQ(std::vector<uint8_t>(header, header + 8), (std::vector<uint8_t>{0x17, 0x03, 0x01, 0x00, 0x67, 0, 0, 0}));
  // The flights are what their records say they are.
  EXPECT_EQ(kHVXTCPClientOpeningFlight[0], kHVXTCPRecordTypeHandshake);
  // The big-endian length field leaves out the 5-byte record header, so a first record of 51 bytes
  // declares 46.
  EXPECT_EQ(size_t{kHVXTCPClientOpeningFlight[3]} << 8 | kHVXTCPClientOpeningFlight[4], 51u - 5u);
  EXPECT_EQ(kHVXTCPClientSecondFlight[75], kHVXTCPRecordTypeChangeCipherSpec);
}

// The client side of the pseudo-handshake: hello and key exchange are skipped, another message
// before hello done closes, and whatever follows the change-cipher record completes it once.
TEST_F(TCPLinkReadLoopTest, ThePseudoHandshakeSkipsCompletesOrClosesByMessage) {
  // A message with no body: its type and a three-byte length of zero, 9 bytes with the record
  // header.
  auto handshake = [](uint8_t type) { return record(22, std::string{static_cast<char>(type), 0, 0, 0}); };
  makeLink(true, false);
  std::vector<int> completions;
  connection_->completionHandler = [&](int error) { completions.push_back(error); };
  feed(handshake(2) + handshake(12));
  EXPECT_FALSE(connection_->invalidated);
  EXPECT_EQ(connection_->recordState, kHVXTCPRecordStateAwaitingHelloDone);
  EXPECT_EQ(unread(), 0u);
  // No hello-done message is sent: the change-cipher record is accepted in its place and the
  // record after it completes the handshake. The data record in the same read is already handed up
  // as a packet, and it does not complete a second time.
  feed(record(20, "\x01") + handshake(20) + dataRecord(stunPacket(4)));
  EXPECT_EQ(connection_->recordState, kHVXTCPRecordStateEstablished);
  EXPECT_TRUE(connection_->connected);
  EXPECT_EQ(completions, std::vector<int>{0});
  EXPECT_EQ(receivedBytes(), std::vector<std::string>{stunPacket(4)});

  makeLink(true, false);
  completions.clear();
  connection_->completionHandler = [&](int error) { completions.push_back(error); };
  // Type 2 is skipped as before, so it is type 11 that closes the connection, and the opener hears
  // EPROTO once.
  feed(handshake(2) + handshake(11));
  EXPECT_TRUE(connection_->invalidated);
  EXPECT_EQ(completions, std::vector<int>{EPROTO});
}

// Write readiness after a connect whose status cannot be read: the connection is closed (it
// stayed registered with write readiness on) and its opener hears the error once.
TEST_F(TCPLinkReadLoopTest, AConnectStatusThatCannotBeReadClosesTheConnection) {
  makeLink(false, false);
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  ::close(pipeEnds[1]);
  // The connection now owns this end of the pipe, and the test does not close it. The -1 checked
  // below shows that the connection gave it up.
  connection_->socket = pipeEnds[0];  // not a socket: SO_ERROR cannot be read
  connection_->connecting = true;
  std::vector<int> completions;
  connection_->completionHandler = [&](int error) { completions.push_back(error); };
  HVXTCPConnectionConnectCompleted(connection_);
  EXPECT_TRUE(connection_->invalidated);
  EXPECT_EQ(connection_->socket, -1);
  EXPECT_EQ(completions, std::vector<int>{ENOTSOCK});
  // Invalidating the link afterwards must not report to the opener again.
  link_->invalidate();
  EXPECT_EQ(completions.size(), 1u);
}

// The report names no link kind: the stream's frames count as packets, its bytes as they are read.
TEST_F(TCPLinkReadLoopTest, TheReportLineShowsTheFramesHandedUpSinceTheLastReport) {
  makeLink(false, true);
  const double start = HVXMonotonicTimeGetSeconds() + 1;
  link_->generateLinkReportIsCurrentLink(start, false);
  feed(stunPacket(8));
  const std::optional<std::string> report = link_->generateLinkReportIsCurrentLink(start + 2, true);
  ASSERT_TRUE(report);
  const std::string none = HVXFormatByteCountBinary(0) + "B " + HVXFormatByteCountDecimal(0) + "bps     ";
  EXPECT_EQ(*report, "* Tx      0 pkts " + none + "     0 pkts " + HVXFormatByteCountBinary(0) + "B\n" +
                         std::string(24, ' ') + "Rx      1 pkts " + none + "     1 pkts " +
                         HVXFormatByteCountBinary(0) + "B\n");
  EXPECT_EQ(hvx::Value(link_->copyLinkStatsDict()).get<uint64_t>("packetsReceived"), 1u);
}
