#include <gtest/gtest.h>
#include <sys/socket.h>

#include <unistd.h>

#include <functional>
#include <optional>
#include <vector>

#include "platform/netagent/NetworkAgentMessages.h"
#include "platform/nexus/DatagramBody.h"
#include "platform/nexus/SlotRing.h"

namespace {

using NexusBytes = std::vector<uint8_t>;

// One body and what parsing must give; empty parts mean that the body has to be refused.
struct NexusBodyCase {
  const char* name;
  NexusBytes body;
  bool hasMetadata;
  std::optional<std::pair<NexusBytes, NexusBytes>> parts;  // metadata, datagram
};

}  // namespace

// With metadata, two big-endian length bytes come first: {0, 2, 9, 9, 1} splits into metadata {9,
// 9} and datagram {1}. Without it the whole body is the datagram, so even an empty body is valid.
TEST(NexusDatagramBody, ParsesOrRefusesEachLayout) {
  const std::vector<NexusBodyCase> cases = {
      {"plain", {1, 2, 3}, false, std::pair{NexusBytes{}, NexusBytes{1, 2, 3}}},
      {"plain empty", {}, false, std::pair{NexusBytes{}, NexusBytes{}}},
      {"metadata", {0, 2, 9, 9, 1}, true, std::pair{NexusBytes{9, 9}, NexusBytes{1}}},
      {"zero metadata", {0, 0, 1}, true, std::pair{NexusBytes{}, NexusBytes{1}}},
      {"metadata only", {0, 1, 5}, true, std::pair{NexusBytes{5}, NexusBytes{}}},
      {"no prefix", {}, true, std::nullopt},
      {"half a prefix", {0}, true, std::nullopt},
      {"metadata past the end", {0, 3, 1, 2}, true, std::nullopt},
      {"large length", {0xFF, 0xFF, 1}, true, std::nullopt},
  };
  for (const NexusBodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = platform::parseDatagramBody(c.body, c.hasMetadata);
    // Both sides must agree before either is dereferenced; a refused row then ends at the
    // continue.
    ASSERT_EQ(parsed.has_value(), c.parts.has_value());
    if (!parsed) continue;
    EXPECT_EQ(NexusBytes(parsed->metadata.begin(), parsed->metadata.end()), c.parts->first);
    EXPECT_EQ(NexusBytes(parsed->datagram.begin(), parsed->datagram.end()), c.parts->second);
  }
}

TEST(NexusDatagramBody, WritesWhatItParsesAndRefusesOversizedMetadata) {
  // 300 metadata bytes need both length bytes (0x012C), so a writer that swapped or dropped one
  // would be caught.
  const NexusBytes data{1, 2}, meta(300, 7);
  auto body = platform::makeDatagramBody(data, meta, true);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), 2u + 300u + 2u);
  EXPECT_EQ((*body)[0], 0x01);
  EXPECT_EQ((*body)[1], 0x2C);  // 300, big-endian
  auto parts = platform::parseDatagramBody(*body, true);
  ASSERT_TRUE(parts);
  EXPECT_EQ(NexusBytes(parts->datagram.begin(), parts->datagram.end()), data);
  // The length field has 16 bits: 65535 is the largest size that fits, and 65536 would wrap to
  // zero.
  EXPECT_FALSE(platform::makeDatagramBody(data, NexusBytes(65536, 0), true));
  EXPECT_TRUE(platform::makeDatagramBody(data, NexusBytes(65535, 0), true));
  uint8_t small[4];
  // The body needs 304 bytes, so a four-byte buffer must be refused rather than partly filled.
  EXPECT_FALSE(platform::writeDatagramBody(small, data, meta, true));
}

TEST(NexusAgentMessages, RequestsRoundTripAndMalformedOnesAreRefused) {
  platform::NetworkAgentRequest request;
  request.clientUUID.fill(1);
  request.processUUID.fill(2);
  request.host = "session:ABC";
  // A negative port shows that the sign survives the encoding.
  request.port = -3;
  request.dataMode = 2;
  const NexusBytes encoded = platform::encodeNetworkAgentRequest(request);
  auto decoded = platform::decodeNetworkAgentRequest(encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->clientUUID, request.clientUUID);
  EXPECT_EQ(decoded->processUUID, request.processUUID);
  EXPECT_EQ(decoded->host, "session:ABC");
  EXPECT_EQ(decoded->port, -3);
  EXPECT_EQ(decoded->dataMode, 2);

  struct Broken {
    const char* name;
    std::function<void(NexusBytes&)> edit;
  };
  // Each edit does one kind of damage to a valid message. The host text comes last, so changing
  // the final byte puts a NUL into it, and cutting the message to 41 bytes removes it altogether.
  const std::vector<Broken> broken = {
      {"truncated", [](NexusBytes& m) { m.pop_back(); }},
      {"trailing byte", [](NexusBytes& m) { m.push_back(0); }},
      {"other kind", [](NexusBytes& m) { m[0] = platform::kNetworkAgentAssignmentKind; }},
      {"other version", [](NexusBytes& m) { m[1] = 9; }},
      {"NUL in host", [](NexusBytes& m) { m.back() = 0; }},
      {"empty host", [](NexusBytes& m) { m.resize(41); m[39] = m[40] = 0; }},
  };
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.name);
    // A fresh copy for each row keeps the damage from adding up.
    NexusBytes message = encoded;
    b.edit(message);
    EXPECT_FALSE(platform::decodeNetworkAgentRequest(message));
  }
  // One byte more than the limit is enough for the decoder to refuse the message.
  request.host.assign(platform::kNetworkAgentMaxHostBytes + 1, 'h');
  EXPECT_FALSE(platform::decodeNetworkAgentRequest(platform::encodeNetworkAgentRequest(request)));

  platform::NexusAssignment assignment;
  assignment.instanceUUID.fill(4);
  assignment.key.fill(5);
  auto back = platform::decodeNexusAssignment(platform::encodeNexusAssignment(assignment));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->instanceUUID, assignment.instanceUUID);
  EXPECT_EQ(back->key, assignment.key);
  // The port was never set, so the default of zero has to survive the round trip.
  EXPECT_EQ(back->port, 0);
  EXPECT_EQ(platform::decodeNetworkAgentRefusal(platform::encodeNetworkAgentRefusal(platform::NetworkAgentRefusal::refused)),
            platform::NetworkAgentRefusal::refused);
}

// A ring that sent everything writes into its first slot again, so that a channel carrying a few
// datagrams at a time keeps to the same pages rather than touching all of its slots in turn.
TEST(NexusSlotRings, ARingThatSentEverythingWritesIntoItsFirstSlotAgain) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds), 0);
  {
    platform::TransmitSlotRing tx(fds[0], 8, 4000);
    platform::ReceiveSlotRing rx(fds[1], 8, 4000);
    const uint8_t* first = tx.nextSlot()->bytes.data();
    for (uint8_t round = 0; round < 3; ++round) {
      for (uint8_t i = 0; i < 3; ++i) {
        platform::NexusSlot* slot = tx.nextSlot();
        slot->bytes[0] = static_cast<uint8_t>(round * 3 + i);
        slot->length = 1;
        ASSERT_EQ(tx.advance(), 0);
      }
      ASSERT_EQ(tx.sync(), 0);
      ASSERT_EQ(tx.pendingSlots(), 0u);
      EXPECT_EQ(tx.nextSlot()->bytes.data(), first) << "round " << int{round};
      ASSERT_EQ(rx.availableSlots(), 3u);
      for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(rx.slot(i).bytes[0], round * 3 + i);
      rx.advance(3);
      rx.sync();
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(NexusSlotRings, SlotsTheSocketCannotTakeStayPendingAndEndOfFileIsNoSlot) {
  int fds[2];
  // SOCK_SEQPACKET keeps message boundaries, so one slot travels as one datagram; SOCK_NONBLOCK
  // makes a full buffer an error return instead of a wait that would hang this single thread.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds), 0);
  int small = 4096;
  ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  {
    platform::TransmitSlotRing tx(fds[0], 8, 4000);
    // The inner block ends this ring before fds[1] is closed below.
    platform::ReceiveSlotRing rx(fds[1], 8, 4000);
    for (int i = 0; i < 8; ++i) {
      platform::NexusSlot* slot = tx.nextSlot();
      ASSERT_TRUE(slot);
      // The slot number in the first byte lets the reader check the order as well as the count.
      slot->bytes[0] = static_cast<uint8_t>(i);
      slot->length = 3000;
      ASSERT_EQ(tx.advance(), 0);
    }
    // All eight slots are filled, so there is none to hand out and advancing fails.
    EXPECT_EQ(tx.nextSlot(), nullptr);
    EXPECT_EQ(tx.advance(), ENOBUFS);
    // A partial send is no error: sync returns 0 and the slots that did not fit stay pending.
    EXPECT_EQ(tx.sync(), 0);
    const uint32_t left = tx.pendingSlots();
    EXPECT_GT(left, 0u);  // the small buffer took only some
    EXPECT_LT(left, 8u);
    uint32_t read = 0;
    uint8_t expected = 0;
    // The limit of 20 turns makes a lost datagram fail the test instead of looping forever.
    for (int turn = 0; turn < 20 && read < 8; ++turn) {
      uint32_t available = rx.availableSlots();
      for (uint32_t i = 0; i < available; ++i) {
        EXPECT_EQ(rx.slot(i).length, 3000u);
        EXPECT_EQ(rx.slot(i).bytes[0], expected++);
      }
      ASSERT_EQ(rx.advance(available), 0);
      rx.sync();
      read += available;
      // Reading has freed room in the socket buffer, so this sync can send more of the pending
      // slots for the next turn.
      tx.sync();
    }
    EXPECT_EQ(read, 8u);
    EXPECT_EQ(tx.pendingSlots(), 0u);

    // An empty datagram before data is a slot; the other end closing is none.
    ASSERT_EQ(::send(fds[0], "", 0, 0), 0);
    ASSERT_EQ(::send(fds[0], "a", 1, 0), 1);
    ::close(fds[0]);
    // A receive returns 0 both for an empty datagram and for a closed peer, so the ring has to
    // tell them apart: here two slots come first, and the close is reported only after them.
    EXPECT_EQ(rx.availableSlots(), 2u);
    EXPECT_EQ(rx.slot(0).length, 0u);
    EXPECT_EQ(rx.slot(1).length, 1u);
    rx.advance(2);
    rx.sync();
    EXPECT_EQ(rx.availableSlots(), 0u);
    EXPECT_TRUE(rx.peerClosed());
  }
  ::close(fds[1]);
}
