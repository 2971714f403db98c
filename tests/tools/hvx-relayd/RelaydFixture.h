/*
 * Gives the relay tests a running hvx-relayd, clients for it and the bytes they exchange. The
 * builders fill an HVXStunMessage and have relaydWritten turn it into bytes; relaydRead takes an
 * answer apart again and relaydVerifies checks its digest. RelaydServerTest starts the server and
 * makes one session before the test body, so a test can build requests from session_, send them
 * through client() and then compare the session's counters.
 */
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/stun/HVXStunMessage.h"
#include "platform/stun/HVXStunMessageKeys.h"
#include "tests/support/RelayServerProcess.h"
#include "tests/support/RelayTestClient.h"

namespace hvx::test::relayd {

// The requests a global link sends, built with the STUN codec's own writer (plain form).
inline hvx::Data relaydWritten(HVXStunMessage& message) {
  hvx::Data bytes(1600);
  int32_t length = 0;
  // A failed write gives empty Data instead of a partly filled buffer. The builders below pass
  // that on unchanged.
  if (!message.writeOutputLengthInternal(bytes, &length, false)) return {};
  bytes.resize(static_cast<size_t>(length));
  return bytes;
}

// Asks for a relay allocation with the session's token. The requested transport 17 is the IP
// protocol number of UDP. The key goes in as the integrity attribute's value, and relaydVerifies
// later takes the same key for the answer.
inline hvx::Data relaydAllocbind(const hvx::Data& token, const hvx::Data& key) {
  HVXStunMessage message(0x0EE0);
  message.setTransactionIDAttributes(std::nullopt, {{HVXStunAtrributeRequestedTransportKey, int64_t{17}},
                                                    {HVXStunAttributeTXSessionTokenKey, token},
                                                    {HVXStunAttributeMessageIntegrityKey, key}});
  return relaydWritten(message);
}

// Names the session by its id, where the allocbind brings the token.
inline hvx::Data relaydUnallocbind(const std::string& sessionID, const hvx::Data& key) {
  HVXStunMessage message(0x0EE2);
  message.setTransactionIDAttributes(std::nullopt, {{HVXStunAttributeTXSessionIDKey, sessionID},
                                                    {HVXStunAttributeMessageIntegrityKey, key}});
  return relaydWritten(message);
}

// Carries data alone: no token, no session id and, unlike the two requests above, no integrity
// key.
inline hvx::Data relaydSendIndication(const hvx::Data& data) {
  HVXStunMessage message(0x0016);
  message.setTransactionIDAttributes(std::nullopt, {{HVXStunAttributeDataKey, data}});
  return relaydWritten(message);
}

// Channel and payload size are big-endian, so channel 0x4001 with 5 bytes starts 40 01 00 05. No
// padding is added here, and the size field holds at most 65535.
inline hvx::Data relaydChannelData(uint16_t channel, const hvx::Data& payload) {
  hvx::Data packet{static_cast<uint8_t>(channel >> 8), static_cast<uint8_t>(channel),
                   static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

// A received STUN message read with the codec; the transaction ID of `request` must match.
struct RelaydAnswer {
  int64_t type = -1;
  // Stays false when relaydRead is given no request to compare with.
  bool matches = false;
  std::optional<uint16_t> channel;
  std::optional<int> errorCode;
  bool hasLifetime = false;
  bool hasMappedAddress = false;
  bool hasSoftware = false;
  bool hasIntegrity = false;
  sockaddr_storage mapped{};
  hvx::Data data;
};

// Returns nothing when the bytes do not parse as STUN. An attribute the message lacks leaves its
// field at the default, so a test can tell a missing error code from a wrong one.
inline std::optional<RelaydAnswer> relaydRead(const hvx::Data& bytes, const hvx::Data* request) {
  HVXStunMessage message(0);
  if (!message.readInputLengthInternal(bytes.data(), static_cast<int32_t>(bytes.size()), false)) return std::nullopt;
  RelaydAnswer answer;
  answer.type = message.type();
  if (request) {
    HVXStunMessage sent(0);
    sent.readInputLengthInternal(request->data(), static_cast<int32_t>(request->size()), false);
    answer.matches = message.isMatchingResponse(&sent);
  }
  HVXStunAttribute attribute{};
  if (message.getAttributeAttribute(kHVXStunAttrChannelNumber, &attribute)) {
    // The channel number sits in the upper half of the 32-bit value: 0x40010000 gives 0x4001.
    answer.channel = static_cast<uint16_t>(attribute.value.u32 >> 16);
  }
  if (message.getAttributeAttribute(kHVXStunAttrErrorCode, &attribute)) {
    // STUN splits the code into hundreds and rest: class 5 and number 8 make 508.
    answer.errorCode = attribute.value.errorCode.errorClass * 100 + attribute.value.errorCode.errorNumber;
  }
  if (message.getAttributeAttribute(kHVXStunAttrXORMappedAddress, &attribute)) {
    answer.hasMappedAddress = true;
    answer.mapped = attribute.value.ss;
  }
  if (message.getAttributeAttribute(kHVXStunAttrData, &attribute)) {
    // Copies the bytes, so the answer does not depend on the memory the attribute points to.
    answer.data.assign(attribute.value.binaryData.data, attribute.value.binaryData.data + attribute.value.binaryData.len);
  }
  answer.hasLifetime = message.hasAttribute(kHVXStunAttrLifetime);
  answer.hasSoftware = message.hasAttribute(kHVXStunAttrSoftware);
  answer.hasIntegrity = message.hasAttribute(kHVXStunAttrMessageIntegrity);
  return answer;
}

// Works on the bytes as received, not on a parsed answer; hasIntegrity above says only that the
// attribute is there, not that its digest is right.
inline bool relaydVerifies(const hvx::Data& bytes, const hvx::Data& key) {
  return HVXStunMessage::verifyMessageIntegrityWithKeyInputBufferInputLength(key, bytes.data(),
                                                                            static_cast<int32_t>(bytes.size()));
}

inline const char* relaydTransportName(RelayTestClient::Transport transport) {
  switch (transport) {
    case RelayTestClient::Transport::udp:
      return "Udp";
    case RelayTestClient::Transport::tcp:
      return "Tcp";
    case RelayTestClient::Transport::tls:
      return "Records";
  }
  // Reached only by a value outside the enumeration; the switch covers the named ones.
  return "Udp";
}

inline uint16_t relaydPortFor(const hvx::relayd::RelaydStateDirectory::Ports& ports,
                              RelayTestClient::Transport transport) {
  return transport == RelayTestClient::Transport::udp   ? ports.udp
         : transport == RelayTestClient::Transport::tcp ? ports.tcp
                                                        : ports.tls;
}

// A started hvx-relayd with one relay session.
class RelaydServerTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps GoogleTest from running the test body, so tests may use server_
  // and session_ without checking them again.
  void SetUp() override {
    ASSERT_TRUE(server_.start()) << ::testing::PrintToString(server_.output());
    std::optional<RelayServerProcess::Session> session = server_.makeSession();
    ASSERT_TRUE(session);
    session_ = *session;
  }

  std::unique_ptr<RelayTestClient> client(RelayTestClient::Transport transport) {
    std::string error;
    std::unique_ptr<RelayTestClient> made =
        RelayTestClient::connect(transport, relaydPortFor(server_.ports(), transport), &error);
    // An ASSERT cannot be used in a function that returns a value. A failed connection is reported
    // here and still returns null, so the caller must check the pointer before sending.
    EXPECT_TRUE(made) << error;
    return made;
  }

  // The session's counter `name` as admin lists it.
  int64_t counter(const std::string& name) const { return server_.sessionCounter(session_.id, name); }

  // How many allocations admin lists for the session; -1 when it lists none.
  int64_t allocationCount() const { return server_.sessionAllocationCount(session_.id); }

  // GoogleTest makes a new fixture object for each test, so each has its own server process and
  // session.
  RelayServerProcess server_{HVX_RELAYD};
  RelayServerProcess::Session session_;
};

}  // namespace hvx::test::relayd
