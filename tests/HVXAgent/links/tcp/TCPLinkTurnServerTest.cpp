/*
 * Opens a plain TCP link over loopback to a locally started TURN server, sends one hand-built
 * Binding request and checks the answer byte by byte. The order matters: the server must be up
 * before the connect, and the connect must have completed before the send. Both the completion and
 * the response are awaited by running the engine, and they arrive through a captured vector and
 * the recording delegate. The mapped address in the response is then compared with the local port
 * of the link.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/links/tcp/HVXTCPLink.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/links/tcp/TCPLinkTestSupport.h"
#include "tests/support/TurnServerProcess.h"

namespace {

using hvx::test::tcplink::RecordingTCPLinkDelegate;
using hvx::test::tcplink::stunOrChannelDataLength;

// The request below carries the same value as the bytes 21 12 A4 42, and the server XORs the
// mapped address with it.
constexpr uint32_t kTCPLinkStunMagicCookie = 0x2112A442;

// A STUN Binding request with no attributes and the given transaction ID.
std::string tcpLinkBindingRequest(const std::string& transactionID) {
  // The zero length says that no attributes follow. With the 8 bytes here, a transaction ID of 12
  // bytes makes the 20-byte STUN header.
  std::string request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, static_cast<char>(0xA4), 0x42};
  return request + transactionID;
}

// The XOR-MAPPED-ADDRESS of a STUN message (IPv4), as "address:port"; empty when absent.
std::string tcpLinkXorMappedAddress(const std::string& message) {
  // Attributes start after the 20-byte header, and each needs 4 bytes for its type and length.
  for (size_t offset = 20; offset + 4 <= message.size();) {
    const uint16_t type = static_cast<uint16_t>((static_cast<uint8_t>(message[offset]) << 8) |
                                                static_cast<uint8_t>(message[offset + 1]));
    const size_t length = (size_t{static_cast<uint8_t>(message[offset + 2])} << 8) |
                          static_cast<uint8_t>(message[offset + 3]);
    // An attribute that runs past the message ends the search. This check, with length >= 8, also
    // keeps the reads of the value below in bounds.
    if (offset + 4 + length > message.size()) return {};
    if (type == 0x0020 && length >= 8 && message[offset + 5] == 0x01) {
      const auto* value = reinterpret_cast<const uint8_t*>(message.data() + offset + 4);
      const uint16_t port = static_cast<uint16_t>(((value[2] << 8) | value[3]) ^ (kTCPLinkStunMagicCookie >> 16));
      uint32_t address = (uint32_t{value[4]} << 24 | uint32_t{value[5]} << 16 | uint32_t{value[6]} << 8 | value[7]) ^
                         kTCPLinkStunMagicCookie;
      in_addr in{htonl(address)};
      char text[INET_ADDRSTRLEN];
      return std::string(inet_ntop(AF_INET, &in, text, sizeof text)) + ":" + std::to_string(port);
    }
    // The length field leaves out padding, so the step rounds up to 4: a value of 5 bytes moves
    // the offset by 4 + 8 = 12.
    offset += 4 + ((length + 3) & ~size_t{3});
  }
  return {};
}

}  // namespace

// A plain-mode TCP link to a real STUN server carries a Binding request and hands up the whole
// success response, cut by the STUN / channel-data length rule, naming the link's own address.
TEST(TCPLinkTurnServerTest, APlainLinkCarriesABindingRequestAndHandsUpTheWholeResponse) {
  hvx::test::TurnServerProcess server;
  ASSERT_TRUE(server.start()) << server.error();
  platform::TestEngine engine;
  auto delegate = std::make_shared<RecordingTCPLinkDelegate>();
  auto link = HVXTCPLink::initWithDeviceUniqueIDCbuuidIsSSLGetPacketLength("device", "stun", false,
                                                                          stunOrChannelDataLength);
  link->setDelegate(delegate);
  // The port stays 0 so that one is chosen during the connect. The test relies on the connect
  // writing it back here, so `local` is copied into the packet only afterwards.
  sockaddr_storage local{};
  auto* local4 = reinterpret_cast<sockaddr_in*>(&local);
  local4->sin_family = AF_INET;
  local4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  remote.sin_port = htons(server.port());
  std::vector<int> completions;
  ASSERT_TRUE(link->connectLocalAddressPortRangeRemoteAddressClientUUIDCompletionHandler(
      0, &local, 0, reinterpret_cast<sockaddr*>(&remote), {}, [&](int error) { completions.push_back(error); }));
  ASSERT_TRUE(engine.runUntil([&] { return !completions.empty(); }, 5));
  ASSERT_EQ(completions, std::vector<int>{0});

  const std::string transactionID = "hvx-tcp-link";  // 12 bytes
  const std::string request = tcpLinkBindingRequest(transactionID);
  HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(15);
  std::memcpy(packet->data, request.data(), request.size());
  packet->length = static_cast<int64_t>(request.size());
  packet->localAddress = local;
  std::memcpy(&packet->remoteAddress, &remote, sizeof remote);
  ASSERT_EQ(link->sendPacketBufferToDeviceUniqueIDCbuuid(packet, std::nullopt, "stun"), HVXLinkSendResultSuccess);

  ASSERT_TRUE(engine.runUntil([&] { return !delegate->received.empty(); }, 5)) << "no response from the server";
  ASSERT_EQ(delegate->received.size(), 1u);
  const std::string response = delegate->received[0].bytes;
  ASSERT_GE(response.size(), 20u);
  EXPECT_EQ(response.substr(0, 2), std::string("\x01\x01", 2));  // Binding success
  const size_t declared = (size_t{static_cast<uint8_t>(response[2])} << 8) | static_cast<uint8_t>(response[3]);
  EXPECT_EQ(response.size(), declared + 20);  // the whole message, nothing more
  EXPECT_EQ(response.substr(8, 12), transactionID);
  // Loopback translates no addresses, so the server must have seen exactly the port the link is
  // bound to.
  EXPECT_EQ(tcpLinkXorMappedAddress(response), "127.0.0.1:" + std::to_string(ntohs(local4->sin_port)));
  EXPECT_EQ(link->counters()._totalPacketsReceived, 1u);
  EXPECT_EQ(link->counters()._totalBytesReceived, response.size());
  // Ends the link while `completions`, which its completion handler captured by reference, still
  // exists.
  link->invalidate();
}
