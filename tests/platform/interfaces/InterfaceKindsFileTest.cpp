/*
 * Tests two parsers: one for the text file that assigns kinds to interfaces, and one for the
 * address messages that Linux sends over rtnetlink. For the first, a small file is parsed into a
 * map, and lines it cannot use turn into warnings. For the second, addressMessage builds datagrams
 * byte by byte, so a test can join several, cut one short or spoil a length and then count the
 * addresses that come back. Nothing here opens a socket or reads a file.
 */
#include <gtest/gtest.h>

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/interfaces/InterfaceEntry.h"
#include "platform/interfaces/InterfaceKindsFile.h"
#include "platform/interfaces/RtnetlinkAddressMessages.h"

namespace {

// One RTM_NEWADDR message with the attributes given (type, payload), as the kernel lays it out.
std::vector<uint8_t> addressMessage(uint16_t type, uint8_t family, uint32_t index, uint8_t ifaFlags,
                                    const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& attributes) {
  // The body starts with the fixed ifaddrmsg, padded to the netlink alignment, and grows by one
  // attribute at a time. Resizing fills new bytes with zero, so the padding is defined.
  std::vector<uint8_t> body(NLMSG_ALIGN(sizeof(ifaddrmsg)));
  ifaddrmsg message{};
  message.ifa_family = family;
  message.ifa_prefixlen = family == AF_INET6 ? 64 : 24;
  message.ifa_flags = ifaFlags;
  message.ifa_index = index;
  std::memcpy(body.data(), &message, sizeof message);
  for (const auto& [attributeType, payload] : attributes) {
    // The stored length covers header and payload without padding, while the space reserved below
    // includes it, so the next attribute starts aligned. A 16-byte address gives a length of 20.
    rtattr attribute{static_cast<unsigned short>(RTA_LENGTH(payload.size())), attributeType};
    const size_t at = body.size();
    body.resize(at + RTA_SPACE(payload.size()));
    std::memcpy(body.data() + at, &attribute, sizeof attribute);
    std::memcpy(body.data() + at + RTA_LENGTH(0), payload.data(), payload.size());
  }
  nlmsghdr header{};
  // Also leaves out the final padding, whereas the returned buffer includes it, so messages can be
  // appended one after another. With one IPv6 address the body is 8 + 20 = 28 bytes and the
  // message 44.
  header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body.size()));
  header.nlmsg_type = type;
  std::vector<uint8_t> out(NLMSG_ALIGN(header.nlmsg_len));
  std::memcpy(out.data(), &header, sizeof header);
  std::memcpy(out.data() + NLMSG_HDRLEN, body.data(), body.size());
  return out;
}

// IFA_FLAGS carries 32 bits in host byte order, wider than the 8-bit field in ifaddrmsg.
std::vector<uint8_t> flagsAttribute(uint32_t flags) {
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &flags, 4);
  return bytes;
}

const std::vector<uint8_t> kRtnetlinkTestIPv6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};

}  // namespace

TEST(InterfaceKindsFileTest, ReadsKindsBSSIDsAndTheOneHostOverride) {
  std::vector<std::string> warnings;
  auto kinds = platform::parseInterfaceKindsFile(
      "# the interfaces the link layer takes\n"
      "wlan0 wifi 02:11:22:33:44:55\n"
      "wwan0 cellular expensive   # the data context\n"
      "p2p0 quidl\n"
      "lo wifi 02:00:00:00:00:01 addresses=127.0.0.1,127.0.0.2,::1\n"
      "eth0 wired\n"
      "eth1 wifi 02:11:22:33:44\n",
      &warnings);
  // The size is checked before the lookups, because operator[] on a map adds an entry for a key
  // that is absent. The four are wlan0, wwan0, p2p0 and lo; eth0 has an unknown kind and eth1 a
  // BSSID of five bytes, so both are left out.
  ASSERT_EQ(kinds.size(), 4u);
  EXPECT_EQ(kinds["wlan0"].functionalType, platform::kInterfaceFunctionalTypeWiFi);
  EXPECT_EQ(kinds["wlan0"].bssid, (hvx::Data{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
  EXPECT_EQ(kinds["wwan0"].functionalType, platform::kInterfaceFunctionalTypeCellular);
  EXPECT_EQ(kinds["wwan0"].extendedFlags, platform::kInterfaceExtendedFlagExpensive);
  EXPECT_FALSE(kinds["wwan0"].bssid);
  // The single word quidl sets two flags.
  EXPECT_EQ(kinds["p2p0"].extendedFlags,
            platform::kInterfaceExtendedFlagQuidl | platform::kInterfaceExtendedFlagQuidlAllowed);
  EXPECT_EQ(kinds["lo"].presentedAddresses, (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "::1"}));
  ASSERT_EQ(warnings.size(), 2u);
  // Comment lines count towards the number: the line for eth0 is the sixth of the text, with the
  // leading comment as the first.
  EXPECT_NE(warnings[0].find("line 6: \"wired\""), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("02:11:22:33:44"), std::string::npos) << warnings[1];
}

TEST(RtnetlinkAddressMessagesTest, ReadsAddressesFlagsAndTheEndOfADump) {
  std::vector<uint8_t> datagram =
      addressMessage(RTM_NEWADDR, AF_INET6, 7, 0,
                     {{IFA_ADDRESS, kRtnetlinkTestIPv6}, {IFA_FLAGS, flagsAttribute(IFA_F_TENTATIVE | IFA_F_NODAD)}});
  // An IPv4 removal that names its address in IFA_LOCAL and its flags in the fixed header, unlike
  // the first message, which uses attributes for both.
  std::vector<uint8_t> second = addressMessage(RTM_DELADDR, AF_INET, 3, IFA_F_PERMANENT, {{IFA_LOCAL, {10, 0, 0, 1}}});
  datagram.insert(datagram.end(), second.begin(), second.end());
  // The end marker is a bare header with no payload, so its length is just the header size.
  nlmsghdr done{NLMSG_HDRLEN, NLMSG_DONE, 0, 0, 0};
  const auto* doneBytes = reinterpret_cast<const uint8_t*>(&done);
  datagram.insert(datagram.end(), doneBytes, doneBytes + sizeof done);

  platform::RtnetlinkAddressBatch batch = platform::parseRtnetlinkAddressMessages(datagram.data(), datagram.size());
  EXPECT_TRUE(batch.done);
  ASSERT_EQ(batch.addresses.size(), 2u);
  EXPECT_EQ(batch.addresses[0].interfaceIndex, 7u);
  EXPECT_EQ(std::vector<uint8_t>(batch.addresses[0].address.begin(), batch.addresses[0].address.end()),
            kRtnetlinkTestIPv6);
  // The header of this message has flags 0, so the 0x02 can only come from the IFA_FLAGS
  // attribute. It stands for the tentative state; IFA_F_NODAD adds nothing.
  EXPECT_EQ(platform::enumerationFlagsFromLinuxAddressFlags(batch.addresses[0].flags), 0x02u);
  EXPECT_TRUE(batch.addresses[1].removed);
  EXPECT_EQ(batch.addresses[1].address[3], 1);
}

TEST(RtnetlinkAddressMessagesTest, MapsLinuxStatesToTheEnumerationsBits) {
  struct Case {
    uint32_t linuxFlags;
    uint32_t ours;
  };
  // Each state has its own bit, and combinations are joined: temporary 0x80 with deprecated 0x10
  // gives 0x90. Permanent and no-DAD have no counterpart and give 0.
  const Case cases[] = {{IFA_F_TENTATIVE, 0x02}, {IFA_F_DADFAILED, 0x04}, {IFA_F_DEPRECATED, 0x10},
                        {IFA_F_TEMPORARY, 0x80}, {IFA_F_PERMANENT | IFA_F_NODAD, 0},
                        {IFA_F_TEMPORARY | IFA_F_DEPRECATED, 0x90}};
  for (const Case& row : cases) EXPECT_EQ(platform::enumerationFlagsFromLinuxAddressFlags(row.linuxFlags), row.ours);
}

TEST(RtnetlinkAddressMessagesTest, StopsAtWhatDoesNotFit) {
  std::vector<uint8_t> good = addressMessage(RTM_NEWADDR, AF_INET6, 2, 0, {{IFA_ADDRESS, kRtnetlinkTestIPv6}});
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t addresses;
  };
  std::vector<uint8_t> longHeader = good;
  // Claims four bytes more than the buffer holds, 48 instead of 44.
  reinterpret_cast<nlmsghdr*>(longHeader.data())->nlmsg_len = static_cast<uint32_t>(good.size() + 4);
  std::vector<uint8_t> longAttribute = good;
  // The first attribute sits at offset 24, after the 16-byte header and the 8-byte ifaddrmsg. It
  // now claims 200 bytes where 20 remain.
  reinterpret_cast<rtattr*>(longAttribute.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifaddrmsg)))->rta_len = 200;
  // All lengths here are consistent; only the address size does not suit the family.
  std::vector<uint8_t> shortAddress = addressMessage(RTM_NEWADDR, AF_INET6, 2, 0, {{IFA_ADDRESS, {1, 2, 3, 4}}});
  // Builds an error message from a header and a 4-byte code alone, 20 bytes in all. Netlink sends
  // the code as a negative errno, and the parser is expected to report it as a positive one.
  nlmsghdr errorHeader{NLMSG_HDRLEN + 4, NLMSG_ERROR, 0, 0, 0};
  std::vector<uint8_t> error(sizeof errorHeader + 4);
  std::memcpy(error.data(), &errorHeader, sizeof errorHeader);
  const int code = -EPERM;
  std::memcpy(error.data() + sizeof errorHeader, &code, 4);
  const std::vector<Case> cases = {
      {"whole", good, 1},
      {"cut", std::vector<uint8_t>(good.begin(), good.end() - 1), 0},
      {"length past the end", longHeader, 0},
      {"attribute past the end", longAttribute, 0},
      {"IPv6 message with a 4-byte address", shortAddress, 0},
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 8), 0},
  };
  // The first row is the control with one address. Cutting a single byte is enough to lose the
  // message, since its header still claims 44 bytes and only 43 are there.
  for (const Case& row : cases) {
    EXPECT_EQ(platform::parseRtnetlinkAddressMessages(row.bytes.data(), row.bytes.size()).addresses.size(),
              row.addresses)
        << row.what;
  }
  EXPECT_EQ(platform::parseRtnetlinkAddressMessages(error.data(), error.size()).error, EPERM);
  // A code no kernel sends, with no positive of its own, is still an error rather than an overflow.
  const int mostNegative = std::numeric_limits<int>::min();
  // Negating the smallest int does not fit in an int, so the expected result is the largest int
  // instead.
  std::memcpy(error.data() + sizeof errorHeader, &mostNegative, 4);
  EXPECT_EQ(platform::parseRtnetlinkAddressMessages(error.data(), error.size()).error,
            std::numeric_limits<int>::max());
}
