// The Bluetooth LE link on the test engine with a recording sender and delegate: the frame and
// its checksum, one frame in the radio and one waiting, the receive check and strip (and the
// datagrams too short to carry a checksum), the statistics and the report.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXLinkDelegate.h"
#include "HVXAgent/links/proximity/HVXBTLELink.h"
#include "platform/foundation/HVXBufferChecksum.h"
#include "platform/foundation/HVXByteCountFormat.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/runtime/TestEngine.h"

namespace {

const std::string kBTLEPeer = "0A0B0C0D-0000-4000-8000-0000000000A1";
const std::string kBTLEOtherPeer = "0A0B0C0D-0000-4000-8000-0000000000B2";

// Stands in for the radio: it accepts a frame at once, copies it together with the peer's UUID
// text, and answers with whatever `result` holds. A case that wants the radio to refuse changes
// `result` before it sends.
class BTLERecordingSender final : public HVXRZPacketSendingProtocol {
 public:
  uint64_t sendDataPeerID(const uint8_t* bytes, size_t length, const platform::RadioUUID& peerID) override {
    sent.emplace_back(bytes, bytes + length);
    peers.push_back(peerID.string());
    return result;
  }
  uint64_t result = HVXLinkSendResultSuccess;
  std::vector<hvx::Data> sent;
  std::vector<std::string> peers;
};

class BTLERecordingDelegate final : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID& deviceUniqueID,
                                             const OptionalID& cbuuid) override {
    EXPECT_FALSE(deviceUniqueID);
    connects.push_back(cbuuid.value_or("(none)"));
  }
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {
    // A call here fails whichever case is running, so the rows need no check of their own for it.
    ADD_FAILURE() << "an LE link never reports a disconnection";
  }
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID&) override {
    // The bytes are copied during the callback, so later comparisons do not depend on how long the
    // packet buffer lives or what is put into it next.
    received.emplace_back(packet->data, packet->data + packet->length);
    return accepts;
  }
  void linkHasSpaceAvailableDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, bool available, const OptionalID&,
                                                 const OptionalID& cbuuid) override {
    EXPECT_TRUE(available);
    EXPECT_EQ(cbuuid, kBTLEPeer);
    ++spaceCalls;
  }
  bool accepts = true;
  std::vector<std::string> connects;
  std::vector<hvx::Data> received;
  int spaceCalls = 0;
};

// The parameter is an index into kBTLELinkCases. The members are public because the rows are plain
// lambdas that work on the fixture from outside.
class BTLELinkTest : public ::testing::TestWithParam<size_t> {
 public:
  void SetUp() override {
    engine.advance(100);  // creation at a monotonic time other than 0
    link = hvx::links::HVXBTLELink::initWithRZLinkManagerWithIdentifier(sender, kBTLEPeer);
    // The delegate is set before start() because starting reports the connection. The "not
    // started" row finds that one report in `connects` without ever running the engine.
    link->setDelegate(delegate);
    link->start();
  }

  // Sends `bytes` from a buffer with `headroom` that the test keeps (callerOwned).
  uint64_t send(const hvx::Data& bytes, const std::optional<std::string>& cbuuid = std::nullopt,
                size_t headroom = 15) {
    // Resetting `kept` lets go of the buffer from the previous send. A frame the link has waiting
    // therefore cannot rely on that buffer: the busy-radio row sends again after parking 0x85 2 3
    // and still expects those bytes to go out.
    kept.reset(HVXLinkPacketBufferCreateWithStart(headroom));
    // With this flag set, release stays with `kept`, and the cases can read the buffer after the
    // send to see whether it was framed in place or left alone.
    kept->callerOwned = 1;
    std::memcpy(kept->data, bytes.data(), bytes.size());
    kept->length = static_cast<int64_t>(bytes.size());
    return link->sendPacketBufferToDeviceUniqueIDCbuuid(kept.get(), std::nullopt, cbuuid);
  }
  // Sends a buffer the link must release.
  uint64_t sendHandedOver(const hvx::Data& bytes) {
    HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(15);
    std::memcpy(packet->data, bytes.data(), bytes.size());
    packet->length = static_cast<int64_t>(bytes.size());
    return link->sendPacketBufferToDeviceUniqueIDCbuuid(packet, std::nullopt, std::nullopt);
  }
  void receive(const hvx::Data& bytes) {
    link->didReceiveData(bytes.data(), bytes.size());
    // Runs whatever the receive has queued, so the callers can check the delegate, the log and the
    // counters straight afterwards.
    engine.runReady();
  }
  // An absent key reads as 999999 rather than 0. Otherwise a check such as packetsSent == 0 would
  // pass even if the link stopped reporting that counter.
  uint64_t stat(const char* key) { return hvx::Value(link->copyLinkStatsDict()).get<uint64_t>(key).value_or(999999); }

  // Declared first, so the engine exists before the link is made and is destroyed after it.
  platform::TestEngine engine;
  std::shared_ptr<hvx::RecordingLogSink> logSink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink logScope{logSink};
  std::shared_ptr<BTLERecordingSender> sender = std::make_shared<BTLERecordingSender>();
  std::shared_ptr<BTLERecordingDelegate> delegate = std::make_shared<BTLERecordingDelegate>();
  std::shared_ptr<hvx::links::HVXBTLELink> link;
  hvx::LinkPacketBufferPtr kept;
};

// A frame as the peer's link sends it: the first byte, its checksum when bit 7 asks, the rest.
hvx::Data BTLEFramed(const hvx::Data& packet) {
  // The packet must have at least one byte, since the first byte decides the form. 0x85 is 1000
  // 0101, so bit 7 is set and a checksum follows; 0x45 is 0100 0101 and the packet is returned as
  // it is.
  if (!(packet[0] & 0x80)) return packet;
  // The first byte enters as the third argument and not as part of the range, so it is covered by
  // the checksum although the two checksum bytes separate it from the rest on the wire.
  const uint16_t checksum = bufferChecksum(packet.data() + 1, packet.size() - 1, packet[0]);
  // High byte first: 0x0379 becomes 0x03, 0x79. The frame ends up 2 bytes longer than the packet.
  hvx::Data frame{packet[0], static_cast<uint8_t>(checksum >> 8), static_cast<uint8_t>(checksum & 0xFF)};
  frame.insert(frame.end(), packet.begin() + 1, packet.end());
  return frame;
}

struct BTLELinkCase {
  const char* name;
  std::function<void(BTLELinkTest&)> run;
};

// Each row runs as its own test with a fresh fixture, so no link state or counter carries over to
// the next. The tests are numbered by position, which means that inserting a row in the middle
// renumbers those after it.
const BTLELinkCase kBTLELinkCases[] = {
    {"0x85 goes out framed with its checksum in the caller's buffer, and the sent total grows by 2 more",
     [](BTLELinkTest& t) {
       const hvx::Data packet{0x85, 0x60, 0x00, 0x00, 0x00, 0x00, 0x11, 0x22};
       // Written out as literal bytes instead of through BTLEFramed. A change in bufferChecksum
       // would move the helper's result along with it, but not this one.
       const hvx::Data golden{0x85, 0x03, 0x79, 0x60, 0x00, 0x00, 0x00, 0x00, 0x11, 0x22};
       EXPECT_EQ(t.send(packet), HVXLinkSendResultSuccess);
       ASSERT_EQ(t.sender->sent.size(), 1u);
       EXPECT_EQ(t.sender->sent[0], golden);
       EXPECT_EQ(t.sender->peers[0], kBTLEPeer);
       EXPECT_EQ(hvx::Data(t.kept->data, t.kept->data + t.kept->length), golden);
       // Framing in place uses the headroom. The packet started at offset 15; its first byte moves
       // down to 13, the checksum fills 14 and 15, and the rest stays where it was from 16 on.
       EXPECT_EQ(t.kept->data, t.kept->storage + 13);
       EXPECT_EQ(t.stat("bytesSent"), packet.size() + 2);
       EXPECT_EQ(t.stat("packetsSent"), 1u);
     }},
    {"0x45, a link-manager command, goes out unchanged",
     [](BTLELinkTest& t) {
       EXPECT_EQ(t.send({0x45, 0x01, 0x02}), HVXLinkSendResultSuccess);
       ASSERT_EQ(t.sender->sent.size(), 1u);
       EXPECT_EQ(t.sender->sent[0], (hvx::Data{0x45, 0x01, 0x02}));
       EXPECT_EQ(t.stat("bytesSent"), 3u);
     }},
    {"a packet with less than 2 bytes of headroom is framed in a buffer of the link's own",
     [](BTLELinkTest& t) {
       const hvx::Data packet{0x85, 0x10, 0x20};
       // One byte of headroom is too little for the two checksum bytes, so framing in place is
       // impossible.
       EXPECT_EQ(t.send(packet, std::nullopt, 1), HVXLinkSendResultSuccess);
       ASSERT_EQ(t.sender->sent.size(), 1u);
       EXPECT_EQ(t.sender->sent[0], BTLEFramed(packet));
       EXPECT_EQ(hvx::Data(t.kept->data, t.kept->data + t.kept->length), packet) << "the caller's buffer untouched";
       EXPECT_EQ(t.stat("bytesSent"), 5u);
     }},
    {"a packet without headroom too long for the link's own buffer is refused as too big; one that fits goes",
     [](BTLELinkTest& t) {
       hvx::Data whole(kHVXLinkPacketBufferStorageSize, 0x11);
       whole[0] = 0x85;
       // The packet fills the storage exactly, 8256 bytes, and would need 8258 once framed. The
       // refusal happens before the radio is involved, so nothing is counted and the next send
       // still finds the radio free.
       EXPECT_EQ(t.send(whole, std::nullopt, 0), HVXLinkSendResultMessageTooBig);
       EXPECT_TRUE(t.sender->sent.empty());
       EXPECT_EQ(t.stat("packetsSent"), 0u);
       EXPECT_TRUE(t.logSink->containsText("Packet too big to frame (8256) - refusing"));
       // 8254 bytes plus the 2 of the checksum make exactly 8256, the longest frame that fits.
       const hvx::Data fits(whole.begin(), whole.end() - 2);
       EXPECT_EQ(t.send(fits, std::nullopt, 0), HVXLinkSendResultSuccess);
       ASSERT_EQ(t.sender->sent.size(), 1u);
       EXPECT_EQ(t.sender->sent[0], BTLEFramed(fits));
     }},
    {"a received frame with its checksum reaches the delegate stripped, first byte intact",
     [](BTLELinkTest& t) {
       const hvx::Data packet{0x86, 0xAA, 0xBB, 0xCC, 0xDD};
       t.receive(BTLEFramed(packet));
       ASSERT_EQ(t.delegate->received.size(), 1u);
       EXPECT_EQ(t.delegate->received[0], packet);
       // The counter takes the datagram as it arrived, 5 packet bytes plus 2 of checksum, not the
       // stripped length the delegate sees.
       EXPECT_EQ(t.stat("bytesReceived"), 7u);
     }},
    {"a received frame with one flipped checksum bit is dropped, logged by size and checksums, and counted",
     [](BTLELinkTest& t) {
       hvx::Data frame = BTLEFramed({0x86, 0xAA, 0xBB});
       // Index 2 is the low checksum byte, so the payload itself is intact and only the comparison
       // can reject the frame.
       frame[2] ^= 0x01;
       t.receive(frame);
       EXPECT_TRUE(t.delegate->received.empty());
       EXPECT_TRUE(t.logSink->containsText("Data corruption! Checksum check failed"));
       EXPECT_TRUE(t.logSink->containsText("data(5)"));
       EXPECT_EQ(t.stat("packetsReceived"), 1u);
       EXPECT_EQ(t.stat("bytesReceived"), 5u);
       t.receive(BTLEFramed({0x86, 0x01}));
       EXPECT_EQ(t.delegate->received.size(), 1u) << "the buffer serves the next datagram";
     }},
    {"a datagram of 8192 bytes is accepted; one of 8193 is rejected and counted",
     [](BTLELinkTest& t) {
       hvx::Data largest(8192, 0x11);
       // With bit 7 clear nothing is stripped, so the delegate must get the full 8192 bytes and
       // the limit is tested on the datagram's own length.
       largest[0] = 0x45;
       t.receive(largest);
       ASSERT_EQ(t.delegate->received.size(), 1u);
       EXPECT_EQ(t.delegate->received[0], largest);
       hvx::Data tooBig(8193, 0x11);
       tooBig[0] = 0x45;
       t.receive(tooBig);
       EXPECT_EQ(t.delegate->received.size(), 1u);
       EXPECT_TRUE(t.logSink->containsText("Received data too big (8193) - rejecting"));
       EXPECT_EQ(t.stat("packetsReceived"), 2u);
       EXPECT_EQ(t.stat("bytesReceived"), 8192u + 8193u);
     }},
    {"an empty datagram and 1- or 2-byte ones with bit 7 set are dropped as corrupt; 1 byte without it passes",
     [](BTLELinkTest& t) {
       t.receive({});
       t.receive({0x85});
       // Two bytes are still one short: a frame with bit 7 set needs its first byte and two
       // checksum bytes, so 3 is the least that can be checked.
       t.receive({0x85, 0x00});
       EXPECT_TRUE(t.delegate->received.empty());
       EXPECT_TRUE(t.logSink->containsText("Data corruption! Datagram too short for its checksum data(2)"));
       t.receive({0x41});
       ASSERT_EQ(t.delegate->received.size(), 1u);
       EXPECT_EQ(t.delegate->received[0], (hvx::Data{0x41}));
       // The three dropped datagrams count as received too, the empty one included.
       EXPECT_EQ(t.stat("packetsReceived"), 4u);
     }},
    {"a packet the delegate does not accept is logged as not decoded",
     [](BTLELinkTest& t) {
       t.delegate->accepts = false;
       t.receive({0x45, 0x01});
       EXPECT_TRUE(t.logSink->containsText("Data corruption! This data did not decode(2)"));
     }},
    {"while the radio is busy: 13, then 1; the first YES sends the waiting frame, the second tells the delegate once",
     [](BTLELinkTest& t) {
       EXPECT_EQ(t.send({0x45, 1}), HVXLinkSendResultSuccess);  // now the radio holds one
       EXPECT_EQ(t.send({0x85, 2, 3}), HVXLinkSendResultSuccessWait);
       EXPECT_EQ(t.send({0x45, 4}), HVXLinkSendResultBufferFull);
       // The refused buffer was handed over, so releasing it is still the link's duty even though
       // it sends nothing.
       EXPECT_EQ(t.sendHandedOver({0x45, 5}), HVXLinkSendResultBufferFull);
       EXPECT_EQ(t.sender->sent.size(), 1u);
       // The waiting frame takes the radio again at once, so there is no room to announce yet and
       // spaceCalls stays 0. Only the second YES finds nothing waiting.
       t.link->setHasSpaceAvailable(true);
       t.engine.runReady();
       ASSERT_EQ(t.sender->sent.size(), 2u);
       EXPECT_EQ(t.sender->sent[1], BTLEFramed({0x85, 2, 3}));
       EXPECT_EQ(t.delegate->spaceCalls, 0);
       t.link->setHasSpaceAvailable(true);
       t.engine.runReady();
       EXPECT_EQ(t.delegate->spaceCalls, 1);
       t.link->setHasSpaceAvailable(true);
       t.engine.runReady();
       EXPECT_EQ(t.delegate->spaceCalls, 1);
       EXPECT_EQ(t.stat("packetsSent"), 2u);
       // Only the two frames that reached the radio count: 2 bytes for 0x45 1, and 3 + 2 for the
       // checksummed one.
       EXPECT_EQ(t.stat("bytesSent"), 2u + 5u);
     }},
    {"NO takes the space away: the next send waits",
     [](BTLELinkTest& t) {
       t.link->setHasSpaceAvailable(false);
       t.engine.runReady();
       EXPECT_EQ(t.send({0x45, 1}), HVXLinkSendResultSuccessWait);
       EXPECT_TRUE(t.sender->sent.empty());
     }},
    {"another CBUUID is the wrong device; none is accepted; the radio's NotConnected is passed on",
     [](BTLELinkTest& t) {
       EXPECT_EQ(t.send({0x45}, kBTLEOtherPeer), HVXLinkSendResultWrongDevice);
       // Success here also shows that the wrong-device refusal before it did not use up the
       // radio's one place.
       EXPECT_EQ(t.sendHandedOver({0x45}), HVXLinkSendResultSuccess);
       // The send above occupies the radio. Without this YES the next one would be parked, and the
       // sender's NotConnected would not be reached.
       t.link->setHasSpaceAvailable(true);
       t.engine.runReady();
       t.sender->result = HVXLinkSendResultNotConnected;
       EXPECT_EQ(t.send({0x45}, kBTLEPeer), HVXLinkSendResultNotConnected);
     }},
    {"a link not started is not connected",
     [](BTLELinkTest& t) {
       auto fresh = hvx::links::HVXBTLELink::initWithRZLinkManagerWithIdentifier(t.sender, kBTLEPeer);
       EXPECT_EQ(fresh->state(), HVXLinkStateNotReady);
       // The buffer is not marked callerOwned, so the link has to release it even when it answers
       // NotConnected.
       HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(15);
       packet->data[0] = 0x45;
       packet->length = 1;
       EXPECT_EQ(fresh->sendPacketBufferToDeviceUniqueIDCbuuid(packet, std::nullopt, std::nullopt),
                 HVXLinkSendResultNotConnected);
       EXPECT_EQ(t.delegate->connects, (std::vector<std::string>{kBTLEPeer}));
     }},
    {"the first report covers the time since creation",
     [](BTLELinkTest& t) {
       // 0x45 has bit 7 clear, so the frames keep their lengths. From creation at 100 to the
       // report at 110 is 10 seconds: 1000 * 8 / 10 = 800 bps sent and 500 * 8 / 10 = 400 bps
       // received.
       t.send(hvx::Data(1000, 0x45));
       t.receive(hvx::Data(500, 0x45));
       t.engine.advance(10);
       const std::optional<std::string> report = t.link->generateLinkReportIsCurrentLink(110, true);
       ASSERT_TRUE(report);
       // Each line shows the interval's packets, bytes and rate, then the totals. In a first
       // report both start from zero and so agree. The leading "*" marks the current link.
       const std::string expected =
           "* BTLE      (Connected) Tx      1 pkts " + HVXFormatByteCountBinary(1000) + "B " +
           HVXFormatByteCountDecimal(800) + "bps          1 pkts " + HVXFormatByteCountBinary(1000) + "B\n" +
           "                        Rx      1 pkts " + HVXFormatByteCountBinary(500) + "B " +
           HVXFormatByteCountDecimal(400) + "bps          1 pkts " + HVXFormatByteCountBinary(500) + "B\n";
       EXPECT_EQ(*report, expected);
       // Asking again for time 110 leaves an interval of 0 seconds, in which the rate must come
       // out as 0 and not as a division by zero.
       const std::optional<std::string> next = t.link->generateLinkReportIsCurrentLink(110, false);
       ASSERT_TRUE(next);
       EXPECT_EQ(next->rfind("  BTLE      (Connected) Tx      0 pkts ", 0), 0u) << *next;
       EXPECT_NE(next->find(HVXFormatByteCountDecimal(0) + "bps"), std::string::npos)
           << "a rate over no elapsed time prints 0: " << *next;
     }},
};

}  // namespace

TEST_P(BTLELinkTest, EdgeCase) {
  const BTLELinkCase& c = kBTLELinkCases[GetParam()];
  // The test's own name holds just the index, so this puts the row's sentence into a failure
  // message.
  SCOPED_TRACE(c.name);
  c.run(*this);
}

INSTANTIATE_TEST_SUITE_P(Table, BTLELinkTest, ::testing::Range<size_t>(0, std::size(kBTLELinkCases)));

// A link made at monotonic time 0 has no previous report time: a report then gives no text
// but records the counters and the time, so the next one covers only what came after it.
TEST(BTLELinkReportAtClockStart, ReportsWithoutAPreviousTimeOnlyTakeTheSnapshot) {
  platform::TestEngine engine;
  auto sender = std::make_shared<BTLERecordingSender>();
  auto link = hvx::links::HVXBTLELink::initWithRZLinkManagerWithIdentifier(sender, kBTLEPeer);
  // The temporary's bytes last only until the end of this statement. The link has neither a
  // delegate nor been started, yet the datagram is counted.
  link->receiveOnTransport(hvx::Data{0x45, 1}.data(), 2);
  EXPECT_FALSE(link->generateLinkReportIsCurrentLink(0, false));
  engine.advance(4);
  EXPECT_FALSE(link->generateLinkReportIsCurrentLink(0, false)) << "still no previous time";
  // The previous time is the argument of the last report, not the engine's clock. It was 0, which
  // reads as none, so there is no text again; but 4 is now recorded along with the 2 bytes
  // received so far.
  EXPECT_FALSE(link->generateLinkReportIsCurrentLink(4, false));
  link->receiveOnTransport(hvx::Data{0x45, 1, 2}.data(), 3);
  // The interval is 8 - 4 = 4 seconds and holds only the second datagram: 3 * 8 / 4 = 6 bps. The
  // totals still include the first one, 2 + 3 = 5 bytes.
  const std::optional<std::string> report = link->generateLinkReportIsCurrentLink(8, false);
  ASSERT_TRUE(report);
  EXPECT_NE(report->find("Rx      1 pkts " + HVXFormatByteCountBinary(3) + "B " + HVXFormatByteCountDecimal(6) + "bps"),
            std::string::npos)
      << *report;
  EXPECT_NE(report->find("     2 pkts " + HVXFormatByteCountBinary(5) + "B\n"), std::string::npos) << *report;
}
