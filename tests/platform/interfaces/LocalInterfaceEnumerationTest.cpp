/*
 * Runs platform::createLocalInterfaceAddressList against a fake interface provider and a static
 * configuration store, then checks which addresses come back and in what order. The fixture
 * declares a set of interfaces without addresses. Each test adds the addresses it needs, calls
 * list() with the kinds and IP version it wants, and usually flattens the result with listed()
 * into "name address" strings. A recording log sink is in force throughout, so tests can also
 * count the lines the enumeration writes.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/interfaces/LocalInterfaceEnumeration.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "tests/platform/interfaces/InterfaceTestFixtures.h"

namespace {

using platform::FakeInterfaceProvider;
using platform::LocalInterfaceOptions;

// As ipVersion, 0 lists IPv4 alone, 1 lists IPv6 alone and 2 lists both.
constexpr uint32_t kEnumerationBothFamilies = 2;

// "name address" of each listed record, in order.
std::vector<std::string> listed(const std::optional<HVXInterfaceAddressList>& list) {
  // A missing list and an empty one both come out as an empty vector, so a test that must tell
  // them apart checks the optional itself.
  std::vector<std::string> out;
  if (!list) return out;
  for (const auto& record : *list) {
    // INET6_ADDRSTRLEN is the longer of the two text limits, so one buffer serves both families.
    char text[INET6_ADDRSTRLEN] = {};
    const HVXSockAddrWrapper& address = record->address();
    if (address.family() == AF_INET6) {
      inet_ntop(AF_INET6, &address.sa6()->sin6_addr, text, sizeof text);
    } else {
      inet_ntop(AF_INET, &address.sa4()->sin_addr, text, sizeof text);
    }
    out.push_back(record->name().value_or("?") + " " + text);
  }
  return out;
}

// Counts records that contain the text anywhere, so callers can pass just the fixed part of a
// line.
size_t countLines(const hvx::RecordingLogSink& sink, const std::string& text) {
  std::vector<hvx::LogRecord> records = sink.records();
  return static_cast<size_t>(std::count_if(records.begin(), records.end(), [&](const hvx::LogRecord& record) {
    return record.text.find(text) != std::string::npos;
  }));
}

class LocalInterfaceEnumerationTest : public ::testing::Test {
 protected:
  // The interfaces differ from each other in one respect at a time, so a wrong listing points at
  // the test that let it through.
  void SetUp() override {
    const hvx::Data bssid = {2, 0, 0, 0, 0, 1};
    // Type 3 counts as Wi-Fi, but a Wi-Fi record can only be built when the store also holds a
    // BSSID for the interface.
    addKind({.name = "wlan0", .index = 2, .functionalType = 3});
    fakes_.setBSSID("wlan0", bssid);
    // Both packet contexts look alike apart from name and index; only the one named as the
    // cellular data interface may be listed.
    addKind({.name = "pdp_ip0", .index = 3, .functionalType = 5, .extendedFlags = 0x4000});
    addKind({.name = "pdp_ip1", .index = 4, .functionalType = 5, .extendedFlags = 0x4000});
    addKind({.name = "eth0", .index = 5, .functionalType = 6});
    // 0x120000 is 0x100000 plus 0x20000, and the second bit is the one the Quidl wish looks for.
    addKind({.name = "p2p0", .index = 6, .functionalType = 3, .extendedFlags = 0x120000});
    fakes_.setBSSID("p2p0", bssid);
    // Has the Wi-Fi type and a BSSID, so nothing but its loopback flag sets it apart from wlan0.
    addKind({.name = "lo", .index = 1, .flags = IFF_UP | IFF_LOOPBACK, .functionalType = 3});
    fakes_.setBSSID("lo", bssid);
    addKind({.name = "wlan9", .index = 9, .flags = 0, .functionalType = 3});  // down
    fakes_.setBSSID("wlan9", bssid);
  }

  void addKind(const FakeInterfaceProvider::Interface& interface) { fakes_.provider->addInterface(interface); }
  FakeInterfaceProvider& provider() { return *fakes_.provider; }

  // Passing nullopt for `cellular` means that there is no cellular data interface.
  std::optional<HVXInterfaceAddressList> list(LocalInterfaceOptions options,
                                              std::optional<std::string> cellular = "pdp_ip0") {
    return platform::createLocalInterfaceAddressList(options, cellular);
  }

  hvx::test::InstalledInterfaceFakes fakes_;
  // Must be declared before logScope_, which is initialised from it and, being destroyed first,
  // ends the redirection while the sink still exists.
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink logScope_{log_};
};

}  // namespace

TEST_F(LocalInterfaceEnumerationTest, ListsOnlyTheKindsWanted) {
  for (const char* name : {"wlan0", "pdp_ip0", "pdp_ip1", "eth0", "p2p0", "lo", "wlan9"}) {
    // The third octet is the character code of the name's first letter: 'w' gives 119 and 'p'
    // gives 112. Names sharing a letter share an address, so the name in the expected text is what
    // tells pdp_ip0, pdp_ip1 and p2p0 apart.
    provider().addAddress(name, std::string("10.0.") + std::to_string(name[0]) + ".1", "255.255.255.0");
  }
  struct Case {
    LocalInterfaceOptions options;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {{.wantsWiFi = true}, {"wlan0 10.0.119.1"}},
      {{.wantsCellular = true}, {"pdp_ip0 10.0.112.1"}},  // not the second packet context
      {{.wantsWiFi = true, .wantsCellular = true}, {"wlan0 10.0.119.1", "pdp_ip0 10.0.112.1"}},
      // The Quidl wish takes only interfaces with bit 0x20000, and Quidl is Wi-Fi by type.
      {{.wantsQuidl = true, .wantsWiFi = true}, {"p2p0 10.0.112.1"}},
  };
  for (const Case& row : cases) {
    std::vector<std::string> names = listed(list(row.options));
    // On failure the three wishes print as digits, for example 110 for Quidl with Wi-Fi.
    EXPECT_EQ(names, row.names) << row.options.wantsQuidl << row.options.wantsWiFi << row.options.wantsCellular;
  }
  // p2p0 has the Quidl bit but is Wi-Fi by type, so without the Wi-Fi wish it is turned away too.
  EXPECT_FALSE(list({.wantsQuidl = true})) << "nothing got past the tests: none, not an empty list";
}

TEST_F(LocalInterfaceEnumerationTest, WithoutACellularDataInterfaceNoCellularIsListedAndItIsLoggedOncePerCall) {
  // Two cellular addresses, so a line logged for each address would be counted twice.
  provider().addAddress("pdp_ip0", "10.1.0.1");
  provider().addAddress("pdp_ip0", "10.1.0.2");
  provider().addAddress("wlan0", "10.2.0.1");
  EXPECT_EQ(listed(list({.wantsWiFi = true, .wantsCellular = true}, std::nullopt)),
            std::vector<std::string>{"wlan0 10.2.0.1"});
  EXPECT_EQ(countLines(*log_, "found no interface for cellular data, skip."), 1u);
}

TEST_F(LocalInterfaceEnumerationTest, UnusableIPv6StatesAreNeverListed) {
  provider().addAddress("wlan0", "2001:db8::1", "ffff:ffff:ffff:ffff::", 0x02);   // tentative
  provider().addAddress("wlan0", "2001:db8::2", "ffff:ffff:ffff:ffff::", 0x04);   // duplicated
  provider().addAddress("wlan0", "2001:db8::3", "ffff:ffff:ffff:ffff::", 0x08);   // detached
  provider().addAddress("wlan0", "2001:db8::4", "ffff:ffff:ffff:ffff::", 0x10);   // deprecated
  // 0x90 is 0x80 (temporary) plus 0x10 (deprecated); the deprecated bit decides.
  provider().addAddress("wlan0", "2001:db8::5", "ffff:ffff:ffff:ffff::", 0x90);   // temporary but deprecated
  provider().addAddress("wlan0", "2001:db8::6", "ffff:ffff:ffff:ffff::", std::nullopt);  // query fails: usable
  provider().addAddress("wlan0", "2001:db8::7", "255.255.255.0", 0);  // netmask of the other family
  EXPECT_EQ(listed(list({.ipVersion = 1, .wantsWiFi = true})), std::vector<std::string>{"wlan0 2001:db8::6"});
}

// The temporary address comes last, first and in the middle, and the outcome must be the same each
// time.
TEST_F(LocalInterfaceEnumerationTest, TemporaryAddressesPruneTheOthersInEitherOrder) {
  struct Case {
    std::vector<std::pair<const char*, uint32_t>> addresses;
  };
  const std::vector<Case> cases = {
      {{{"2001:db8::a", 0}, {"2001:db8::b", 0}, {"2001:db8::7e", 0x80}}},
      {{{"2001:db8::7e", 0x80}, {"2001:db8::a", 0}, {"2001:db8::b", 0}}},
      {{{"2001:db8::a", 0}, {"2001:db8::7e", 0x80}, {"2001:db8::b", 0}}},
  };
  for (const Case& row : cases) {
    // A new provider for each case keeps addresses from piling up on wlan0. The store is shared,
    // so wlan0 keeps the BSSID from SetUp.
    auto fresh = std::make_shared<FakeInterfaceProvider>();
    fresh->addInterface({.name = "wlan0", .index = 2, .functionalType = 3});
    // Wi-Fi by its type 3, whatever its name suggests.
    fresh->addInterface({.name = "eth1", .index = 3, .functionalType = 3});
    fakes_.setBSSID("eth1", {1, 2, 3, 4, 5, 6});
    fresh->addAddress("eth1", "2001:db8:1::1");  // another interface keeps its stable address
    for (const auto& [address, flags] : row.addresses) fresh->addAddress("wlan0", address, "", flags);
    // Replaces only the installed provider; provider() still returns the fixture's own, so the
    // addresses must be added through `fresh`.
    hvx::Instances::installForTesting<platform::InterfaceProvider>(fresh);
    auto result = list({.ipVersion = 1, .wantsWiFi = true});
    ASSERT_TRUE(result);
    std::vector<std::string> names = listed(result);
    // Order is not what is tested here, so sorting takes it out of the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"eth1 2001:db8:1::1", "wlan0 2001:db8::7e"}));
    EXPECT_TRUE(std::all_of(result->begin(), result->end(), [](const auto& record) {
      return record->name() != "wlan0" || record->isTemporaryIPv6();
    }));
  }
  EXPECT_GE(countLines(*log_, "prune IPv6 interface"), 1u);
  EXPECT_GE(countLines(*log_, "skip IPv6 interface"), 1u);
}

TEST_F(LocalInterfaceEnumerationTest, Skips209OnlyForIPv4AndFamiliesFollowTheVersion) {
  provider().addAddress("wlan0", "209.1.2.3");
  provider().addAddress("wlan0", "10.1.2.3");
  // The first byte of d100::5 is 0xd1, which is 209, so a check that ignored the family would drop
  // it.
  provider().addAddress("wlan0", "d100::5");  // its first bytes are no IPv4 octet
  provider().addAddress("wlan0", "fe80::1");
  EXPECT_EQ(listed(list({.ipVersion = 0, .wantsWiFi = true})), std::vector<std::string>{"wlan0 10.1.2.3"});
  EXPECT_EQ(listed(list({.ipVersion = 1, .wantsWiFi = true})),
            (std::vector<std::string>{"wlan0 d100::5", "wlan0 fe80::1"}));
  EXPECT_EQ(listed(list({.ipVersion = kEnumerationBothFamilies, .wantsWiFi = true})),
            (std::vector<std::string>{"wlan0 10.1.2.3", "wlan0 d100::5", "wlan0 fe80::1"}));
}

TEST_F(LocalInterfaceEnumerationTest, EveryRecordCarriesThePortAndItsKinds) {
  provider().addAddress("wlan0", "10.1.2.3");
  provider().addAddress("wlan0", "fe80::1");
  provider().addAddress("pdp_ip0", "100.64.0.9");
  auto result = list({.ipVersion = kEnumerationBothFamilies, .wantsWiFi = true, .wantsCellular = true, .port = 16402});
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 3u);
  for (const auto& record : *result) EXPECT_EQ(record->address().saPortHostOrder(), 16402) << record->description();
  // The scope of the link-local address is the index of wlan0, which is 2.
  EXPECT_EQ((*result)[1]->address().sa6()->sin6_scope_id, 2u);
  EXPECT_TRUE((*result)[2]->isCellular() && (*result)[2]->isExpensive());
  EXPECT_FALSE((*result)[2]->bssid());
  EXPECT_FALSE((*result)[0]->isCellular() || (*result)[0]->isExpensive());
}

TEST_F(LocalInterfaceEnumerationTest, FailuresGiveNoneOrAnEmptyList) {
  provider().addAddress("wlan0", "10.1.2.3");
  // Takes away the Wi-Fi entity that SetUp stored, and the BSSID with it.
  fakes_.store->setValue(platform::networkInterfaceStateKey("wlan0", platform::kNetworkEntityWiFi), std::nullopt);
  auto unassociated = list({.wantsWiFi = true});
  ASSERT_TRUE(unassociated) << "an entry got through, but no record could be built";
  EXPECT_TRUE(unassociated->empty());

  provider().failInterfaceList(ENOMEM);
  EXPECT_FALSE(list({.wantsWiFi = true}));
  // ENOMEM is 12 on Linux, hence the number in the text.
  EXPECT_EQ(countLines(*log_, "_createNetworkInterfaceArrayWithOptions getifaddrs failed errno=12"), 1u);
}
