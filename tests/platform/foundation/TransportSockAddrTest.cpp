/*
 * Checks the socket address helpers and the wrapper class built on them. Tables of literal
 * addresses are turned into sockaddr_storage values, which then go through comparison, predicates
 * and text conversion. Separate tests cover the building of IPv4 addresses into a caller's buffer
 * and the wrapper's copying, port replacement and hashing. The scope id runs through several of
 * them: it is carried along in copies but plays no part in equality.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unordered_set>

#include "platform/foundation/HVXSockAddr.h"
#include "platform/foundation/HVXSockAddrWrapper.h"

namespace {

// Builds an address from text, trying IPv4 first and falling back to IPv6. The storage starts
// zeroed, so fields not set here hold 0. The scope is used for IPv6 only. A text that is neither
// kind records a test failure but still returns, marked as IPv6.
sockaddr_storage sockAddrOf(const char* address, uint16_t port, uint32_t scope = 0) {
  sockaddr_storage storage{};
  auto* in = reinterpret_cast<sockaddr_in*>(&storage);
  if (inet_pton(AF_INET, address, &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    return storage;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  EXPECT_EQ(inet_pton(AF_INET6, address, &in6->sin6_addr), 1) << address;
  in6->sin6_family = AF_INET6;
  // Ports are kept in network byte order inside the structure, whereas the tables hold host order.
  in6->sin6_port = htons(port);
  in6->sin6_scope_id = scope;
  return storage;
}

const sockaddr* asSockAddr(const sockaddr_storage& storage) { return reinterpret_cast<const sockaddr*>(&storage); }

std::string textOf(const char* address, uint16_t port) {
  char buffer[kHVXSockAddrStringSize];
  sockaddr_storage storage = sockAddrOf(address, port);
  // The returned text is copied into the string before the local buffer goes away.
  return HVXSockAddrToString(buffer, asSockAddr(storage));
}

// Two addresses with two expected answers: equal takes the port into account, equalAddress leaves
// it out. Hence the same address with ports 80 and 81 gives false and true.
struct SockAddrPairCase {
  const char* a;
  uint16_t portA;
  uint32_t scopeA;
  const char* b;
  uint16_t portB;
  uint32_t scopeB;
  bool equal;
  bool equalAddress;
};

constexpr SockAddrPairCase kSockAddrPairCases[] = {
    {"192.0.2.1", 80, 0, "192.0.2.1", 80, 0, true, true},
    {"192.0.2.1", 80, 0, "192.0.2.1", 81, 0, false, true},
    {"192.0.2.1", 80, 0, "192.0.2.2", 80, 0, false, false},
    {"fe80::1", 5, 1, "fe80::1", 5, 7, true, true},     // scope is not compared
    {"fe80::1", 5, 1, "fe80::1", 6, 1, false, true},
    {"::ffff:192.0.2.1", 80, 0, "192.0.2.1", 80, 0, false, false},  // families differ
};

struct SockAddrPredicateCase {
  const char* address;
  uint16_t port;
  bool hasAddress;
  bool linkLocal;
};

constexpr SockAddrPredicateCase kSockAddrPredicateCases[] = {
    {"0.0.0.0", 80, false, false},        {"192.0.2.1", 0, false, false},     {"192.0.2.1", 1, true, false},
    {"::", 80, false, false},             {"2001:db8::1", 0, false, false},   {"2001:db8::1", 9, true, false},
    {"fe80::1", 1, true, true},           {"febf::1", 1, true, true},         {"fec0::1", 1, true, false},
    {"169.254.0.1", 1, true, true},       {"169.254.255.255", 1, true, true}, {"169.253.0.1", 1, true, false},
};

struct SockAddrTextCase {
  const char* address;
  uint16_t port;
  const char* text;
};

// The first run of zero groups is the one shortened, not the longest.
constexpr SockAddrTextCase kSockAddrTextCases[] = {
    {"192.0.2.1", 5000, "192.0.2.1:5000"},
    {"fe80::1:2", 16384, "[fe80::1:2]:16384"},
    {"::", 0, "[::]:0"},
    {"::1", 1, "[::1]:1"},
    {"1:2:3:4:5:6:7:0", 2, "[1:2:3:4:5:6:7::]:2"},
    {"1:0:2:0:0:0:0:3", 3, "[1::2:0:0:0:0:3]:3"},
    {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
};

}  // namespace

TEST(TransportSockAddrTest, EqualityComparesFamilyPortAndAddressOnly) {
  for (const SockAddrPairCase& row : kSockAddrPairCases) {
    sockaddr_storage a = sockAddrOf(row.a, row.portA, row.scopeA);
    sockaddr_storage b = sockAddrOf(row.b, row.portB, row.scopeB);
    EXPECT_EQ(HVXSockAddrIsEqual(asSockAddr(a), asSockAddr(b)), row.equal) << row.a << " " << row.b;
    EXPECT_EQ(HVXSockAddrIsEqualAddress(asSockAddr(a), asSockAddr(b)), row.equalAddress) << row.a << " " << row.b;
    // The wrapper's operator must agree with HVXSockAddrIsEqual, so it too separates ports and
    // ignores scopes.
    EXPECT_EQ(HVXSockAddrWrapper(asSockAddr(a)) == HVXSockAddrWrapper(asSockAddr(b)), row.equal);
  }
}

TEST(TransportSockAddrTest, HasAddressAndLinkLocal) {
  for (const SockAddrPredicateCase& row : kSockAddrPredicateCases) {
    sockaddr_storage storage = sockAddrOf(row.address, row.port);
    EXPECT_EQ(HVXSockAddrHasAddress(asSockAddr(storage)), row.hasAddress) << row.address << " port " << row.port;
    EXPECT_EQ(HVXSockAddrIsLinkLocal(asSockAddr(storage)), row.linkLocal) << row.address;
  }
  // A family other than IPv4 and IPv6 answers false to both questions.
  sockaddr_storage unix{};
  unix.ss_family = AF_UNIX;
  EXPECT_FALSE(HVXSockAddrHasAddress(asSockAddr(unix)));
  EXPECT_FALSE(HVXSockAddrIsLinkLocal(asSockAddr(unix)));
}

TEST(TransportSockAddrTest, TextsOfIPv4AndIPv6) {
  // A lone zero group is shortened as well: "1:2:3:4:5:6:7:0" becomes "1:2:3:4:5:6:7::". The
  // brackets keep the port's colon apart from those of an IPv6 address.
  for (const SockAddrTextCase& row : kSockAddrTextCases) EXPECT_EQ(textOf(row.address, row.port), row.text);
  char buffer[16];
  // The number is in host order, highest byte first in the text: 0xC0, 0x00, 0x02, 0x01 gives
  // 192.0.2.1.
  EXPECT_STREQ(HVXIPv4AddressToString(buffer, 0xC0000201), "192.0.2.1");
  EXPECT_STREQ(HVXIPv4AddressToString(buffer, 0xFFFFFFFF), "255.255.255.255");
  EXPECT_EQ(HVXIPv4AddressToString(nullptr, 1), nullptr);
}

TEST(TransportSockAddrTest, MakeIPv4RefusesAShortLengthAndClampsALongOne) {
  sockaddr_in out;
  // The fill pattern makes it visible whether a call wrote to the structure.
  std::memset(&out, 0xAB, sizeof out);
  // One byte less than the 16 of a sockaddr_in, so the call must refuse and leave the length as it
  // was.
  socklen_t length = 15;
  EXPECT_EQ(HVXSockAddrMakeIPv4(0x0A000001, 80, &out, &length), nullptr);
  EXPECT_EQ(length, 15u);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&out)[0], 0xAB);  // untouched

  // Room for more than is needed: the length comes back as the 16 bytes really used.
  length = 20;
  ASSERT_EQ(HVXSockAddrMakeIPv4(0x0A000001, 80, &out, &length), &out);
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(out.sin_family, AF_INET);
  EXPECT_EQ(out.sin_port, htons(80));
  EXPECT_EQ(out.sin_addr.s_addr, htonl(0x0A000001));
  // The padding held 0xAB before the call, so zeros here prove that it was cleared too.
  const uint8_t zero[8] = {};
  EXPECT_EQ(std::memcmp(out.sin_zero, zero, 8), 0);

  EXPECT_EQ(HVXSockAddrMakeIPv4(0x7F000001, 1, &out, nullptr), &out);  // no length: always made
}

TEST(TransportSockAddrWrapperTest, CopiesReplacesThePortAndHashesEqualWrappersAlike) {
  sockaddr_storage scoped = sockAddrOf("fe80::1", 1024, 3);
  HVXSockAddrWrapper wrapper(asSockAddr(scoped));
  // The length is that of the IPv6 structure, not of the larger storage it was copied from.
  EXPECT_EQ(wrapper.length(), sizeof(sockaddr_in6));
  EXPECT_EQ(wrapper.saPortHostOrder(), 1024);
  EXPECT_EQ(wrapper.sa6()->sin6_scope_id, 3u);
  // Replacing the port makes a new wrapper and keeps the rest, including the scope id.
  HVXSockAddrWrapper moved = HVXSockAddrWrapper::wrapperWithWrapperAndPortHostOrder(wrapper, 1025);
  EXPECT_EQ(moved.saPortHostOrder(), 1025);
  EXPECT_EQ(moved.sa6()->sin6_scope_id, 3u);
  EXPECT_EQ(wrapper.saPortHostOrder(), 1024);  // the original is unchanged
  EXPECT_NE(moved, wrapper);
  EXPECT_EQ(moved.description(), "[fe80::1]:1025");

  sockaddr_storage otherScope = sockAddrOf("fe80::1", 1024, 9);
  std::unordered_set<HVXSockAddrWrapper> set{wrapper};
  // Equality ignores the scope, so the hash must ignore it as well; otherwise the lookup with
  // scope 9 could miss the stored wrapper with scope 3.
  EXPECT_EQ(set.count(HVXSockAddrWrapper(asSockAddr(otherScope))), 1u);
  EXPECT_EQ(HVXSockAddrWrapper().description(), "<no address>");
}
