/*
 * Checks how an interface address record is built from platform data, turned into bytes and read
 * back. The helpers build an entry from text, encode a record behind a prefix byte, and decode
 * bytes that start after that prefix; en0Without edits one known good form to make bad input.
 * Round trips are compared with fixed bytes, so a change of layout shows up at once. Interface
 * indexes and BSSIDs come from the fakes in the fixture, not from the machine that runs the tests.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/interfaces/BSDSockAddrBytes.h"
#include "platform/interfaces/HVXInterfaceAddress.h"
#include "tests/platform/interfaces/InterfaceTestFixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

const hvx::Data kEn0BSSID = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// The en0 record below in its transmitted form: prefix 0x40, flags Quidl|expensive, the IPv4
// address 192.0.2.10:5000, the netmask 255.255.255.0, no destination, "en0", the BSSID.
const Bytes kEn0Transmitted = {
    0x40, 0x03,                                                                                      // prefix, flags
    0x10, 0x02, 0x13, 0x88, 0xC0, 0x00, 0x02, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0,                          // address
    0x10, 0x02, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,                          // netmask
    0x00,                                                                                            // destination
    0x04, 'e', 'n', '0', 0x00,                                                                       // name
    0x06, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55,                                                        // BSSID
};

// A null name or netmask leaves that field of the entry unset, which the tests use for records
// lacking them. The destination is never set, and IFF_UP is the only flag until a test adds more.
platform::InterfaceEntry entryOf(const char* name, const char* address, uint16_t port, const char* netmask = nullptr) {
  platform::InterfaceEntry entry;
  if (name) entry.name = name;
  entry.flags = IFF_UP;
  entry.address = platform::sockAddrFromText(address, port);
  if (netmask) entry.netmask = platform::sockAddrFromText(netmask);
  return entry;
}

// Expects bytes that begin with the flags, without the prefix byte that encode puts in front. The
// optional local name is the interface from which an IPv6 scope is taken.
std::shared_ptr<HVXInterfaceAddress> decode(const Bytes& bytes, const std::optional<std::string>& local = std::nullopt) {
  return HVXInterfaceAddress::interfaceAddressWithTransmittedBytesLengthWithLocalInterfaceName(bytes.data(),
                                                                                              bytes.size(), local);
}

Bytes encode(const HVXInterfaceAddress& record, uint8_t prefix = 0x40) {
  // The buffer starts at the largest possible size and is then cut to the length returned, which
  // counts the prefix byte.
  Bytes out(kHVXInterfaceAddressMaxTransmittedLength);
  out.resize(record.getTransmittableBytesWithPrefixByte(out.data(), prefix));
  return out;
}

// The en0 form without its prefix, with one change applied.
Bytes en0Without(size_t from, size_t count, const Bytes& insert = {}) {
  // Offsets count from the flags byte, one less than in the full form. The insertion goes where
  // the removed bytes began, so equal counts overwrite in place and unequal ones shift the rest; a
  // count of 0 with nothing to insert gives the form unchanged.
  Bytes bytes(kEn0Transmitted.begin() + 1, kEn0Transmitted.end());
  bytes.erase(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + count));
  bytes.insert(bytes.begin() + static_cast<long>(from), insert.begin(), insert.end());
  return bytes;
}

// Supplies two local interfaces, en0 with index 4 and wlan0 with index 7. No BSSID is stored at
// first, so a test that needs one found by lookup must set it.
class InterfaceAddressRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.provider->addInterface({.name = "en0", .index = 4});
    fakes_.provider->addInterface({.name = "wlan0", .index = 7});
  }
  hvx::test::InstalledInterfaceFakes fakes_;
};

}  // namespace

TEST_F(InterfaceAddressRecordTest, En0RecordEncodesToItsGoldenBytesAndBack) {
  auto record = HVXInterfaceAddress::initWithInterfaceAddressBflagsBssid(
      entryOf("en0", "192.0.2.10", 5000, "255.255.255.0"),
      HVXInterfaceAddressFlagQuidl | HVXInterfaceAddressFlagExpensive | HVXInterfaceAddressFlagTemporaryIPv6 |
          HVXInterfaceAddressFlagCellular,
      kEn0BSSID);
  ASSERT_TRUE(record);
  EXPECT_EQ(encode(*record), kEn0Transmitted);  // temporary and cellular do not travel
  // Prefix and flags take 2 bytes, address and netmask 16 each, the absent destination 1, the name
  // 5 and the BSSID 7, which makes 47.
  EXPECT_EQ(kEn0Transmitted.size(), 47u);

  auto decoded = decode(Bytes(kEn0Transmitted.begin() + 1, kEn0Transmitted.end()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->address(), record->address());
  EXPECT_EQ(decoded->address().saPortHostOrder(), 5000);
  EXPECT_EQ(decoded->netmask(), record->netmask());
  EXPECT_FALSE(decoded->destination());
  EXPECT_EQ(decoded->name(), "en0");
  // The index is not among the transmitted bytes. It is looked up locally by the decoded name, so
  // the same bytes may give another index on another device.
  EXPECT_EQ(decoded->index(), 4u);
  EXPECT_EQ(decoded->bssid(), kEn0BSSID);
  EXPECT_TRUE(decoded->isQuidl());
  EXPECT_TRUE(decoded->isExpensive());
  EXPECT_FALSE(decoded->isTemporaryIPv6() || decoded->isCellular() || decoded->isPPP());
  EXPECT_EQ(decoded->IPVersion(), HVXInterfaceAddressIPVersion4);
  // The missing destination prints as (null), and the netmask shows port 0 because it is a socket
  // address like the first field.
  EXPECT_EQ(decoded->description(), "<192.0.2.10:5000/255.255.255.0:0/(null)/en0/<021122334455>/YES/YES>");
}

// Each row breaks one rule of the layout. For example, replacing the 12 bytes from offset 34 with
// 0x20, 'e', 'n' removes name and BSSID and leaves a name length of 32 with only two bytes behind
// it. Rows that replace just two bytes change a length and a family and keep the total at 46.
TEST_F(InterfaceAddressRecordTest, DecodingRefusesMalformedBytes) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Offsets into the en0 form without its prefix: flags 0, address 1, netmask 17, destination
  // 33, name 34 (length) to 38, BSSID 39 (length) to 45.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"length 1", {0x03}},
      {"address length past the end", {0x00, 0x10, 0x02, 0x13}},
      {"a length byte of 2 with family 30", en0Without(1, 16, {0x02, 0x1E})},
      {"IPv4 family with IPv6 length", en0Without(1, 2, {0x1C, 0x02})},
      {"IPv6 family with IPv4 length", en0Without(1, 2, {0x10, 0x1E})},
      {"netmask family mismatch", en0Without(17, 2, {0x10, 0x1E})},
      {"destination length 2", en0Without(33, 1, {0x02, 0x02})},
      {"no address", en0Without(1, 16, {0x00})},
      {"name without terminator", en0Without(34, 5, {0x03, 'e', 'n', '0'})},
      {"name length past the end", en0Without(34, 12, {0x20, 'e', 'n'})},
      {"empty name field without its second byte", en0Without(34, 12, {0x00})},
      {"no BSSID length", en0Without(39, 7)},
      {"BSSID past the end", en0Without(39, 7, {0x06, 0x02, 0x11})},
  };
  for (const Case& row : cases) EXPECT_FALSE(decode(row.bytes)) << row.what;
  // The control row: it shows that the refusals come from the edits and not from the base form.
  EXPECT_TRUE(decode(en0Without(0, 0))) << "the unchanged form decodes";
}

TEST_F(InterfaceAddressRecordTest, DecodedIPv6ScopeComesFromTheLocalInterfaceName) {
  // After the flags comes a 28-byte address: length 0x1C, family 0x1E, port 0x1388 (5000), four
  // bytes of flow information, sixteen of address and four of scope. The scope bytes 04 03 02 01
  // read as 0x01020304.
  Bytes bytes = {0x00, 0x1C, 0x1E, 0x13, 0x88, 0x00, 0x00, 0x00, 0x00, 0xFE, 0x80, 0, 0, 0, 0, 0, 0,
                 0,    0,    0,    0,    0,    0,    0,    0x01, 0x04, 0x03, 0x02, 0x01,  // scope 0x01020304
                 0x00, 0x00, 0x01, 0x00, 0x00};  // netmask, destination, name "", BSSID length 0
  // With no local name given, the sender's scope is kept as it came.
  auto unscoped = decode(bytes);
  ASSERT_TRUE(unscoped);
  EXPECT_EQ(unscoped->address().sa6()->sin6_scope_id, 0x01020304u);
  EXPECT_EQ(unscoped->IPVersion(), HVXInterfaceAddressIPVersion6);
  EXPECT_EQ(unscoped->name(), "");
  auto scoped = decode(bytes, "wlan0");
  ASSERT_TRUE(scoped);
  // A scope number means something only on the device that assigned it, so the local index of
  // wlan0 replaces the transmitted one.
  EXPECT_EQ(scoped->address().sa6()->sin6_scope_id, 7u);
  // An unknown local name gives scope 0 and does not fall back to the transmitted value.
  EXPECT_EQ(decode(bytes, "nosuch0")->address().sa6()->sin6_scope_id, 0u);

  Bytes again(kHVXInterfaceAddressMaxTransmittedLength);
  // The prefix differs from the default 0x40 and is skipped in the comparison, so the check covers
  // the record alone.
  again.resize(unscoped->getTransmittableBytesWithPrefixByte(again.data(), 0x41));
  EXPECT_EQ(Bytes(again.begin() + 1, again.end()), bytes);  // the scope travels little-endian
}

TEST_F(InterfaceAddressRecordTest, ACellularRecordWithoutBSSIDDecodesToAnEmptyOne) {
  auto record = HVXInterfaceAddress::initWithInterfaceAddressBflagsBssid(
      entryOf("pdp_ip0", "10.20.30.40", 1, nullptr), HVXInterfaceAddressFlagExpensive | HVXInterfaceAddressFlagCellular,
      std::nullopt);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->bssid());
  Bytes bytes = encode(*record);
  // The last byte is the BSSID length. A zero there cannot tell a missing BSSID from an empty one,
  // which is why the decoded record holds an empty value where the original had none.
  EXPECT_EQ(bytes.back(), 0x00);
  auto decoded = decode(Bytes(bytes.begin() + 1, bytes.end()));
  ASSERT_TRUE(decoded);
  ASSERT_TRUE(decoded->bssid());
  EXPECT_TRUE(decoded->bssid()->empty());
  EXPECT_EQ(decoded->index(), 0u);  // no local interface of that name
}

TEST_F(InterfaceAddressRecordTest, AFlagsByteOf0x0FSetsAllFourFlags) {
  // Only the flags byte changes. Decoding honours the temporary and cellular bits when they are
  // present, although encoding leaves them out.
  Bytes bytes = en0Without(0, 1, {0x0F});
  auto decoded = decode(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->isQuidl() && decoded->isExpensive() && decoded->isTemporaryIPv6() && decoded->isCellular());
}

TEST_F(InterfaceAddressRecordTest, BuildingLooksTheBSSIDUpAndRefusesAnUnassociatedInterface) {
  platform::InterfaceEntry wlan = entryOf("wlan0", "192.0.2.7", 0);
  // With no BSSID passed, it is looked up by name; nothing is stored for wlan0 yet, so no record
  // is made. An empty one passed in counts as given and skips that refusal.
  EXPECT_FALSE(HVXInterfaceAddress::initWithInterfaceAddressBflagsBssid(wlan, 0, std::nullopt));
  EXPECT_TRUE(HVXInterfaceAddress::initWithInterfaceAddressBflagsBssid(wlan, 0, hvx::Data{}));  // given, even empty

  fakes_.setBSSID("wlan0", kEn0BSSID);
  // This entry point takes no BSSID, so the value checked below can only come from the one just
  // stored.
  auto record = HVXInterfaceAddress::interfaceAddressEflagsV6flagsIftype(wlan, 0, 0, 3);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->bssid(), kEn0BSSID);
  EXPECT_EQ(record->index(), 7u);

  // A Wi-Fi entity of the wrong shape is no BSSID.
  fakes_.store->setValue(platform::networkInterfaceStateKey("wlan0", platform::kNetworkEntityWiFi),
                         hvx::Value(std::string("02:11:22:33:44:55")));
  EXPECT_FALSE(HVXInterfaceAddress::BSSIDWithInterfaceName("wlan0"));

  platform::InterfaceEntry nameless = entryOf(nullptr, "192.0.2.8", 0);
  // Without a name there is nothing to look up, so a missing BSSID is accepted here and stays
  // missing.
  auto withoutName = HVXInterfaceAddress::initWithInterfaceAddressBflagsBssid(nameless, 0, std::nullopt);
  ASSERT_TRUE(withoutName);
  EXPECT_FALSE(withoutName->bssid());
  platform::InterfaceEntry noAddress;
  noAddress.name = "wlan0";
  // The address is required: a name and a given BSSID do not make up for it.
  EXPECT_FALSE(HVXInterfaceAddress::initWithInterfaceAddressBflagsBssid(noAddress, 0, hvx::Data{}));
}

TEST_F(InterfaceAddressRecordTest, PlatformFlagsMapToRecordFlags) {
  platform::InterfaceEntry entry = entryOf("en0", "192.0.2.10", 0);
  entry.flags |= IFF_POINTOPOINT;
  fakes_.setBSSID("en0", kEn0BSSID);
  // The second value, 0x7F, has all the bits below 0x80 set, so the temporary flag must hang on
  // 0x80 alone. None of these three arguments may turn on any of the four record flags.
  auto plain = HVXInterfaceAddress::interfaceAddressEflagsV6flagsIftype(entry, 0x20000, 0x7F, 3);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->isQuidl() || plain->isExpensive() || plain->isTemporaryIPv6() || plain->isCellular());
  EXPECT_TRUE(plain->isPPP());
  // The same entry with other arguments turns all four flags on, so they follow from the arguments
  // and not from the entry.
  auto all = HVXInterfaceAddress::interfaceAddressEflagsV6flagsIftype(entry, 0x104000, 0x80, 5);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->isQuidl() && all->isExpensive() && all->isTemporaryIPv6() && all->isCellular());
}
