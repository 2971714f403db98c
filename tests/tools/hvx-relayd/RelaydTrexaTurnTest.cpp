// hvx-relayd's Trexa binds, TURN-style sessions and NAT-discovery responder against raw UDP
// clients: what each request is answered, the channel data passed between two clients and the
// scripted answers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/tools/hvx-relayd/RelaydFixture.h"

namespace hvx::test::relayd {
namespace {

// A read answer of either form: type, transaction ID and the attributes these tests look at.
struct RelaydModeAnswer {
  // Message types are 16-bit values, so -1 cannot be mistaken for one that was read.
  int64_t type = -1;
  hvx::Data transactionID;
  // These are optional so that an absent attribute differs from a zero one: a lifetime of 0 is the
  // answer to a release, not a missing value.
  std::optional<uint16_t> internalID;
  std::optional<int> errorCode;
  std::optional<uint32_t> lifetime;
  std::optional<sockaddr_in> mapped;
  // Stays empty if the attribute is absent. The TURN-style tests use these bytes as the token for
  // the next step.
  hvx::Data integrity;
};

// Accepts the absent result of a receive, so a timeout and unreadable bytes both yield nothing.
// Missing attributes are no failure, they only leave their fields unset. The flag selects the
// message form: these tests pass false for Trexa and true for TURN-style messages.
std::optional<RelaydModeAnswer> relaydModeRead(const std::optional<hvx::Data>& bytes, bool prefixed) {
  if (!bytes) return std::nullopt;
  HVXStunMessage message(0);
  if (!message.readInputLengthInternal(bytes->data(), static_cast<int32_t>(bytes->size()), prefixed)) {
    return std::nullopt;
  }
  RelaydModeAnswer answer;
  answer.type = message.type();
  // Copied, because the message is local to this function.
  answer.transactionID.assign(message.transactionID()->begin(), message.transactionID()->end());
  HVXStunAttribute attribute{};
  if (message.getAttributeAttribute(kHVXStunAttrTrexaInternalRelaySessionID, &attribute)) {
    answer.internalID = attribute.value.u16;
  }
  if (message.getAttributeAttribute(kHVXStunAttrErrorCode, &attribute)) {
    // STUN splits the code into its hundreds and the rest: class 4 and number 37 give 437.
    answer.errorCode = attribute.value.errorCode.errorClass * 100 + attribute.value.errorCode.errorNumber;
  }
  if (message.getAttributeAttribute(kHVXStunAttrLifetime, &attribute)) answer.lifetime = attribute.value.u32;
  if (message.getAttributeAttribute(kHVXStunAttrXORMappedAddress, &attribute)) {
    // Read as IPv4, with address and port left in network order.
    answer.mapped = reinterpret_cast<const sockaddr_in&>(attribute.value.ss);
  }
  if (message.getAttributeAttribute(kHVXStunAttrMessageIntegrity, &attribute)) {
    answer.integrity.assign(attribute.value.binaryData.data,
                            attribute.value.binaryData.data + attribute.value.binaryData.len);
  }
  return answer;
}

// Encodes into a 512-byte buffer and cuts it to the length the encoder reports. A failed encoding
// gives empty bytes.
hvx::Data relaydTrexaRequest(uint16_t type, hvx::ValueDictionary attributes) {
  HVXStunMessage message(type);
  hvx::Data bytes(512);
  int32_t length = 0;
  if (!message.trexaStunMessageToBufferOutputLengthStunMessageDictionary(bytes, &length, hvx::Value(attributes))) return {};
  bytes.resize(static_cast<size_t>(length));
  return bytes;
}

// The session token is the only attribute; two clients that send the same one become a pair.
hvx::Data relaydTrexaBind(const hvx::Data& token) {
  return relaydTrexaRequest(0x2001, {{HVXStunAttributeTXRelaySessionTokenKey, token}});
}

// Names the allocation to release by the ID its bind was given. The server also looks at who is
// asking, since another client's ID is refused.
hvx::Data relaydTrexaUnbind(uint16_t internalID) {
  return relaydTrexaRequest(0x2004, {{HVXStunAttributeTXInternalRelaySessionIDKey, int64_t{internalID}},
                                     {HVXStunAttributeTXRequestNonceKey, int64_t{0}},
                                     {HVXStunAttributeTXRequestHMACKey, hvx::Data(20, 0)}});
}

// Builds the dictionary from which an Allocate request is encoded. The id fills all twelve bytes
// of the transaction ID, so 2 gives twelve bytes of 0x02 that a test can look for in the answer.
// The peer address is a fixed loopback one; the connection ID and token tell the server which
// session is meant.
hvx::ValueDictionary relaydTurnResponse(const hvx::Data& connectionID, const hvx::Data& token, uint8_t id) {
  return {{"LDXRelayParameter_ConnectionID", connectionID},
          {"LDXRelayParameter_TransactionID", hvx::Data(12, id)},
          {"LDXRelayParameter_PeerRelayIP", hvx::Data{127, 0, 0, 1}},
          {"LDXRelayParameter_PeerRelayPort", int64_t{3478}},
          {"LDXRelayParameter_Token", token}};
}

// Asks for a lifetime of 60 and keeps only the bytes the encoder reports as written.
hvx::Data relaydTurnAllocate(const hvx::ValueDictionary& response) {
  HVXStunMessage message(0x0003);
  hvx::Data bytes(512);
  int32_t length = 0;
  message.allocationRequestWithDictionaryToBufferOutputBufferOutputLengthLifeTime(hvx::Value(response), bytes, &length, 60);
  bytes.resize(static_cast<size_t>(length));
  return bytes;
}

// Asks to bind a channel to the peer's address as the server saw it. The token to pass is the one
// the peer got from its own Allocate, so the two clients must both have allocated first.
hvx::Data relaydTurnChannelBind(const sockaddr_in& peer, const hvx::Data& token, uint16_t channel, uint8_t id) {
  // The address is held in network order, so its bytes in memory are already in dotted order, 127,
  // 0, 0, 1 for loopback. The port goes in as a number and so needs ntohs.
  const auto* ip = reinterpret_cast<const uint8_t*>(&peer.sin_addr.s_addr);
  const hvx::ValueDictionary update{{"LDXRelayParameter_TransactionID", hvx::Data(12, id)},
                                    {"LDXRelayParameter_PeerRelayNatIP", hvx::Data(ip, ip + 4)},
                                    {"LDXRelayParameter_PeerRelayNatPort", int64_t{ntohs(peer.sin_port)}},
                                    {"LDXRelayParameter_Token", token}};
  HVXStunMessage message(0x0009);
  hvx::Data bytes(512);
  int32_t length = 0;
  message.channelBindRequestWithDictionaryToBufferOutputBufferOutputLengthChannelNumber(hvx::Value(update), bytes,
                                                                                        &length, channel);
  bytes.resize(static_cast<size_t>(length));
  return bytes;
}

// Takes no token or connection ID, so the request is tied to an allocation by the address it is
// sent from. A lifetime of 0 releases the allocation, and another value asks to keep it.
hvx::Data relaydTurnRefresh(int32_t lifetime) {
  HVXStunMessage message(0x0004);
  hvx::Data bytes(512);
  int32_t length = 0;
  message.refreshRequestToBufferOutputLengthLifeTime(bytes, &length, lifetime);
  bytes.resize(static_cast<size_t>(length));
  return bytes;
}

// Serves both modes: the Trexa tests use the session the base fixture holds, while the TURN-style
// ones create their own through admin.
class RelaydModesTest : public RelaydServerTest {
 protected:
  // Yields nothing if the send fails, no answer comes or it cannot be read. It records no failure
  // itself, so the caller has to check.
  std::optional<RelaydModeAnswer> ask(RelayTestClient& client, const hvx::Data& request, bool prefixed) {
    if (!client.send(request)) return std::nullopt;
    return relaydModeRead(client.receive(), prefixed);
  }
  // A TURN-style session made through admin: its connection ID and token.
  std::optional<std::pair<hvx::Data, hvx::Data>> turnSession() {
    // With no attributes given, the server chooses the connection ID and token itself.
    hvx::tools::AdminClient::Reply reply = server_.admin().post("/admin/turn-sessions", {});
    if (!reply.ok()) return std::nullopt;
    return std::make_pair(*reply.body.find("connectionID")->dataValue(), *reply.body.find("token")->dataValue());
  }
};

}  // namespace

// Follows a Trexa pair from bind to unbind. Unlike the unallocbind, a repeated unbind is answered
// as a success, while releasing the other client's ID is refused.
TEST_F(RelaydModesTest, TwoTrexaClientsBoundWithOneTokenExchangeChannelDataAndUnbind) {
  std::unique_ptr<RelayTestClient> a = client(RelayTestClient::Transport::udp);
  std::unique_ptr<RelayTestClient> b = client(RelayTestClient::Transport::udp);
  ASSERT_TRUE(a && b);
  // Kept so that its transaction ID can be read back and compared with the one in the answer.
  const hvx::Data bindA = relaydTrexaBind(session_.token);
  std::optional<RelaydModeAnswer> boundA = ask(*a, bindA, false);
  std::optional<RelaydModeAnswer> boundB = ask(*b, relaydTrexaBind(session_.token), false);
  ASSERT_TRUE(boundA && boundB);
  EXPECT_EQ(boundA->type, 0x2101);
  EXPECT_EQ(boundA->transactionID, relaydModeRead(bindA, false)->transactionID);
  ASSERT_TRUE(boundA->internalID && boundB->internalID);
  EXPECT_NE(*boundA->internalID, *boundB->internalID);
  // A resend of the bind gets the same ID.
  EXPECT_EQ(ask(*a, relaydTrexaBind(session_.token), false)->internalID, boundA->internalID);

  // The header is the session ID with 0x4000 set, which puts it in the channel data range: ID 5
  // becomes 0x4005.
  const uint16_t headerA = static_cast<uint16_t>(0x4000 | *boundA->internalID);
  const uint16_t headerB = static_cast<uint16_t>(0x4000 | *boundB->internalID);
  ASSERT_TRUE(a->send(relaydChannelData(headerA, {'h', 'i'})));
  // The server replaces the sender's header with the receiver's own and leaves the payload alone.
  EXPECT_EQ(b->receive(), relaydChannelData(headerB, {'h', 'i'}));
  ASSERT_TRUE(b->send(relaydChannelData(headerB, {'y', 'o'})));
  EXPECT_EQ(a->receive(), relaydChannelData(headerA, {'y', 'o'}));

  EXPECT_EQ(ask(*a, relaydTrexaUnbind(*boundA->internalID), false)->type, 0x2104);
  // A resend of the unbind (its answer lost) is answered the same.
  EXPECT_EQ(ask(*a, relaydTrexaUnbind(*boundA->internalID), false)->type, 0x2104);
  // B's ID is not A's to release.
  std::optional<RelaydModeAnswer> foreign = ask(*a, relaydTrexaUnbind(*boundB->internalID), false);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->type, 0x2114);
  EXPECT_EQ(foreign->errorCode, 437);
  // Only A's allocation is gone; the refused unbind must have left B's in place.
  EXPECT_EQ(allocationCount(), 1);

  // A token that belongs to no session gets a bind error with 404.
  std::optional<RelaydModeAnswer> unknown = ask(*a, relaydTrexaBind(hvx::Data(8, 0x99)), false);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->type, 0x2111);
  EXPECT_EQ(unknown->errorCode, 404);
}

// Faults set on a session change how its next binds are answered: the ID can be left out, the
// answer type replaced or an error code given.
TEST_F(RelaydModesTest, ScriptedTrexaAnswersAreSent) {
  // Pairs the faults to set with what the client should then read: the type, whether an ID is
  // present and the error code.
  struct Case {
    const char* name;
    hvx::ValueDictionary faults;
    int64_t type;
    bool internalID;
    std::optional<int> errorCode;
  };
  const Case cases[] = {
      {"a bind answer without the ID", {{"withoutInternalID", int64_t{1}}}, 0x2101, false, std::nullopt},
      {"a relay response", {{"trexaAnswer", int64_t{0x2103}}}, 0x2103, false, std::nullopt},
      {"a relay error", {{"trexaAnswer", int64_t{0x2113}}, {"errorCode", int64_t{486}}}, 0x2113, false, 486},
      {"the error code alone refuses the bind", {{"errorCode", int64_t{500}}}, 0x2111, false, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Setting faults must replace the earlier ones as a whole: the last row gives only an error
    // code and expects 0x2111, not the 0x2113 scripted in the row before it.
    ASSERT_TRUE(server_.setFaults(session_.id, c.faults));
    // Each row uses a new client, so its bind is not a resend from a socket used in an earlier
    // row.
    std::unique_ptr<RelayTestClient> a = client(RelayTestClient::Transport::udp);
    ASSERT_TRUE(a);
    std::optional<RelaydModeAnswer> answer = ask(*a, relaydTrexaBind(session_.token), false);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, c.type);
    EXPECT_EQ(answer->internalID.has_value(), c.internalID);
    EXPECT_EQ(answer->errorCode, c.errorCode);
  }
  // 0x2101 is the ordinary bind answer, and it is not accepted as a scripted one.
  EXPECT_FALSE(server_.setFaults(session_.id, {{"trexaAnswer", int64_t{0x2101}}}));
}

// Covers a whole TURN-style session: two Allocates, a ChannelBind in each direction, data, refresh
// and release. Each step needs the one before, since the binds use the addresses and tokens
// returned by the Allocates.
TEST_F(RelaydModesTest, ATurnStyleSessionPairsTwoAllocatesBindsTheChannelAndReleases) {
  std::optional<std::pair<hvx::Data, hvx::Data>> session = turnSession();
  ASSERT_TRUE(session);
  // These names refer into the session value above, which therefore has to live as long as they
  // are used.
  const auto& [connectionID, token] = *session;
  std::unique_ptr<RelayTestClient> a = client(RelayTestClient::Transport::udp);
  std::unique_ptr<RelayTestClient> b = client(RelayTestClient::Transport::udp);
  ASSERT_TRUE(a && b);

  // The connection ID is right and only the token is wrong, which gives 401. The same client
  // allocates successfully next, so the refusal must not count against it.
  std::optional<RelaydModeAnswer> wrong = ask(*a, relaydTurnAllocate(relaydTurnResponse(connectionID, hvx::Data(20, 1), 1)), true);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->type, 0x0113);
  EXPECT_EQ(wrong->errorCode, 401);

  // Both clients start from the one token admin gave out; from here on each has its own.
  std::optional<RelaydModeAnswer> allocatedA = ask(*a, relaydTurnAllocate(relaydTurnResponse(connectionID, token, 2)), true);
  std::optional<RelaydModeAnswer> allocatedB = ask(*b, relaydTurnAllocate(relaydTurnResponse(connectionID, token, 3)), true);
  ASSERT_TRUE(allocatedA && allocatedB);
  EXPECT_EQ(allocatedA->type, 0x0103);
  // The answer must repeat the transaction ID of A's request, twelve bytes of 2.
  EXPECT_EQ(allocatedA->transactionID, hvx::Data(12, 2));
  ASSERT_TRUE(allocatedA->mapped && allocatedB->mapped);
  EXPECT_EQ(allocatedA->mapped->sin_port, a->localAddress().sin_port);
  // An ASSERT, because these bytes are used as a token further down.
  ASSERT_EQ(allocatedA->integrity.size(), 20u);
  EXPECT_NE(allocatedA->integrity, token);  // the next token
  // The tokens must differ, as each client presents the one given to the other.
  EXPECT_NE(allocatedA->integrity, allocatedB->integrity);
  std::unique_ptr<RelayTestClient> third = client(RelayTestClient::Transport::udp);
  // A session takes two allocations, so even a valid token gives a third client 486.
  EXPECT_EQ(ask(*third, relaydTurnAllocate(relaydTurnResponse(connectionID, token, 4)), true)->errorCode, 486);

  // Each binds the channel to the other, with the token the other got.
  constexpr uint16_t kChannel = 0x4006;
  // A names B's mapped address and B's token; B does the reverse below.
  std::optional<RelaydModeAnswer> boundA =
      ask(*a, relaydTurnChannelBind(*allocatedB->mapped, allocatedB->integrity, kChannel, 5), true);
  std::optional<RelaydModeAnswer> boundB =
      ask(*b, relaydTurnChannelBind(*allocatedA->mapped, allocatedA->integrity, kChannel, 6), true);
  ASSERT_TRUE(boundA && boundB);
  // In STUN types 0x0100 marks a success, so the 0x0009 request is answered with 0x0109.
  EXPECT_EQ(boundA->type, 0x0109);
  EXPECT_EQ(boundA->integrity.size(), 20u);
  // A peer address that is not the other allocation's is refused.
  EXPECT_EQ(ask(*a, relaydTurnChannelBind(third->localAddress(), token, kChannel, 7), true)->errorCode, 403);

  // Both sides bound the same channel number, so the message arrives byte for byte as it was sent,
  // with no header to replace.
  ASSERT_TRUE(a->send(relaydChannelData(kChannel, {'p', 'i', 'n', 'g'})));
  EXPECT_EQ(b->receive(), relaydChannelData(kChannel, {'p', 'i', 'n', 'g'}));
  ASSERT_TRUE(b->send(relaydChannelData(kChannel, {'p', 'o', 'n', 'g'})));
  EXPECT_EQ(a->receive(), relaydChannelData(kChannel, {'p', 'o', 'n', 'g'}));

  std::optional<RelaydModeAnswer> kept = ask(*a, relaydTurnRefresh(60), true);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->type, 0x0104);
  // The server grants its own lifetime rather than the requested one: 60 was asked for and 600 is
  // given.
  EXPECT_EQ(kept->lifetime, 600u);
  std::optional<RelaydModeAnswer> released = ask(*a, relaydTurnRefresh(0), true);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->type, 0x0104);
  EXPECT_EQ(released->lifetime, 0u);
  // A release resent after its answer was lost is answered the same; a refresh is refused.
  EXPECT_EQ(ask(*a, relaydTurnRefresh(0), true)->lifetime, 0u);
  // Keeping an allocation alive needs one to exist, so here the missing allocation is an error.
  EXPECT_EQ(ask(*a, relaydTurnRefresh(60), true)->errorCode, 437);
  ASSERT_TRUE(b->send(relaydChannelData(kChannel, {'l', 'o', 's', 't'})));
  // B's own allocation is still there, but it no longer has a peer to deliver to.
  EXPECT_FALSE(a->receive(0.3));
  // The release is in the session's record once, the resent one finding no allocation.
  const hvx::tools::AdminClient::Reply listed = server_.admin().get("/admin/sessions");
  const hvx::Value* turnSessions = listed.body.find("turnSessions");
  ASSERT_TRUE(turnSessions && turnSessions->arrayValue());
  // Stays empty if the session is not listed or has no counters, so the comparison below fails in
  // that case too.
  std::optional<int64_t> releases;
  for (const hvx::Value& entry : *turnSessions->arrayValue()) {
    // The list may hold other sessions, so the right one is found by its connection ID.
    if (entry.get<hvx::Data>("connectionID") != connectionID) continue;
    const std::optional<hvx::ValueDictionary> counters = entry.get<hvx::ValueDictionary>("counters");
    if (counters) releases = hvx::Value(*counters).get<int64_t>("released");
  }
  EXPECT_EQ(releases, 1);
}

// One scripted error code must reach all three request kinds, each under its own error type.
TEST_F(RelaydModesTest, ScriptedTurnErrorsAnswerEachRequestKind) {
  std::optional<std::pair<hvx::Data, hvx::Data>> session = turnSession();
  ASSERT_TRUE(session);
  const auto& [connectionID, token] = *session;
  std::unique_ptr<RelayTestClient> a = client(RelayTestClient::Transport::udp);
  ASSERT_TRUE(a);
  // Done before the fault is set, because an Allocate sent afterwards would be refused. It gives
  // the client an allocation when the Refresh and ChannelBind are sent.
  ASSERT_TRUE(ask(*a, relaydTurnAllocate(relaydTurnResponse(connectionID, token, 1)), true));
  ASSERT_TRUE(server_.admin().post("/admin/turn-faults", {{"connectionID", connectionID}, {"errorCode", int64_t{508}}}).ok());
  struct Case {
    const char* name;
    hvx::Data request;
    int64_t type;
  };
  // STUN marks an error answer by adding 0x0110 to the request type: 0x0003 becomes 0x0113, 0x0004
  // becomes 0x0114 and 0x0009 becomes 0x0119.
  const Case cases[] = {
      {"Allocate", relaydTurnAllocate(relaydTurnResponse(connectionID, token, 2)), 0x0113},
      {"Refresh", relaydTurnRefresh(60), 0x0114},
      {"ChannelBind", relaydTurnChannelBind(a->localAddress(), token, 0x4000, 3), 0x0119},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<RelaydModeAnswer> answer = ask(*a, c.request, true);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, c.type);
    EXPECT_EQ(answer->errorCode, 508);
  }
  // Admin must refuse faults for a connection ID this test never created, and below it a new
  // session whose connection ID is only three bytes long.
  EXPECT_FALSE(server_.admin().post("/admin/turn-faults", {{"connectionID", hvx::Data(8, 0)}}).ok());
  EXPECT_FALSE(server_.admin().post("/admin/turn-sessions", {{"connectionID", hvx::Data(3, 0)}}).ok());
}

namespace {

// hvx-relayd with its NAT-discovery responder on an address of this test process's own.
class RelaydNexnatTest : public ::testing::Test {
 protected:
  // Spreads the process ID over the last three octets of a loopback address. For 70000, or
  // 0x11170, the parts are 1, 0x11 and 0x70, which gives 127.31.17.112. The result is the same for
  // the whole process, so the server and the test agree on it.
  static std::string address() {
    const unsigned pid = static_cast<unsigned>(getpid());
    // A last octet of 0 or 255 is replaced by 2: process ID 512 gives 127.30.2.2.
    const unsigned last = (pid & 0xFF) == 0 || (pid & 0xFF) == 0xFF ? 2 : pid & 0xFF;
    return "127." + std::to_string(30 + (pid >> 16) % 200) + "." + std::to_string((pid >> 8) & 0xFF) + "." +
           std::to_string(last);
  }
  // The address is passed as an argument here, but the test itself has to start the server.
  RelayServerProcess server_{HVX_RELAYD, {"--nexnat-address", address()}};
};

}  // namespace

TEST_F(RelaydNexnatTest, ARequestIsAnsweredWithTheSendersAddressInvertedAndAnythingElseIsDropped) {
  ASSERT_TRUE(server_.start()) << ::testing::PrintToString(server_.output());
  hvx::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to loopback with port 0 lets the system pick a free port. The socket needs a definite
  // address, because the answer is compared with it.
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
  // Reads back the port the system picked, which the answer has to contain.
  socklen_t length = sizeof local;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length);
  sockaddr_in responder{};
  responder.sin_family = AF_INET;
  // The port is fixed, so test processes running side by side are kept apart by the address alone.
  responder.sin_port = htons(16384);
  inet_pton(AF_INET, address().c_str(), &responder.sin_addr);
  // Sent first and with other bytes after the type, so an answer to it would arrive first and be
  // recognised.
  const uint8_t wrongType[16] = {0, 0, 0, 2, 1, 2, 3, 4};
  const uint8_t request[16] = {0, 0, 0, 1, 0x12, 0x34, 0x56, 0x78};
  for (const uint8_t* sent : {wrongType, request}) {
    ASSERT_EQ(::sendto(fd.get(), sent, 16, 0, reinterpret_cast<const sockaddr*>(&responder), sizeof responder), 16);
  }
  // Two seconds at most, so a missing answer fails the test instead of hanging it.
  timeval wait{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  uint8_t answer[32];
  // The buffer is larger than the expected 16 bytes, so a longer answer would show in the returned
  // length.
  ASSERT_EQ(::recv(fd.get(), answer, sizeof answer, 0), 16);
  // The answer has type 2 and repeats the four bytes that followed the type in the request.
  EXPECT_EQ(hvx::Data(answer, answer + 8), (hvx::Data{0, 0, 0, 2, 0x12, 0x34, 0x56, 0x78}));
  const uint8_t* address = reinterpret_cast<const uint8_t*>(&local.sin_addr.s_addr);
  const uint8_t* port = reinterpret_cast<const uint8_t*>(&local.sin_port);
  EXPECT_EQ(hvx::Data(answer + 8, answer + 14),
            (hvx::Data{static_cast<uint8_t>(~address[0]), static_cast<uint8_t>(~address[1]),
                       static_cast<uint8_t>(~address[2]), static_cast<uint8_t>(~address[3]),
                       static_cast<uint8_t>(~port[0]), static_cast<uint8_t>(~port[1])}));
  // Only the one answer came.
  timeval brief{0, 200000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
  // With the timeout cut to 0.2 seconds, a negative result means that nothing more arrived.
  EXPECT_LT(::recv(fd.get(), answer, sizeof answer, 0), 0);
}

}  // namespace hvx::test::relayd
