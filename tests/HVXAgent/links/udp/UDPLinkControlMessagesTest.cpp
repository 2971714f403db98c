/*
 * Checks both directions of the UDP control area: reading the arrival address and interface out of
 * received messages, and writing the messages that choose a source address and traffic class for a
 * send. For reading, a builder lays out messages in a byte vector, can damage a length field, and
 * hands the bytes to the walk through an aligned copy. For writing, the result is read back with
 * the standard CMSG macros.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "HVXAgent/links/udp/HVXUDPControlMessages.h"

namespace {

// A control area built message by message, as the kernel lays it out.
class UDPControlAreaBuilder {
 public:
  UDPControlAreaBuilder() = default;
  // Starts from a finished area, so a case can damage a copy and leave the original intact.
  explicit UDPControlAreaBuilder(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  UDPControlAreaBuilder& add(int level, int type, const void* payload, size_t size) {
    const size_t offset = bytes_.size();
    // CMSG_SPACE counts the padding that aligns the next message, while cmsg_len below leaves it
    // out. On 64-bit Linux an int payload gives a length of 20 and takes 24 bytes; resize fills
    // the gap with zeros.
    bytes_.resize(offset + CMSG_SPACE(size));
    cmsghdr header{};
    header.cmsg_len = CMSG_LEN(size);
    header.cmsg_level = level;
    header.cmsg_type = type;
    std::memcpy(bytes_.data() + offset, &header, sizeof header);
    std::memcpy(bytes_.data() + offset + CMSG_LEN(0), payload, size);
    return *this;
  }
  UDPControlAreaBuilder& pktinfo4(const char* address, int index) {
    in_pktinfo info{};
    info.ipi_ifindex = index;
    // Only ipi_addr is filled and ipi_spec_dst stays zero, so the address check further down also
    // proves which of the two the walk reports.
    inet_pton(AF_INET, address, &info.ipi_addr);
    return add(IPPROTO_IP, IP_PKTINFO, &info, sizeof info);
  }
  UDPControlAreaBuilder& pktinfo6(const char* address, unsigned index) {
    in6_pktinfo info{};
    info.ipi6_ifindex = index;
    inet_pton(AF_INET6, address, &info.ipi6_addr);
    return add(IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info);
  }
  // Rewrites the length field of the message starting at `offset`.
  UDPControlAreaBuilder& setLength(size_t offset, size_t length) {
    std::memcpy(bytes_.data() + offset + offsetof(cmsghdr, cmsg_len), &length, sizeof length);
    return *this;
  }
  std::vector<uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// The walk needs storage aligned for cmsghdr. `length` is separate from the bytes, so a case can
// claim a shorter area while the rest of the message still lies behind it: a walk that read too
// far would find packet information and fail the test.
HVXUDPArrival udpControlWalk(const std::vector<uint8_t>& bytes, size_t length) {
  alignas(cmsghdr) uint8_t aligned[512] = {};
  std::memcpy(aligned, bytes.data(), std::min(bytes.size(), sizeof aligned));
  return HVXUDPReadArrival(aligned, length);
}

}  // namespace

TEST(UDPLinkControlMessagesTest, TheWalkFindsPacketInformationAndSurvivesBadLengths) {
  const int tos = 0x10;
  const std::vector<uint8_t> v4 = UDPControlAreaBuilder().pktinfo4("192.0.2.1", 7).bytes();
  const std::vector<uint8_t> v6 = UDPControlAreaBuilder().pktinfo6("2001:db8::1", 9).bytes();
  const std::vector<uint8_t> otherFirst =
      UDPControlAreaBuilder().add(IPPROTO_IP, IP_TOS, &tos, sizeof tos).pktinfo6("2001:db8::2", 3).bytes();
  // A well-formed message whose 4-byte payload is too small for the in6_pktinfo that its type
  // promises.
  const std::vector<uint8_t> shortInfo = UDPControlAreaBuilder().add(IPPROTO_IPV6, IPV6_PKTINFO, &tos, sizeof tos).bytes();
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t length;
    bool found;
    sa_family_t family;
    uint32_t index;
  };
  // With 64-bit Linux sizes the IPv6 message has a length of 36 and takes 40 bytes, so the cut
  // area ends at 35, one byte short of the payload. A length of 3 is less than the 16-byte header
  // and 4096 is far past the area; both must end the walk with nothing found, which reads as
  // AF_UNSPEC and index 0.
  const Case cases[] = {
      {"IPv4", v4, v4.size(), true, AF_INET, 7},
      {"IPv6", v6, v6.size(), true, AF_INET6, 9},
      {"another message first", otherFirst, otherFirst.size(), true, AF_INET6, 3},
      {"empty area", {}, 0, false, AF_UNSPEC, 0},
      {"shorter than a header", v6, sizeof(cmsghdr) - 1, false, AF_UNSPEC, 0},
      {"area cut inside the payload", v6, CMSG_LEN(sizeof(in6_pktinfo)) - 1, false, AF_UNSPEC, 0},
      {"length beyond the area", UDPControlAreaBuilder(v6).setLength(0, 4096).bytes(), v6.size(), false, AF_UNSPEC, 0},
      {"length below a header", UDPControlAreaBuilder(v6).setLength(0, 3).bytes(), v6.size(), false, AF_UNSPEC, 0},
      {"payload too short for its kind", shortInfo, shortInfo.size(), false, AF_UNSPEC, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HVXUDPArrival arrival = udpControlWalk(c.bytes, c.length);
    EXPECT_EQ(arrival.found, c.found);
    EXPECT_EQ(arrival.family, c.family);
    EXPECT_EQ(arrival.interfaceIndex, c.index);
  }
  // The table holds no addresses, so they are compared here, once for each family.
  char text[INET6_ADDRSTRLEN];
  const HVXUDPArrival v6Arrival = udpControlWalk(v6, v6.size());
  EXPECT_STREQ(inet_ntop(AF_INET6, &v6Arrival.address6, text, sizeof text), "2001:db8::1");
  const HVXUDPArrival v4Arrival = udpControlWalk(v4, v4.size());
  EXPECT_STREQ(inet_ntop(AF_INET, &v4Arrival.address4, text, sizeof text), "192.0.2.1");
}

TEST(UDPLinkControlMessagesTest, TheSourceControlHoldsOneMessagePerFamilyAndTheClassOnlyWhenSet) {
  sockaddr_in6 source6{};
  source6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::5", &source6.sin6_addr);
  sockaddr_in source4{};
  source4.sin_family = AF_INET;
  sockaddr unknown{};
  unknown.sa_family = AF_UNIX;
  alignas(cmsghdr) uint8_t control[kHVXUDPSendControlSize];
  // A family that is neither IPv4 nor IPv6 gets no message at all, hence length 0.
  EXPECT_EQ(HVXUDPWriteSourceControl(control, &unknown, 1, 0), 0u);
  EXPECT_EQ(HVXUDPWriteSourceControl(control, reinterpret_cast<sockaddr*>(&source4), 4, 0),
            CMSG_SPACE(sizeof(in_pktinfo)));
  // A non-zero class adds a second message holding an int, 40 + 24 = 64 bytes on 64-bit Linux;
  // with class 0 above there was only one. Each call writes from the start of `control`, so what
  // is parsed below comes from this call.
  const size_t length = HVXUDPWriteSourceControl(control, reinterpret_cast<sockaddr*>(&source6), 4, 0x2e);
  ASSERT_EQ(length, CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int)));
  // Never sent: the CMSG macros need a msghdr to know where the area starts and ends.
  msghdr message{};
  message.msg_control = control;
  message.msg_controllen = length;
  cmsghdr* info = CMSG_FIRSTHDR(&message);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->cmsg_type, IPV6_PKTINFO);
  in6_pktinfo written;
  // Copied out because CMSG_DATA does not promise alignment for the payload type.
  std::memcpy(&written, CMSG_DATA(info), sizeof written);
  EXPECT_EQ(written.ipi6_ifindex, 4u);
  EXPECT_EQ(std::memcmp(&written.ipi6_addr, &source6.sin6_addr, 16), 0);
  // The class has to follow the packet information, and the first message's length must be right
  // for this step to land on it.
  cmsghdr* trafficClass = CMSG_NXTHDR(&message, info);
  ASSERT_TRUE(trafficClass);
  EXPECT_EQ(trafficClass->cmsg_level, IPPROTO_IPV6);
  EXPECT_EQ(trafficClass->cmsg_type, IPV6_TCLASS);
  int value = 0;
  std::memcpy(&value, CMSG_DATA(trafficClass), sizeof value);
  EXPECT_EQ(value, 0x2e);
}
