// hvx-relayd's relay against raw clients over each transport: allocbind and unallocbind
// answered, and the two allocations of one session paired.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/tools/hvx-relayd/RelaydFixture.h"

namespace hvx::test::relayd {
namespace {

// Checks the relay's life cycle from raw clients: binding, passing data both ways, releasing, and
// refusing what does not fit. The parameterised tests run once for each transport named in the
// instantiation at the end, while the plain fixture tests choose or mix transports themselves. A
// client binds with the session's token and key and gets a channel, which it must put on the data
// it sends. Two bound clients form the pair that data flows between, so tests that relay must bind
// both first. Answers are decoded together with the request that caused them, which lets a
// mismatch be noticed.
class RelaydTransportTest : public RelaydServerTest,
                            public ::testing::WithParamInterface<RelayTestClient::Transport> {
 protected:
  // An allocbind of `key`'s session from `client`, answered; the answer read.
  RelaydAnswer bind(RelayTestClient& client, const hvx::Data& token, const hvx::Data& key, hvx::Data* raw = nullptr) {
    // Kept in a variable because the answer is later matched against this very request.
    const hvx::Data request = relaydAllocbind(token, key);
    EXPECT_TRUE(client.send(request));
    std::optional<hvx::Data> bytes = client.receive();
    EXPECT_TRUE(bytes);
    if (!bytes) return {};
    // Copied before decoding, so a caller can check the signature over the exact bytes received.
    if (raw) *raw = *bytes;
    std::optional<RelaydAnswer> answer = relaydRead(*bytes, &request);
    EXPECT_TRUE(answer);
    EXPECT_TRUE(answer && answer->matches);
    // Without a readable answer a default one is returned; the expectations above have already
    // recorded the failure.
    return answer.value_or(RelaydAnswer{});
  }
};

}  // namespace

TEST_P(RelaydTransportTest, AllocbindWithTheSessionKeyIsAnsweredWithAVerifiableSuccess) {
  std::unique_ptr<RelayTestClient> a = client(GetParam());
  ASSERT_TRUE(a);
  hvx::Data raw;
  RelaydAnswer answer = bind(*a, session_.token, session_.key, &raw);
  EXPECT_EQ(answer.type, 0x0FE0);
  ASSERT_TRUE(answer.channel);
  // TURN channel numbers run from 0x4000 to 0x7FFF. Their top two bits are 01 where a STUN message
  // has 00, so a receiver can tell the two apart from the first byte.
  EXPECT_GE(*answer.channel, 0x4000);
  EXPECT_LE(*answer.channel, 0x7FFF);
  EXPECT_TRUE(answer.hasLifetime);
  EXPECT_TRUE(answer.hasSoftware);
  EXPECT_TRUE(answer.hasIntegrity);
  // Having an integrity attribute is not enough: it must also verify over the raw answer with the
  // session's key.
  EXPECT_TRUE(relaydVerifies(raw, session_.key));
  // The address the server saw is the client's own.
  ASSERT_TRUE(answer.hasMappedAddress);
  const auto& mapped = reinterpret_cast<const sockaddr_in&>(answer.mapped);
  // Port and address are in network order on both sides, so they compare directly.
  EXPECT_EQ(mapped.sin_port, a->localAddress().sin_port);
  EXPECT_EQ(mapped.sin_addr.s_addr, a->localAddress().sin_addr.s_addr);
  // A resend of the allocbind (a lost answer) gets the same channel, no second allocation.
  EXPECT_EQ(bind(*a, session_.token, session_.key).channel, answer.channel);
  EXPECT_EQ(allocationCount(), 1);
}

// A known token with a wrong key gives 401, and an unknown token with the right key gives 404, so
// each fault is shown on its own.
TEST_P(RelaydTransportTest, AWrongKeyOrAnUnknownSessionIsRefused) {
  std::unique_ptr<RelayTestClient> a = client(GetParam());
  ASSERT_TRUE(a);
  const hvx::Data wrongKey(session_.key.size(), 0x5A);
  const hvx::Data unknownToken(32, 0x33);
  struct Refusal {
    const hvx::Data* token;
    const hvx::Data* key;
    int code;
  };
  // Both attempts use one client, so on TCP and TLS the first refusal must leave the connection
  // open for the second.
  for (const Refusal& r : {Refusal{&session_.token, &wrongKey, 401}, Refusal{&unknownToken, &session_.key, 404}}) {
    RelaydAnswer answer = bind(*a, *r.token, *r.key);
    EXPECT_EQ(answer.type, 0x0FF0);
    EXPECT_EQ(answer.errorCode, r.code);
    EXPECT_FALSE(answer.channel);
  }
  // A refused bind must not leave an allocation behind.
  EXPECT_EQ(allocationCount(), 0);
}

// Data sent under the sender's channel must come out under the receiver's, on every transport and
// in both directions.
TEST_P(RelaydTransportTest, TwoAllocationsCarryChannelDataAndIndicationsBothWays) {
  std::unique_ptr<RelayTestClient> a = client(GetParam());
  std::unique_ptr<RelayTestClient> b = client(GetParam());
  ASSERT_TRUE(a && b);
  const std::optional<uint16_t> channelA = bind(*a, session_.token, session_.key).channel;
  const std::optional<uint16_t> channelB = bind(*b, session_.token, session_.key).channel;
  ASSERT_TRUE(channelA && channelB);
  EXPECT_NE(*channelA, *channelB);

  // Payload sizes that need each amount of padding on the streams.
  for (size_t size : {5u, 6u, 7u, 8u}) {
    // The fill byte follows the size, 0xA5 for 5 up to 0xA8 for 8, so a message left from an
    // earlier round cannot pass for this one.
    const hvx::Data payload(size, static_cast<uint8_t>(0xA0 + size));
    ASSERT_TRUE(a->send(relaydChannelData(*channelA, payload), true));
    std::optional<hvx::Data> atB = b->receive();
    ASSERT_TRUE(atB) << size;
    EXPECT_EQ(*atB, relaydChannelData(*channelB, payload));
    // The padding is checked on the stream transports only; over UDP the datagram itself marks
    // where the message ends.
    if (GetParam() != RelayTestClient::Transport::udp) {
      const hvx::Data& stream = b->lastStreamBytes();
      EXPECT_EQ(stream.size() % 4, 0u);
      // Sizes 5, 6, 7 and 8 need 3, 2, 1 and 0 bytes of padding, and each must be 0x14. The outer
      // % 4 turns a result of 4 into 0, so for size 8 the range is empty and the check holds.
      EXPECT_TRUE(std::all_of(stream.end() - static_cast<std::ptrdiff_t>((4 - size % 4) % 4), stream.end(),
                              [](uint8_t byte) { return byte == 0x14; }));
    }
    ASSERT_TRUE(b->send(relaydChannelData(*channelB, payload), true));
    std::optional<hvx::Data> atA = a->receive();
    ASSERT_TRUE(atA) << size;
    EXPECT_EQ(*atA, relaydChannelData(*channelA, payload));
  }

  const hvx::Data command{0x01, 0x02, 0x03, 0x04, 0x05};
  // The sender names no channel here; the server has to add the receiver's, which is checked
  // below.
  const hvx::Data send = relaydSendIndication(command);
  ASSERT_TRUE(a->send(send));
  std::optional<hvx::Data> indication = b->receive();
  ASSERT_TRUE(indication);
  std::optional<RelaydAnswer> read = relaydRead(*indication, &send);
  ASSERT_TRUE(read);
  // 0x0017 is the STUN type of a Data indication: what went in as a send comes out as data.
  EXPECT_EQ(read->type, 0x0017);
  EXPECT_EQ(read->channel, channelB);
  EXPECT_EQ(read->data, command);
  // Four sizes in two directions make 8 channel data messages; the indication is counted apart
  // from them.
  EXPECT_EQ(counter("channelData"), 8);
  EXPECT_EQ(counter("indications"), 1);
}

// Releasing is not repeatable here: the first request succeeds, and the same request again finds
// no allocation.
TEST_P(RelaydTransportTest, UnallocbindReleasesTheAllocationAndASecondOneIsRefused) {
  std::unique_ptr<RelayTestClient> a = client(GetParam());
  std::unique_ptr<RelayTestClient> b = client(GetParam());
  ASSERT_TRUE(a && b);
  const std::optional<uint16_t> channelA = bind(*a, session_.token, session_.key).channel;
  ASSERT_TRUE(bind(*b, session_.token, session_.key).channel && channelA);

  // No code stands for the successful release; 437 is TURN's allocation mismatch.
  struct Release {
    int64_t type;
    std::optional<int> code;
  };
  for (const Release& expected : {Release{0x0FE2, std::nullopt}, Release{0x0FF2, 437}}) {
    const hvx::Data request = relaydUnallocbind(session_.id, session_.key);
    ASSERT_TRUE(a->send(request));
    std::optional<hvx::Data> bytes = a->receive();
    ASSERT_TRUE(bytes);
    std::optional<RelaydAnswer> answer = relaydRead(*bytes, &request);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->matches);
    EXPECT_EQ(answer->type, expected.type);
    EXPECT_EQ(answer->errorCode, expected.code);
    if (!expected.code) {
      EXPECT_TRUE(relaydVerifies(*bytes, session_.key));
    }
  }
  // The pair is gone: b's channel data reaches nobody, and a's old channel is not a's any more.
  ASSERT_TRUE(a->send(relaydChannelData(*channelA, {1, 2, 3, 4}), true));
  EXPECT_FALSE(b->receive(0.3));
  // What is left is b's allocation; a's release does not take its peer's with it.
  EXPECT_EQ(allocationCount(), 1);
}

// The first client uses TCP because closing a stream is something the server can notice, while a
// closed UDP socket sends it nothing. The session also pairs a TCP client with a UDP one.
TEST_F(RelaydServerTest, AThirdClientIsRefusedAndAClosedStreamFreesItsAllocation) {
  std::unique_ptr<RelayTestClient> a = client(RelayTestClient::Transport::tcp);
  std::unique_ptr<RelayTestClient> b = client(RelayTestClient::Transport::udp);
  std::unique_ptr<RelayTestClient> c = client(RelayTestClient::Transport::tls);
  ASSERT_TRUE(a && b && c);
  // Returns nothing if no answer comes, which the callers turn into a default answer that fails
  // the type check.
  auto bindFrom = [this](RelayTestClient& from) {
    const hvx::Data request = relaydAllocbind(session_.token, session_.key);
    EXPECT_TRUE(from.send(request));
    std::optional<hvx::Data> bytes = from.receive();
    return bytes ? relaydRead(*bytes, &request) : std::nullopt;
  };
  ASSERT_EQ(bindFrom(*a).value_or(RelaydAnswer{}).type, 0x0FE0);
  ASSERT_EQ(bindFrom(*b).value_or(RelaydAnswer{}).type, 0x0FE0);
  std::optional<RelaydAnswer> third = bindFrom(*c);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->type, 0x0FF0);
  // 486 is TURN's allocation quota error: the session already has its two ends.
  EXPECT_EQ(third->errorCode, 486);
  // The stream client goes away: its allocation with it, and the third client takes its place.
  a.reset();
  // The server notices the close in its own time, so the count is polled for up to 50 times 20 ms,
  // about one second.
  for (int i = 0; i < 50 && allocationCount() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(allocationCount(), 1);
  // The client refused earlier tries again over the same TLS connection, so the refusal must not
  // have closed it.
  EXPECT_EQ(bindFrom(*c).value_or(RelaydAnswer{}).type, 0x0FE0);
}

// One client's unreadable bytes may cost it its own connection but must not stop the server, which
// the normal bind at the end shows.
TEST_F(RelaydServerTest, AStreamItCannotReadIsClosedAndTheServerServesOn) {
  struct Garbage {
    RelayTestClient::Transport transport;
    hvx::Data bytes;
  };
  const Garbage garbage[] = {
      {RelayTestClient::Transport::tcp, {0xFF, 0xFF, 0xFF, 0xFF}},  // neither STUN nor channel data
      {RelayTestClient::Transport::tls, {0x18, 0x03, 0x01, 0x00, 0x00}},  // no record type it knows
  };
  for (const Garbage& g : garbage) {
    std::unique_ptr<RelayTestClient> bad = client(g.transport);
    ASSERT_TRUE(bad);
    ASSERT_TRUE(bad->send(g.bytes));
    EXPECT_FALSE(bad->receive(1.0));  // closed without an answer
  }
  std::unique_ptr<RelayTestClient> good = client(RelayTestClient::Transport::tcp);
  ASSERT_TRUE(good);
  const hvx::Data request = relaydAllocbind(session_.token, session_.key);
  ASSERT_TRUE(good->send(request));
  std::optional<hvx::Data> bytes = good->receive();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(relaydRead(*bytes, &request).value_or(RelaydAnswer{}).type, 0x0FE0);
}

// The last argument turns each transport into the suffix of its test names, which GoogleTest
// requires to be unique.
INSTANTIATE_TEST_SUITE_P(Transports, RelaydTransportTest,
                         ::testing::Values(RelayTestClient::Transport::udp, RelayTestClient::Transport::tcp,
                                           RelayTestClient::Transport::tls),
                         [](const auto& testInfo) { return std::string(relaydTransportName(testInfo.param)); });

}  // namespace hvx::test::relayd
