// The relay stream framing of hvx-relayd's TCP transports: where packets and records end, how
// answers are framed, and the reader that cuts a client's stream (against the TCP link's own
// client flights).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "HVXAgent/links/tcp/HVXTCPRecordFlights.h"
#include "tools/hvx-relayd/RelayStreamFraming.h"
#include "tools/hvx-relayd/RelayStreamReader.h"

namespace hvx::relayd {
namespace {

// Checks how a relay's TCP stream is cut into packets and records, how answers are framed, and how
// the reader joins the two. The cut functions look at the bytes at hand and say wait, refused, or
// how much to take; framing goes the other way and adds padding and a record header. The reader
// tests feed whole streams in pieces and compare what reaches its two callbacks. The client
// flights come from the TCP link's own header, so client and server are held to the same handshake
// bytes.
struct RelayStreamCutCase {
  const char* name;
  hvx::Data bytes;
  RelayStreamCut::Kind kind;
  size_t length;
  // What to drop from the stream, padding included. A 4-byte header with 5 bytes of payload has
  // length 9 but consumes 12, the next multiple of four.
  size_t consumed;
  bool channelData;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a dump
// of the struct's bytes.
void PrintTo(const RelayStreamCutCase& c, std::ostream* os) { *os << c.name; }

class RelayStreamCutTest : public ::testing::TestWithParam<RelayStreamCutCase> {};

// Writes a type, a big-endian length and the STUN magic cookie, then fills up with zeros to
// `total`. The length field and the real size are set apart from each other, so a case can hold
// fewer or more bytes than the header announces. A total under 8 would cut into the header fields
// themselves.
hvx::Data relayCutStunHeader(uint16_t length, size_t total) {
  hvx::Data bytes{0x0E, 0xE0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0x21, 0x12, 0xA4, 0x42};
  bytes.resize(total, 0);
  return bytes;
}

}  // namespace

TEST_P(RelayStreamCutTest, FindsTheEndOfTheFirstPacket) {
  const RelayStreamCutCase& c = GetParam();
  const RelayStreamCut cut = cutRelayStreamPacket(c.bytes);
  EXPECT_EQ(cut.kind, c.kind);
  // Only a found packet has sizes to compare; for the other kinds the zeros in the table are not
  // checked.
  if (c.kind != RelayStreamCut::Kind::packet) return;
  EXPECT_EQ(cut.length, c.length);
  EXPECT_EQ(cut.consumed, c.consumed);
  EXPECT_EQ(cut.channelData, c.channelData);
}

// The top two bits of the first byte choose the path: 01 (0x40, 0x7F) is channel data, 00 is STUN,
// 10 and 11 are refused. A STUN packet ends after its 20-byte header plus its length: 20 + 24 = 44
// of the 60 bytes given, and the other 16 stay in the stream. Nineteen bytes are one short of that
// header. In the padded case the last 0x40 already belongs to the next packet.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelayStreamCutTest,
    ::testing::Values(
        RelayStreamCutCase{"ThreeBytesWait", {0x40, 0x00, 0x00}, RelayStreamCut::Kind::wait, 0, 0, false},
        RelayStreamCutCase{"ChannelDataPadded", {0x40, 0x01, 0x00, 0x05, 1, 2, 3, 4, 5, 0x14, 0x14, 0x14, 0x40},
                           RelayStreamCut::Kind::packet, 9, 12, true},
        // The padding has not all come: the next packet must not start inside it.
        RelayStreamCutCase{"ChannelDataWithoutItsPaddingWaits", {0x40, 0x01, 0x00, 0x05, 1, 2, 3, 4, 5, 0x14},
                           RelayStreamCut::Kind::wait, 0, 0, false},
        RelayStreamCutCase{"ChannelDataOfAWholeWord", {0x7F, 0xFF, 0x00, 0x04, 1, 2, 3, 4},
                           RelayStreamCut::Kind::packet, 8, 8, true},
        RelayStreamCutCase{"NineteenStunBytesWait", relayCutStunHeader(0, 19), RelayStreamCut::Kind::wait, 0, 0,
                           false},
        RelayStreamCutCase{"StunByItsLength", relayCutStunHeader(24, 60), RelayStreamCut::Kind::packet, 44, 44, false},
        RelayStreamCutCase{"TopBitSetIsRefused", {0x80, 0x00, 0x00, 0x00}, RelayStreamCut::Kind::refused, 0, 0, false},
        RelayStreamCutCase{"TopBitsBothSetAreRefused", {0xC0, 0x00, 0x00, 0x00}, RelayStreamCut::Kind::refused, 0, 0,
                           false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(RelayRecordCutTest, ReadsRecordsAndRefusesTheOnesThatEndAStream) {
  struct Case {
    const char* name;
    hvx::Data bytes;
    RelayRecordCut::Kind kind;
  };
  // A record starts with five bytes: type, two version bytes and a big-endian body length. A data
  // body needs three bytes ahead of the packet, so a body of 2 is refused at once instead of
  // waiting for more. An alert must have exactly two bytes, and its first decides: 1 is a warning
  // and passes, 2 is fatal and ends the stream.
  const Case cases[] = {
      {"FourBytesWait", {0x17, 0x03, 0x01, 0x00}, RelayRecordCut::Kind::wait},
      {"IncompleteBodyWaits", {0x17, 0x03, 0x01, 0x00, 0x05, 0, 0, 0}, RelayRecordCut::Kind::wait},
      {"Data", {0x17, 0x03, 0x01, 0x00, 0x04, 0, 0, 0, 9}, RelayRecordCut::Kind::record},
      {"DataOfTwoBytes", {0x17, 0x03, 0x01, 0x00, 0x02, 0, 0}, RelayRecordCut::Kind::refused},
      {"WarningAlert", {0x15, 0x03, 0x01, 0x00, 0x02, 0x01, 0x00}, RelayRecordCut::Kind::record},
      {"FatalAlert", {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x28}, RelayRecordCut::Kind::refused},
      {"AlertOfThreeBytes", {0x15, 0x03, 0x01, 0x00, 0x03, 0x01, 0x00, 0x00}, RelayRecordCut::Kind::refused},
      {"EmptyHandshake", {0x16, 0x03, 0x01, 0x00, 0x00}, RelayRecordCut::Kind::refused},
      {"UnknownType", {0x18, 0x03, 0x01, 0x00, 0x00}, RelayRecordCut::Kind::refused},
  };
  for (const Case& c : cases) {
    const RelayRecordCut cut = cutRelayRecord(c.bytes);
    EXPECT_EQ(cut.kind, c.kind) << c.name;
  }
  // The trailing 0x16 opens a second record and must not be counted: 5 header bytes and 4 body
  // bytes make 9 consumed.
  const hvx::Data twoRecords{0x17, 0x03, 0x01, 0x00, 0x04, 0, 0, 0, 9, 0x16};
  const RelayRecordCut data = cutRelayRecord(twoRecords);
  EXPECT_EQ(data.type, 0x17);
  EXPECT_EQ(data.bodyOffset, 5u);
  // The body length still counts the three zero bytes in front of the packet, so here only one of
  // the four is packet data.
  EXPECT_EQ(data.bodyLength, 4u);
  EXPECT_EQ(data.consumed, 9u);
}

TEST(RelayStreamFrameTest, PadsChannelDataAndWrapsRecords) {
  const hvx::Data five{0x40, 0x00, 0x00, 0x01, 0xAA};
  EXPECT_EQ(frameRelayStreamPacket(five, true, false), (hvx::Data{0x40, 0x00, 0x00, 0x01, 0xAA, 0x14, 0x14, 0x14}));
  EXPECT_EQ(frameRelayStreamPacket(five, false, false), five);  // STUN is never padded
  // Padding comes first and the record goes around it, so the length is 3 + 8 = 11 (0x0B): the
  // three zero bytes, then the five packet bytes and three of padding.
  EXPECT_EQ(frameRelayStreamPacket(five, true, true),
            (hvx::Data{0x17, 0x03, 0x01, 0x00, 0x0B, 0, 0, 0, 0x40, 0x00, 0x00, 0x01, 0xAA, 0x14, 0x14, 0x14}));
}

// Walks each server flight with the same cut function that reads client records. The last check
// looks four bytes from the end because a hello done message is a one-byte type and a three-byte
// length of zero, with no body after it.
TEST(RelayStreamFrameTest, TheServerFlightsAreWholeHandshakeRecords) {
  for (std::span<const uint8_t> flight : {relayServerHelloFlight(), relayServerFinishedFlight()}) {
    size_t at = 0;
    while (at < flight.size()) {
      const RelayRecordCut cut = cutRelayRecord(flight.subspan(at));
      // An ASSERT, since the loop moves on by `consumed`, which is a step to the next record only
      // when a whole record was found.
      ASSERT_EQ(cut.kind, RelayRecordCut::Kind::record);
      EXPECT_TRUE(cut.type == kRelayRecordHandshake || cut.type == kRelayRecordChangeCipherSpec);
      at += cut.consumed;
    }
    EXPECT_EQ(at, flight.size());
  }
  // The client waits for the hello done (handshake type 14) in the first flight's last record.
  EXPECT_EQ(relayServerHelloFlight()[relayServerHelloFlight().size() - 4], 14);
}

}  // namespace hvx::relayd

namespace hvx::relayd {
namespace {

// Wraps a packet as a client's data record. The length covers the three zero bytes as well, so a
// 4-byte packet gets length 7. The packet size plus three must fit in 16 bits.
hvx::Data relayReaderRecord(const hvx::Data& packet) {
  hvx::Data record{0x17, 0x03, 0x01, static_cast<uint8_t>((packet.size() + 3) >> 8),
                   static_cast<uint8_t>(packet.size() + 3), 0, 0, 0};
  record.insert(record.end(), packet.begin(), packet.end());
  return record;
}

// Feeds `stream` in pieces of `chunk` bytes; the packets and flights handed on, and whether the
// reader kept the stream.
struct RelayReaderRun {
  std::vector<hvx::Data> packets;
  std::vector<hvx::Data> replies;
  // Turns false at the first refusal, which also stops the feeding; the packets and flights handed
  // on before it stay in the lists.
  bool kept = true;
};
// Makes a fresh reader for each run, so no bytes or handshake state carry over. The last piece is
// shortened to what is left: 32 bytes in pieces of 7 end with one of 4. A chunk of 0 would not
// move the loop forward.
RelayReaderRun relayReaderFeed(bool recordMode, const hvx::Data& stream, size_t chunk) {
  RelayStreamReader reader(recordMode);
  RelayReaderRun run;
  for (size_t at = 0; at < stream.size() && run.kept; at += chunk) {
    run.kept = reader.take(
        std::span<const uint8_t>(stream.data() + at, std::min(chunk, stream.size() - at)),
        [&](std::span<const uint8_t> packet) { run.packets.emplace_back(packet.begin(), packet.end()); },
        [&](std::span<const uint8_t> flight) { run.replies.emplace_back(flight.begin(), flight.end()); });
  }
  return run;
}

}  // namespace

TEST(RelayStreamReaderTest, CutsPacketsAndAnswersTheClientFlightsWhateverTheReadSize) {
  const hvx::Data channelData{0x40, 0x01, 0x00, 0x05, 1, 2, 3, 4, 5};
  hvx::Data stun{0x00, 0x16, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  // The length field is 0, so the 20-byte header is the whole packet; the twelve bytes after the
  // cookie are filled with 7.
  stun.resize(20, 7);
  hvx::Data plain = channelData;
  plain.insert(plain.end(), 3, 0x14);
  plain.insert(plain.end(), stun.begin(), stun.end());
  // The order matters: both client flights come before the data records, since data ahead of the
  // handshake ends the stream.
  hvx::Data records(kHVXTCPClientOpeningFlight.begin(), kHVXTCPClientOpeningFlight.end());
  records.insert(records.end(), kHVXTCPClientSecondFlight.begin(), kHVXTCPClientSecondFlight.end());
  hvx::Data padded = channelData;
  padded.insert(padded.end(), 3, 0x14);
  for (const hvx::Data& record : {relayReaderRecord(padded), relayReaderRecord(stun)}) {
    records.insert(records.end(), record.begin(), record.end());
  }
  // One byte at a time splits each header and each padding, while 64 and 4096 deliver the 32-byte
  // plain stream in a single call. The result must be the same for each size.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, size_t{64}, size_t{4096}}) {
    const RelayReaderRun plainRun = relayReaderFeed(false, plain, chunk);
    EXPECT_TRUE(plainRun.kept) << chunk;
    EXPECT_EQ(plainRun.packets, (std::vector<hvx::Data>{channelData, stun})) << chunk;
    EXPECT_TRUE(plainRun.replies.empty());

    const RelayReaderRun recordRun = relayReaderFeed(true, records, chunk);
    EXPECT_TRUE(recordRun.kept) << chunk;
    // The padding travels inside the first record, yet the packet handed on must come without it,
    // just as in plain mode.
    EXPECT_EQ(recordRun.packets, (std::vector<hvx::Data>{channelData, stun})) << chunk;
    // Guards the two index accesses below: a run with fewer replies ends the test here.
    ASSERT_EQ(recordRun.replies.size(), 2u) << chunk;
    EXPECT_EQ(recordRun.replies[0], hvx::Data(relayServerHelloFlight().begin(), relayServerHelloFlight().end()));
    EXPECT_EQ(recordRun.replies[1],
              hvx::Data(relayServerFinishedFlight().begin(), relayServerFinishedFlight().end()));
  }
}

TEST(RelayStreamReaderTest, EndsStreamsItCannotRead) {
  hvx::Data twoPackets = relayReaderRecord({0x40, 0x01, 0x00, 0x00});
  // Raises the low length byte from 7 to 11 to cover the four bytes appended next. The record
  // itself stays well formed, so the second packet in it is the reason for the refusal.
  twoPackets[4] += 4;
  twoPackets.insert(twoPackets.end(), {0x40, 0x01, 0x00, 0x00});  // a second packet in the same record
  hvx::Data handshaken(kHVXTCPClientOpeningFlight.begin(), kHVXTCPClientOpeningFlight.end());
  handshaken.insert(handshaken.end(), kHVXTCPClientSecondFlight.begin(), kHVXTCPClientSecondFlight.end());
  // Without the handshake in front, this case would be refused for the same reason as
  // DataBeforeTheHandshake and would show nothing about two packets.
  hvx::Data afterHandshake = handshaken;
  afterHandshake.insert(afterHandshake.end(), twoPackets.begin(), twoPackets.end());
  struct Case {
    const char* name;
    bool recordMode;
    hvx::Data stream;
  };
  const Case cases[] = {
      {"PlainTopBit", false, {0x80, 0, 0, 0}},
      {"DataBeforeTheHandshake", true, relayReaderRecord({0x40, 0x01, 0x00, 0x00})},
      {"NoClientHelloFirst", true, {0x16, 0x03, 0x01, 0x00, 0x01, 0x10}},
      {"TwoPacketsInOneRecord", true, afterHandshake},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(relayReaderFeed(c.recordMode, c.stream, 4096).kept) << c.name;
  }
}

}  // namespace hvx::relayd
