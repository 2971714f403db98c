// hvx-relayd moving a relay session to its realloc port: the indication each client gets, the
// realloc request that moves its allocation, and the refusals.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "tests/tools/hvx-relayd/RelaydFixture.h"

namespace hvx::test::relayd {
namespace {

// Runs a live relay server through moving UDP allocations to its realloc port, and through the
// requests it must turn down. Each test binds clients with an allocbind, has the server start a
// realloc, and decodes the indication that arrives at the client unprompted. The token in that
// indication goes into a realloc request, normally sent from a second socket connected to the
// realloc port. The order is fixed: without an allocation there is nobody to tell, and without the
// indication there is no token. The request builder can leave the token out, so that its absence
// can be tested as well.
hvx::Data relaydReallocRequest(const std::optional<hvx::Data>& token, const hvx::Data& key) {
  HVXStunMessage message(0x0EE1);
  HVXStunAttributeDictionary attributes{{HVXStunAtrributeRequestedTransportKey, int64_t{17}}};
  if (token) attributes.emplace_back(HVXStunAttributeTXReallocTokenKey, *token);
  // The key is the caller's choice, so a test can sign with a wrong one and expect the request to
  // be refused.
  attributes.emplace_back(HVXStunAttributeMessageIntegrityKey, key);
  message.setTransactionIDAttributes(std::nullopt, attributes);
  return relaydWritten(message);
}

// A realloc indication as a client reads it.
struct RelaydReallocIndication {
  // Copied out of the message, because the client has to hand these bytes back in its realloc
  // request.
  hvx::Data token;
  uint16_t channel = 0;
  uint16_t relayedPort = 0;
  sockaddr_storage mapped{};
  // Recorded but not enforced: the reader returns an indication whose signature fails, so a test
  // that cares must check this field.
  bool verifies = false;
};

// Yields nothing if the bytes do not parse, the type is not 0x0EF1 or one of the four attributes
// is absent, so a returned value has every field filled from the message.
std::optional<RelaydReallocIndication> relaydReadIndication(const hvx::Data& bytes, const hvx::Data& key) {
  HVXStunMessage message(0);
  if (!message.readInputLengthInternal(bytes.data(), static_cast<int32_t>(bytes.size()), false) ||
      message.type() != 0x0EF1) {
    return std::nullopt;
  }
  RelaydReallocIndication read;
  HVXStunAttribute attribute{};
  if (!message.getAttributeAttribute(kHVXStunAttrReallocToken, &attribute)) return std::nullopt;
  // The attribute holds a pointer and a length, so the bytes are copied before the local message
  // goes away.
  read.token.assign(attribute.value.binaryData.data, attribute.value.binaryData.data + attribute.value.binaryData.len);
  if (!message.getAttributeAttribute(kHVXStunAttrChannelNumber, &attribute)) return std::nullopt;
  // The channel sits in the upper half of the 32-bit value: 0x40010000 gives 0x4001.
  read.channel = static_cast<uint16_t>(attribute.value.u32 >> 16);
  if (!message.getAttributeAttribute(kHVXStunAttrXORRelayedAddress, &attribute)) return std::nullopt;
  // Converted to host order to compare with the server's port numbers, while the mapped address
  // below stays in network order.
  read.relayedPort = ntohs(reinterpret_cast<const sockaddr_in&>(attribute.value.ss).sin_port);
  if (!message.getAttributeAttribute(kHVXStunAttrXORMappedAddress, &attribute)) return std::nullopt;
  read.mapped = attribute.value.ss;
  read.verifies = relaydVerifies(bytes, key);
  return read;
}

// Adds a send-and-read step to the server fixture, for exchanges where one request gets one
// answer.
class RelaydReallocTest : public RelaydServerTest {
 protected:
  // Sends `request` from `from` and reads its answer.
  RelaydAnswer ask(RelayTestClient& from, const hvx::Data& request, hvx::Data* raw = nullptr) {
    // EXPECT is used because an ASSERT cannot return from a function that yields a value. If no
    // answer comes, a default answer is returned and the caller's own comparisons fail.
    EXPECT_TRUE(from.send(request));
    std::optional<hvx::Data> bytes = from.receive();
    EXPECT_TRUE(bytes);
    if (!bytes) return {};
    if (raw) *raw = *bytes;
    return relaydRead(*bytes, &request).value_or(RelaydAnswer{});
  }
};

}  // namespace

// Admin's realloc sends each UDP client a signed indication naming its channel, the realloc
// port and its own address; a realloc request with that token from the realloc port moves the
// allocation there, keeping its channel: the peer's data goes to the new place, while the old
// place may still send until it releases itself, which leaves the allocation in place.
TEST_F(RelaydReallocTest, AReallocMovesAnAllocationToTheReallocPortKeepingItsChannel) {
  std::unique_ptr<RelayTestClient> a = client(RelayTestClient::Transport::udp);
  std::unique_ptr<RelayTestClient> b = client(RelayTestClient::Transport::udp);
  ASSERT_TRUE(a && b);
  // Both clients bind with the same token and key, which makes them the two ends of one session.
  const std::optional<uint16_t> channelA = ask(*a, relaydAllocbind(session_.token, session_.key)).channel;
  const std::optional<uint16_t> channelB = ask(*b, relaydAllocbind(session_.token, session_.key)).channel;
  ASSERT_TRUE(channelA && channelB);
  ASSERT_NE(server_.ports().realloc, 0);
  ASSERT_NE(server_.ports().realloc, server_.ports().udp);

  // The result counts the clients that were told, here both UDP clients.
  EXPECT_EQ(server_.realloc(session_.id), 2u);
  std::optional<hvx::Data> bytes = a->receive();
  ASSERT_TRUE(bytes);
  std::optional<RelaydReallocIndication> indication = relaydReadIndication(*bytes, session_.key);
  ASSERT_TRUE(indication);
  EXPECT_TRUE(indication->verifies);
  EXPECT_EQ(indication->channel, *channelA);
  EXPECT_EQ(indication->relayedPort, server_.ports().realloc);
  // Both ports are in network order, so they compare without conversion.
  EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(indication->mapped).sin_port, a->localAddress().sin_port);
  EXPECT_FALSE(indication->token.empty());
  // Reading this also clears it from b's socket; otherwise b's later receive would return the
  // indication instead of relayed data.
  ASSERT_TRUE(b->receive()) << "the other client is told too";

  std::string error;
  // This is a separate socket, so the server can tie it to a's allocation only through the token
  // and the signed request.
  std::unique_ptr<RelayTestClient> moved =
      RelayTestClient::connect(RelayTestClient::Transport::udp, server_.ports().realloc, &error);
  ASSERT_TRUE(moved) << error;
  hvx::Data raw;
  // The raw bytes are kept because the signature check below needs the answer exactly as it was
  // sent.
  RelaydAnswer answer = ask(*moved, relaydReallocRequest(indication->token, session_.key), &raw);
  EXPECT_EQ(answer.type, 0x0FE1);
  EXPECT_EQ(answer.channel, channelA);
  EXPECT_TRUE(answer.hasLifetime);
  EXPECT_TRUE(relaydVerifies(raw, session_.key));
  EXPECT_EQ(counter("reallocated"), 1);
  EXPECT_EQ(ask(*moved, relaydReallocRequest(indication->token, session_.key)).channel, channelA)
      << "a resend gets the same answer";
  EXPECT_EQ(counter("reallocated"), 1);

  const hvx::Data payload{1, 2, 3};
  // b sends under its own channel, and the server must deliver the data under the receiver's,
  // which the move has not changed.
  ASSERT_TRUE(b->send(relaydChannelData(*channelB, payload), true));
  std::optional<hvx::Data> atMoved = moved->receive();
  ASSERT_TRUE(atMoved);
  EXPECT_EQ(*atMoved, relaydChannelData(*channelA, payload));
  EXPECT_FALSE(a->receive(0.2)) << "nothing goes to the old place";
  // The new and the old place both send on channelA, and b must see the same channelB from either.
  for (RelayTestClient* sender : {moved.get(), a.get()}) {
    ASSERT_TRUE(sender->send(relaydChannelData(*channelA, payload), true));
    std::optional<hvx::Data> atB = b->receive();
    ASSERT_TRUE(atB);
    EXPECT_EQ(*atB, relaydChannelData(*channelB, payload));
  }

  EXPECT_EQ(ask(*a, relaydUnallocbind(session_.id, session_.key)).type, 0x0FE2);
  EXPECT_EQ(allocationCount(), 2) << "releasing the old place keeps the moved allocation";
  // The allocation still exists at this point, so silence at b shows that the old address itself
  // was dropped.
  ASSERT_TRUE(a->send(relaydChannelData(*channelA, payload), true));
  EXPECT_FALSE(b->receive(0.2)) << "the old place is no longer taken from";
}

// What a realloc request or admin's realloc cannot use is refused.
TEST_F(RelaydReallocTest, RequestsThatDoNotMatchAPendingMoveAreRefused) {
  std::unique_ptr<RelayTestClient> a = client(RelayTestClient::Transport::udp);
  ASSERT_TRUE(a);
  ASSERT_TRUE(ask(*a, relaydAllocbind(session_.token, session_.key)).channel);
  // An unknown session gives 404, unlike the 409 at the end, where the session exists but has
  // nothing to move.
  EXPECT_EQ(server_.admin().post("/admin/realloc", {{"session", std::string("0F6C2B2E-8D3A-4C55-9E61-000000000000")}})
                .status,
            404);
  // This leaves a move pending with a real token, so the wrong-key and main-port rows fail for the
  // reason they name.
  ASSERT_EQ(server_.realloc(session_.id), 1u);
  std::optional<hvx::Data> bytes = a->receive();
  ASSERT_TRUE(bytes);
  std::optional<RelaydReallocIndication> indication = relaydReadIndication(*bytes, session_.key);
  ASSERT_TRUE(indication);

  std::string error;
  std::unique_ptr<RelayTestClient> moved =
      RelayTestClient::connect(RelayTestClient::Transport::udp, server_.ports().realloc, &error);
  ASSERT_TRUE(moved) << error;
  // It has the length of the real key, so only its contents are wrong.
  const hvx::Data wrongKey(session_.key.size(), 0x5A);
  // Each row departs from a valid request in one respect: the token, the key or the socket it is
  // sent from.
  struct Row {
    const char* name;
    RelayTestClient* from;
    std::optional<hvx::Data> token;
    const hvx::Data* key;
    int code;
  } rows[] = {
      {"no token", moved.get(), std::nullopt, &session_.key, 400},
      {"an unknown token", moved.get(), hvx::Data(16, 0x77), &session_.key, 404},
      {"a wrong key", moved.get(), indication->token, &wrongKey, 401},
      {"on the main port", a.get(), indication->token, &session_.key, 400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RelaydAnswer answer = ask(*row.from, relaydReallocRequest(row.token, *row.key));
    EXPECT_EQ(answer.type, 0x0FF1);
    EXPECT_EQ(answer.errorCode, row.code);
  }
  // None of the four refusals may have moved the allocation.
  EXPECT_EQ(counter("reallocated"), 0);

  // Releasing a's allocation empties the session without removing it, which sets up the 409 below.
  ASSERT_EQ(ask(*a, relaydUnallocbind(session_.id, session_.key)).type, 0x0FE2);
  EXPECT_EQ(server_.admin().post("/admin/realloc", {{"session", session_.id}}).status, 409)
      << "no allocation over UDP left to move";
}

}  // namespace hvx::test::relayd
