/*
 * Drives the socket-address pair table through its C functions, then checks three groups of plain
 * functions: send-time arithmetic, the connection-data format and the derivation of key data. The
 * table tests share a fixture that builds a 16-slot table, records the log, and adds pairs
 * differing in remote port. A pair moves from New through Checking, Succeeded and Nominating to
 * Nominated. The tests set some states directly and reach others by sending requests through a
 * scripted sub-link and then reporting answers by transaction ID. The function tests need no
 * fixture, since they compare return values only.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "HVXAgent/globallink/udpglobal/HVXSockAddrPairTable.h"
#include "HVXAgent/globallink/udpglobal/HVXUDPGlobalLinkConnectionData.h"
#include "HVXAgent/globallink/udpglobal/HVXUDPGlobalLinkKey.h"
#include "HVXAgent/globallink/udpglobal/HVXUDPGlobalLinkTiming.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestAddresses.h"
#include "tests/HVXAgent/globallink/UDPGlobalLinkTestSupport.h"

namespace {

using hvx::globallink_test::sa;
using hvx::globallink_test::v4;
using hvx::udpgloballink_test::UDPGlobalLinkScriptedSubLink;

// A null text stays null through the cast, which lets add() pass an absent party ID on with length
// 0.
const uint8_t* sapBytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

class SockAddrPairTableCasesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(HVXSockAddrPairTable_Init(&table_, 16), 1); }
  void TearDown() override { HVXSockAddrPairTable_Release(&table_); }

  // Interface index 3, local port 5000 and the remote host are fixed, so two pairs are the same
  // when local address and remote port agree. The length comes from strlen, so a party ID given
  // here ends at its first zero byte. Returns what AddPair returns: 1 also for a pair already
  // present, 0 for one refused.
  int add(const char* local, uint16_t remotePort, int64_t state, const char* partyID = nullptr) {
    const sockaddr_storage l = v4(local, 5000);
    const sockaddr_storage r = v4("192.168.1.9", remotePort);
    return HVXSockAddrPairTable_AddPair(&table_, 3, sa(l), sa(r), state, sapBytes(partyID),
                                        partyID ? static_cast<int32_t>(std::strlen(partyID)) : 0);
  }

  // Must stay declared before scope_, which is initialised from it; members are constructed in
  // declaration order.
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scope_{log_};
  HVXSockAddrPairTable table_;
};

}  // namespace

TEST_F(SockAddrPairTableCasesTest, GrowsPastItsCapacityAndKeepsAnExistingPair) {
  for (uint16_t port = 1; port <= 16; ++port) ASSERT_EQ(add("10.0.0.2", port, HVXSockAddrPairStateNew), 1);
  // A table that is exactly full has not grown yet: sixteen pairs fit, and the seventeenth makes
  // the capacity double from 16 to 32.
  EXPECT_FALSE(log_->containsText("increase capacity"));
  ASSERT_EQ(add("10.0.0.2", 17, HVXSockAddrPairStateNew), 1);
  EXPECT_TRUE(log_->containsText("increase capacity 16->32"));
  EXPECT_EQ(table_.iNumPair, 17);
  EXPECT_EQ(table_.iMaxNumPair, 32);

  // The same addresses again, asked as Nominated: the pair stays as it was.
  EXPECT_EQ(add("10.0.0.2", 5, HVXSockAddrPairStateNominated, "someone"), 1);
  // The repeated add reported success, yet the count did not rise, so a return of 1 does not prove
  // that a new pair was made.
  EXPECT_EQ(table_.iNumPair, 17);
  // Ports were added from 1 upwards, so port 5 sits at index 4. Its state and empty party ID show
  // that neither argument of the second add was taken over.
  EXPECT_EQ(table_.pairs[4].state, HVXSockAddrPairStateNew);
  EXPECT_EQ(table_.pairs[4].partyIDLen, 0);
  EXPECT_TRUE(log_->containsText("already exists."));

  // Removing keeps the order of the rest.
  const sockaddr_storage l = v4("10.0.0.2", 5000);
  const sockaddr_storage r = v4("192.168.1.9", 2);
  EXPECT_EQ(HVXSockAddrPairTable_RemovePair(&table_, sa(l), sa(r)), 1);
  // Port 2 was at index 1; once it is removed, port 3 slides down into that slot. An index or
  // pointer into the pairs therefore may name another pair after a removal.
  EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(&table_.pairs[1].remoteAddress)->sin_port, htons(3));
  // The pair is gone by now, so removing it again finds nothing and gives 0.
  EXPECT_EQ(HVXSockAddrPairTable_RemovePair(&table_, sa(l), sa(r)), 0);
}

TEST_F(SockAddrPairTableCasesTest, DigestKeyLengthsAndPartyIDField) {
  struct Row {
    int32_t length;
    int32_t keptLength;
  };
  std::vector<uint8_t> key(1472, 0xAB);
  // The kept length is capped at 1471: 1472 loses one byte, and -1 ends at the cap as well instead
  // of being taken as zero. Zero itself leaves an empty key.
  for (const Row& row : {Row{0, 0}, Row{1, 1}, Row{1471, 1471}, Row{1472, 1471}, Row{-1, 1471}}) {
    SCOPED_TRACE(row.length);
    HVXSockAddrPairTable_SetDigestKey(&table_, key.data(), row.length);
    EXPECT_EQ(table_.digestKeyDataLen, row.keptLength);
  }
  // A party ID longer than its 128-byte field is refused, 128 bytes are kept whole.
  const std::string longest(128, 'p');
  const std::string tooLong(129, 'p');
  EXPECT_EQ(add("10.0.0.2", 1, HVXSockAddrPairStateNominated, longest.c_str()), 1);
  EXPECT_EQ(table_.pairs[0].partyIDLen, 128);
  EXPECT_EQ(add("10.0.0.2", 2, HVXSockAddrPairStateNominated, tooLong.c_str()), 0);
  // The refused add left no half-filled pair behind, so the count is still that of the 128-byte
  // case.
  EXPECT_EQ(table_.iNumPair, 1);
}

TEST_F(SockAddrPairTableCasesTest, FindsNominatedPairsByPartyIDPrefix) {
  // A table without pairs counts as fully checked. Code that waits for the checks must therefore
  // know by other means that pairs have been added.
  EXPECT_EQ(HVXSockAddrPairTable_AllPairsChecked(&table_), 1);
  add("10.0.0.2", 1, HVXSockAddrPairStateSucceeded, "alice-123456");  // not nominated
  add("10.0.0.2", 2, HVXSockAddrPairStateNominated, "");                // nominated through a response
  add("10.0.0.2", 3, HVXSockAddrPairStateNominated, "alice-123456");
  add("10.0.0.2", 4, HVXSockAddrPairStateNominated, "bob");
  EXPECT_EQ(HVXSockAddrPairTable_HasNominatedPair(&table_), 1);
  // The length is given apart from the text because a row may hold zero bytes, where strlen would
  // stop early.
  struct Row {
    const char* given;
    int32_t length;
    uint16_t expectedPort;  // 0: none
  };
  // The comparison covers the shorter of the two IDs: 8 bytes for "alice-12" against
  // "alice-123456", 3 bytes for the zero-padded "bob". An ID of no length, stored or given, has to
  // be ruled out separately, since comparing zero bytes would match everything. Port 1 holds the
  // same ID as port 3 but is merely Succeeded, so the first row must give 3.
  const Row rows[] = {
      {"alice-12", 8, 3},          // the stored ID is longer and begins with the given bytes
      {"bob\0\0\0\0\0", 8, 4},     // the stored ID is shorter; the given bytes begin with it
      {"mallory!", 8, 0},          // an empty stored ID matches nothing
      {"alicf-12", 8, 0},
      {"", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.given);
    uint32_t ifIndex = 0;
    sockaddr_storage remote{};
    const int found = HVXSockAddrPairTable_FindNominatedPair(&table_, sapBytes(row.given), row.length, &ifIndex,
                                                             nullptr, 0, reinterpret_cast<sockaddr*>(&remote),
                                                             sizeof remote);
    EXPECT_EQ(found, row.expectedPort != 0);
    if (row.expectedPort != 0) {
      EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&remote)->sin_port), row.expectedPort);
      // The index comes from the matching pair; add() gave them all 3.
      EXPECT_EQ(ifIndex, 3u);
    }
  }
}

// Checks reuse the pair's transaction ID; a nomination goes to the first Succeeded pair, only
// with a user name, and a late plain answer makes the next round nominate with a higher count.
TEST_F(SockAddrPairTableCasesTest, CheckAndNominationRounds) {
  UDPGlobalLinkScriptedSubLink link;
  const uint8_t key[16] = {1};
  // Set before the first request, since the messages below are verified with this same key.
  HVXSockAddrPairTable_SetDigestKey(&table_, key, 16);
  add("10.0.0.2", 1, HVXSockAddrPairStateNew);
  add("10.0.0.2", 2, HVXSockAddrPairStateNew);
  HVXSockAddrPairTable_SendBindingRequests(&table_, &link, "cb", 77);
  HVXSockAddrPairTable_SendBindingRequests(&table_, &link, "cb", 78);
  // Two rounds over two pairs: entries 0 and 1 belong to the first round, 2 and 3 to the second.
  // Entries 0 and 2 are thus the same pair, and a pair still in Checking is asked again.
  ASSERT_EQ(link.sent.size(), 4u);
  EXPECT_EQ(table_.pairs[0].state, HVXSockAddrPairStateChecking);
  // The 12 bytes compared start at offset 9. They repeat for one pair across rounds, so an answer
  // to either request still finds its pair, and they differ between pairs.
  EXPECT_EQ(std::memcmp(link.sent[0].bytes.data() + 9, link.sent[2].bytes.data() + 9, 12), 0);
  EXPECT_NE(std::memcmp(link.sent[0].bytes.data() + 9, link.sent[1].bytes.data() + 9, 12), 0);
  EXPECT_EQ(link.sent[0].ifIndex, 3u);
  EXPECT_EQ(HVXSockAddrPairTable_AllPairsChecked(&table_), 0);
  EXPECT_TRUE(HVXStunMessage::verifyMessageIntegrityWithKeyInputBufferInputLength(
      std::span<const uint8_t>(key, 16), link.sent[0].bytes.data(), static_cast<int32_t>(link.sent[0].bytes.size())));

  // Answers are matched by transaction ID alone. This one makes the second pair Succeeded and
  // leaves the first in Checking; an ID that no pair holds gives 0.
  ASSERT_EQ(HVXSockAddrPairTable_UpdatePairState(&table_, table_.pairs[1].transactionID, HVXSockAddrPairStateSucceeded),
            1);
  const uint8_t unknown[12] = {9, 9, 9};
  EXPECT_EQ(HVXSockAddrPairTable_UpdatePairState(&table_, unknown, HVXSockAddrPairStateSucceeded), 0);

  // Cleared so that the counts below cover nominations without the earlier checks.
  link.sent.clear();
  HVXSockAddrPairTable_SendNominateRequest(&table_, &link, "cb", nullptr, 0, 5);
  EXPECT_TRUE(link.sent.empty());
  EXPECT_TRUE(log_->containsText("skip regular binding request"));

  // Remembered rather than assumed, so the expectations below rest on the increase and not on the
  // starting value.
  const int countBefore = table_.pairs[1].nominateCount;
  HVXSockAddrPairTable_SendNominateRequest(&table_, &link, "cb", sapBytes("alice"), 5, 5);
  ASSERT_EQ(link.sent.size(), 1u);
  // The pair at index 1 is chosen although index 0 comes first, because index 0 has had no answer
  // and is not Succeeded.
  EXPECT_EQ(table_.pairs[1].state, HVXSockAddrPairStateNominating);
  EXPECT_EQ(table_.pairs[1].nominateCount, countBefore + 1);
  HVXStunMessage nomination(0);
  ASSERT_TRUE(nomination.readInputLength(link.sent[0].bytes.data(), static_cast<int32_t>(link.sent[0].bytes.size())));
  HVXStunAttribute userName;
  ASSERT_TRUE(nomination.getAttributeAttribute(kHVXStunAttrUserName, &userName));
  // The attribute value is raw bytes without a terminator to rely on, so the five bytes of "alice"
  // are taken by length.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(userName.value.binaryData.data), 5), "alice");

  // A late plain answer puts the pair back to Succeeded: the next round nominates anew.
  HVXSockAddrPairTable_UpdatePairState(&table_, table_.pairs[1].transactionID, HVXSockAddrPairStateSucceeded);
  HVXSockAddrPairTable_SendNominateRequest(&table_, &link, "cb", sapBytes("alice"), 5, 5);
  EXPECT_EQ(table_.pairs[1].nominateCount, countBefore + 2);

  // Once the pair is Nominated, a further round sends nothing, although the other pair is still
  // unanswered. The ID is read from the table afresh before the update, so the test does not
  // depend on whether nominating changed it.
  HVXSockAddrPairTable_UpdatePairState(&table_, table_.pairs[1].transactionID, HVXSockAddrPairStateNominated);
  link.sent.clear();
  HVXSockAddrPairTable_SendNominateRequest(&table_, &link, "cb", sapBytes("alice"), 5, 5);
  EXPECT_TRUE(link.sent.empty());
}

TEST(UDPGlobalLinkArithmeticTest, SendTimeAndRoundTrip) {
  using hvx::globallink::udpGlobalLinkRTTMilliseconds;
  using hvx::globallink::udpGlobalLinkSendTime;
  // 1/1024-second units of NTP time, modulo 64 seconds.
  EXPECT_EQ(udpGlobalLinkSendTime(0, uint64_t{5} << 22), 5);
  // One second is 1024 units and the result has 16 bits, so 64 seconds is 65536 units and wraps to
  // 0. In the next case 63.5 seconds plus an offset of 1 << 32, one whole second, makes 64.5,
  // which leaves 0.5 seconds or 512 units.
  EXPECT_EQ(udpGlobalLinkSendTime(1.0, 0), 1024);
  EXPECT_EQ(udpGlobalLinkSendTime(64.0, 0), 0);
  EXPECT_EQ(udpGlobalLinkSendTime(63.5, uint64_t{1} << 32), 512);
  struct Row {
    uint16_t arrival, echo, delay;
    double milliseconds;
  };
  // The round trip is arrival minus echo minus delay, modulo 65536: 100 - 50 - 25 = 25 units. With
  // arrival 10 and echo 65530 the clock wrapped in between, and the difference is 16 units, not a
  // negative number.
  for (const Row& row : {Row{100, 50, 25, 25 / 1024.0 * 1000}, Row{10, 65530, 0, 16 / 1024.0 * 1000},
                         Row{1024, 0, 0, 1000.0}}) {
    EXPECT_DOUBLE_EQ(udpGlobalLinkRTTMilliseconds(row.arrival, row.echo, row.delay), row.milliseconds);
  }
  EXPECT_EQ(hvx::globallink::udpGlobalLinkDelayUnits(0.5), 512);
}

TEST(UDPGlobalLinkConnectionDataTest, WritesAtMostFifteenEntriesAndReadsPeersData) {
  using namespace hvx::globallink;
  std::vector<UDPGlobalLinkConnectionEntry> entries;
  // One entry more than fits. Addresses and ports are stored in network order, so they reach the
  // blob in that byte order.
  for (uint32_t i = 0; i < 16; ++i) entries.push_back({htonl(0x0A000001 + i), htons(4000)});
  const std::optional<hvx::Data> blob = udpGlobalLinkConnectionDataFromEntries(entries);
  ASSERT_TRUE(blob);
  // Two header bytes plus 15 entries of 6 bytes, 4 for the address and 2 for the port, make 92.
  // The sixteenth entry is dropped without an error.
  EXPECT_EQ(blob->size(), 92u);
  EXPECT_EQ((*blob)[0], 1);
  // The entry count sits in the upper four bits, 15 << 4 = 0xF0, which is why 15 is the limit.
  EXPECT_EQ((*blob)[1], 0xF0);
  EXPECT_EQ(hvx::Data(blob->begin() + 2, blob->begin() + 8), (hvx::Data{10, 0, 0, 1, 0x0F, 0xA0}));
  // No entries gives no blob at all, whereas the reader below accepts a blob that announces zero
  // entries.
  EXPECT_FALSE(udpGlobalLinkConnectionDataFromEntries({}));

  struct Row {
    hvx::Data data;
    int64_t code;
    std::string text;
    size_t entries;
  };
  // The upper half of the second byte announces the entries: 0x20 means two, needing 2 + 2 * 6 =
  // 14 bytes, so 8 bytes are refused as a whole and the one complete entry is not returned.
  const Row rows[] = {
      {{1, 0x10, 10, 0, 0, 1, 0, 80}, 0, "", 1},
      {{0, 0x10, 10, 0, 0, 1, 0, 80}, 0, "", 1},  // version 0 is read like 1
      {{1, 0x00}, 0, "", 0},
      {{1, 0x10, 10, 0, 0, 1, 0, 80, 0xFF}, 0, "", 1},  // trailing bytes are not entries
      {{1}, 8003, "invalid remote connection data, 1B", 0},
      {{1, 0x20, 10, 0, 0, 1, 0, 80}, 8003, "invalid remote connection data, 8B", 0},  // fewer than announced
      {{2, 0x10, 10, 0, 0, 1, 0, 80}, 8004, "connection data has unsupported version 2", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const UDPGlobalLinkConnectionDataReading reading = readUDPGlobalLinkConnectionData(row.data);
    EXPECT_EQ(reading.errorCode, row.code);
    EXPECT_EQ(reading.errorText, row.text);
    EXPECT_EQ(reading.entries.size(), row.entries);
  }
}

TEST(UDPGlobalLinkKeyDataTest, DerivedFromSharedMaterialElseTheIdentifiersBytes) {
  using hvx::globallink::udpGlobalLinkKeyData;
  const std::string cbuuid = "00112233-4455-6677-8899-AABBCCDDEEFF";
  const hvx::Data identifierBytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  // Without shared material the key is just the 16 bytes spelled by the identifier.
  EXPECT_EQ(udpGlobalLinkKeyData(cbuuid, {}), identifierBytes);
  const hvx::Data pairing(32, 0x5A);
  const hvx::Data otherPairing(32, 0x5B);
  const hvx::Data derived = udpGlobalLinkKeyData(cbuuid, pairing);
  EXPECT_EQ(derived.size(), 16u);
  EXPECT_NE(derived, identifierBytes);
  EXPECT_EQ(derived, udpGlobalLinkKeyData(cbuuid, pairing));  // both ends derive the same key
  EXPECT_NE(derived, udpGlobalLinkKeyData(cbuuid, otherPairing));
  // Changing the identifier's last digit alone changes the key, so pairing material and identifier
  // both enter the derivation.
  EXPECT_NE(derived, udpGlobalLinkKeyData("00112233-4455-6677-8899-AABBCCDDEEF0", pairing));
  // An identifier that is not a UUID still gives 16 bytes both ends agree on.
  EXPECT_EQ(udpGlobalLinkKeyData("not-a-uuid", {}).size(), 16u);
  EXPECT_EQ(udpGlobalLinkKeyData("not-a-uuid", {}), udpGlobalLinkKeyData("not-a-uuid", {}));
  EXPECT_NE(udpGlobalLinkKeyData("not-a-uuid", {}), udpGlobalLinkKeyData("not-a-uuid", pairing));
}
