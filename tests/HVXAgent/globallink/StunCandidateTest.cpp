// Candidates: priorities, the address rule, equality, the compatibility rule and the private
// ranges; the NAT64 prefix cache.
#include <gtest/gtest.h>

#include <string>

#include "HVXAgent/globallink/candidates/HVXNAT64Prefix.h"
#include "HVXAgent/globallink/candidates/HVXStunCandidate.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestAddresses.h"

using hvx::globallink_test::sa;
using hvx::globallink_test::v4;
using hvx::globallink_test::v6;

namespace {

// Radio technology values: 0 is Wi-Fi, and 5 lies inside the range 1 to 8 that counts as cellular.
constexpr uint64_t kStunCandTestWiFi = 0;
constexpr uint64_t kStunCandTestLTE = 5;

// The helper takes the radio before the transport, while the factory takes them the other way
// round; keep the order in mind when passing both. MTU and interface index are fixed at 1450 and
// 3.
std::shared_ptr<HVXStunCandidate> stunCandTestMake(uint64_t type, const sockaddr_storage& address,
                                                   const sockaddr_storage& external, uint64_t rat = kStunCandTestWiFi,
                                                   int64_t transport = 1) {
  return HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
      type, transport, rat, 1450, 3, sa(address), sa(external));
}

}  // namespace

TEST(StunCandidate, PriorityByTypeAndAddressesOnlyWhenTheyHoldOne) {
  const sockaddr_storage host = v4("192.0.2.1", 5000);
  // A host candidate (0) ranks highest and a relay (3) lowest among the known types. An unknown
  // type such as 7 gets 0 and so ranks below them all.
  for (const auto& [type, priority] : std::initializer_list<std::pair<uint64_t, uint64_t>>{
           {0, 100}, {1, 90}, {2, 80}, {3, 50}, {7, 0}}) {
    EXPECT_EQ(stunCandTestMake(type, host, host)->priority(), priority) << type;
  }
  auto candidate = stunCandTestMake(0, host, host);
  EXPECT_TRUE(candidate->active());
  candidate->setExternal(sa(v4("198.51.100.1", 0)));  // port 0: unchanged
  EXPECT_EQ(candidate->description(), "[192.0.2.1:5000/192.0.2.1:5000/HOST/3/NONE]");
  candidate->setExternal(sa(v6("::", 7000)));  // all-zero IPv6: unchanged
  // A usable address does replace the external one, while the candidate's own address in the
  // description stays as it was.
  candidate->setExternal(sa(v4("198.51.100.1", 6000)));
  EXPECT_EQ(candidate->description(), "[192.0.2.1:5000/198.51.100.1:6000/HOST/3/NONE]");
  // Null addresses are accepted: address() can still be dereferenced and reports family 0. An
  // unknown type and radio are printed as UNKN and Invalid.
  auto none = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
      9, 1, 12, 1450, -1, nullptr, nullptr);
  EXPECT_EQ(none->address()->sa_family, 0);
  EXPECT_EQ(none->description(), "[0.0.0.0:0/0.0.0.0:0/UNKN/-1/Invalid]");
}

TEST(StunCandidate, EqualityComparesRelayNessAndBothAddresses) {
  const sockaddr_storage a = v4("192.0.2.1", 5000);
  const sockaddr_storage b = v4("198.51.100.9", 6000);
  struct Case {
    const char* name;
    std::shared_ptr<HVXStunCandidate> left, right;
    bool equal;
  };
  // Type matters only as relay or not, so host and server reflexive are equal when their addresses
  // agree. The last row holds the same IPv4 address in mapped IPv6 form, and the different family
  // alone makes it unequal.
  const Case cases[] = {
      {"host and server reflexive, same addresses", stunCandTestMake(0, a, b), stunCandTestMake(1, a, b), true},
      {"other radio and transport", stunCandTestMake(0, a, b), stunCandTestMake(0, a, b, kStunCandTestLTE, 2), true},
      {"relay against non-relay", stunCandTestMake(3, a, b), stunCandTestMake(0, a, b), false},
      {"other external", stunCandTestMake(0, a, b), stunCandTestMake(0, a, a), false},
      {"other port", stunCandTestMake(0, a, b), stunCandTestMake(0, v4("192.0.2.1", 5001), b), false},
      {"other family", stunCandTestMake(0, a, b), stunCandTestMake(0, v6("::ffff:192.0.2.1", 5000), b), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.left->isEqual(*c.right), c.equal) << c.name;
}

TEST(StunCandidate, CompatibilityRuleInOrder) {
  // Private and cellular at once: the combination that rules out private peers on another kind of
  // network.
  const sockaddr_storage cellularPrivate = v4("10.1.2.3", 5000);
  struct Case {
    const char* name;
    std::shared_ptr<HVXStunCandidate> local, remote;
    bool compatible;
  };
  const Case cases[] = {
      {"cellular 10.1.2.3 to Wi-Fi 192.168.1.5", stunCandTestMake(0, cellularPrivate, cellularPrivate, kStunCandTestLTE),
       stunCandTestMake(0, v4("192.168.1.5", 6000), v4("192.168.1.5", 6000)), false},
      {"cellular 10.1.2.3 to a public address", stunCandTestMake(0, cellularPrivate, cellularPrivate, kStunCandTestLTE),
       stunCandTestMake(1, v4("192.168.1.5", 6000), v4("203.0.113.4", 6000)), true},
      {"cellular 10.1.2.3 to 172.32.0.1 (public)", stunCandTestMake(0, cellularPrivate, cellularPrivate, kStunCandTestLTE),
       stunCandTestMake(0, v4("172.32.0.1", 6000), v4("172.32.0.1", 6000)), true},
      {"cellular 10.1.2.3 to 172.31.0.1 (private)", stunCandTestMake(0, cellularPrivate, cellularPrivate, kStunCandTestLTE),
       stunCandTestMake(0, v4("172.31.0.1", 6000), v4("172.31.0.1", 6000)), false},
      {"both cellular, both private", stunCandTestMake(0, cellularPrivate, cellularPrivate, kStunCandTestLTE),
       stunCandTestMake(0, v4("10.9.9.9", 6000), v4("10.9.9.9", 6000), 8), true},
      {"both Wi-Fi, both private", stunCandTestMake(0, v4("192.168.1.4", 5000), v4("192.168.1.4", 5000)),
       stunCandTestMake(0, v4("192.168.1.5", 6000), v4("192.168.1.5", 6000)), true},
      {"IPv6 local to IPv4 external", stunCandTestMake(0, v6("2001:db8::1", 5000), v6("2001:db8::1", 5000)),
       stunCandTestMake(1, v6("2001:db8::2", 6000), v4("203.0.113.4", 6000)), false},
      {"other transport", stunCandTestMake(0, v4("192.0.2.1", 5000), v4("192.0.2.1", 5000)),
       stunCandTestMake(0, v4("203.0.113.4", 6000), v4("203.0.113.4", 6000), kStunCandTestWiFi, 2), false},
      {"relay to non-relay", stunCandTestMake(3, v4("192.0.2.1", 5000), v4("192.0.2.1", 5000)),
       stunCandTestMake(0, v4("203.0.113.4", 6000), v4("203.0.113.4", 6000)), false},
      {"link-local to global", stunCandTestMake(0, v6("fe80::1", 5000), v6("fe80::1", 5000)),
       stunCandTestMake(0, v6("2001:db8::2", 6000), v6("2001:db8::2", 6000)), false},
      {"link-local to link-local", stunCandTestMake(0, v6("fe80::1", 5000), v6("fe80::1", 5000)),
       stunCandTestMake(0, v6("fe80::2", 6000), v6("fe80::2", 6000)), true},
  };
  // The question is asked from the local side alone; the reverse direction is not covered by these
  // rows.
  for (const Case& c : cases) EXPECT_EQ(c.local->isCompatibleWithStunCandidate(*c.remote), c.compatible) << c.name;
}

TEST(StunCandidate, PrivateRangesAndCellularTechnologies) {
  struct Case {
    const char* address;
    bool privateRange;
  };
  for (const Case c : {Case{"10.0.0.1", true}, Case{"9.255.255.255", false}, Case{"172.16.0.1", true},
                       Case{"172.31.255.255", true}, Case{"172.32.0.1", false}, Case{"172.15.0.1", false},
                       Case{"192.168.0.1", true}, Case{"192.169.0.1", false}, Case{"203.0.113.1", false}}) {
    EXPECT_EQ(stunCandTestMake(0, v4(c.address, 1), v4(c.address, 1))->hasNATIPv4Address(), c.privateRange) << c.address;
  }
  // fd00::1 is a unique local IPv6 address, but the check concerns IPv4 ranges and so answers
  // false.
  EXPECT_FALSE(stunCandTestMake(0, v6("fd00::1", 1), v6("fd00::1", 1))->hasNATIPv4Address());
  // Runs from 0 to 9 to cover the value on either side of the cellular range 1 to 8.
  for (uint64_t rat = 0; rat <= 9; ++rat) {
    EXPECT_EQ(stunCandTestMake(0, v4("192.0.2.1", 1), v4("192.0.2.1", 1), rat)->isCellularStunCandidate(),
              rat >= 1 && rat <= 8)
        << rat;
  }
  EXPECT_TRUE(stunCandTestMake(0, v4("169.254.3.4", 1), v4("169.254.3.4", 1))->isLinkLocalStunCandidate());
}

TEST(StunCandidate, NAT64CacheKeepsOneRecordPerInterfaceNewestFirst) {
  // The two entries differ in length, 96 and 64, so a later check can tell from the length which
  // record it was given.
  HVXNAT64PrefixEntry prefixes[2] = {};
  prefixes[0].data[0] = 0x64;
  prefixes[0].length = 96;
  prefixes[1].data[0] = 0x20;
  prefixes[1].length = 64;
  // A record without prefixes is not created; the result is null.
  EXPECT_EQ(HVXNAT64PrefixCreate(prefixes, 0, 4), nullptr);
  std::unique_ptr<HVXNAT64PrefixCache> cache = HVXNAT64PrefixCacheCreate();
  // Interface 4 gets two prefixes and interface 7 gets one.
  HVXNAT64PrefixCacheInsert(cache.get(), HVXNAT64PrefixCreate(prefixes, 2, 4));
  HVXNAT64PrefixCacheInsert(cache.get(), HVXNAT64PrefixCreate(prefixes, 1, 7));
  // Takes just the second entry, so interface 4 goes from two prefixes to a single one of length
  // 64.
  std::shared_ptr<HVXNAT64Prefix> replacement = HVXNAT64PrefixCreate(prefixes + 1, 1, 4);
  HVXNAT64PrefixCacheInsert(cache.get(), replacement);
  // Three inserts leave two records, because the third took the place of the earlier one for
  // interface 4. It also moves to the front, ahead of interface 7, which was inserted before it.
  ASSERT_EQ(cache->records.size(), 2u);
  EXPECT_EQ(cache->records.front(), replacement);
  uint32_t count = 0;
  // The pointer leads into the record's own storage. It stays valid after this statement because
  // the cache and replacement both still hold the record.
  const HVXNAT64PrefixEntry* found = HVXNAT64PrefixGetPrefixes(HVXNAT64PrefixCacheFind(cache.get(), 4).get(), &count);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(found[0].length, 64);
  EXPECT_EQ(HVXNAT64PrefixCacheFind(cache.get(), 7)->prefixes().size(), 1u);
  // An interface that was never inserted gives null, not an empty record.
  EXPECT_EQ(HVXNAT64PrefixCacheFind(cache.get(), 9), nullptr);
  // Gives up the caller's hold on the record and leaves the cache's own untouched.
  HVXNAT64PrefixRelease(replacement);
  EXPECT_EQ(HVXNAT64PrefixCacheFind(cache.get(), 4)->prefixes()[0].length, 64);  // the cache still holds it
  // After the release a lookup finds nothing, even for an interface that had a record a moment
  // ago.
  HVXNAT64PrefixCacheRelease(cache);
  EXPECT_EQ(HVXNAT64PrefixCacheFind(cache.get(), 4), nullptr);
}
