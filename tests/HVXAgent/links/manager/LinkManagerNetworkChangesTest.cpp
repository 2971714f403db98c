// How the link manager follows address changes, the link-type conversions and the radio
// manager's recommendations, on the test engine with a fake store, interfaces and radio manager.
#include <gtest/gtest.h>
#include <net/if.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXLinkKeys.h"
#include "HVXAgent/links/udp/HVXUDPLink.h"
#include "HVXAgent/metrics/HVXQMTLogging.h"
#include "platform/interfaces/NetworkConfigurationStore.h"
#include "platform/interfaces/StaticNetworkConfigurationStore.h"
#include "platform/interfaces/fake/FakeInterfaceProvider.h"
#include "platform/metrics/fake/RecordingMetricsLibrary.h"
#include "tests/HVXAgent/links/manager/LinkManagerTestSupport.h"

using namespace hvx::test::linkmanager;

namespace {

constexpr const char* kNetworkLocalAddress = "192.0.2.10";

// A store whose watchers the test fires by hand.
class NetworkChangesWatchableStore final : public platform::StaticNetworkConfigurationStore {
 public:
  uint64_t addChangeObserver(const std::string& pattern, ChangeHandler handler) override {
    patterns.push_back(pattern);
    // The token is raised before use, so the first observer gets 1 and 0 is not handed out.
    handlers[++lastToken] = std::move(handler);
    return lastToken;
  }
  void removeChangeObserver(uint64_t token) override { handlers.erase(token); }
  // Calls every handler at once with the same keys and does not apply the patterns, so a handler
  // has to do its own filtering. A handler must not remove its own observer from inside the call,
  // because that would erase the map entry the loop stands on.
  void fire(const std::vector<std::string>& keys) {
    for (auto& [token, handler] : handlers) handler(keys);
  }

  // Patterns stay listed after their observer is removed; the handlers map holds just the live
  // ones.
  std::vector<std::string> patterns;
  std::map<uint64_t, ChangeHandler> handlers;
  uint64_t lastToken = 0;
};

class LinkManagerNetworkChangesTest : public LinkManagerFixture {
 protected:
  // The fakes are filled and installed before the base SetUp runs, so whatever it builds already
  // finds the Wi-Fi interface, its address and the metrics logger.
  void SetUp() override {
    engine_.advance(100);
    provider_->addInterface({"wl0", 3, IFF_UP, platform::kInterfaceFunctionalTypeWiFi, 0});
    provider_->addAddress("wl0", kNetworkLocalAddress, "255.255.255.0");
    hvx::ValueDictionary wifi;
    wifi.set(std::string(platform::kNetworkBSSIDKey), hvx::Value(hvx::Data{1, 2, 3, 4, 5, 6}));
    store_->setValue(platform::networkInterfaceStateKey("wl0", platform::kNetworkEntityWiFi), hvx::Value(wifi));
    hvx::Instances::installForTesting<platform::InterfaceProvider>(provider_);
    hvx::Instances::installForTesting<platform::NetworkConfigurationStore>(store_);
    logging_ = hvx::metrics::HVXQMTLogging::create(library_, [] { return true; });
    hvx::Instances::installForTesting<::HVXQMTLogging>(logging_);
    LinkManagerFixture::SetUp();
  }

  // A global link of the peer, which every batch of changes is told.
  std::shared_ptr<ScriptedGlobalLink> addGlobalLink(const std::string& peer, HVXLinkType type) {
    auto link = std::make_shared<ScriptedGlobalLink>(HVXLinkStateConnected, 60, type);
    link->setCbuuid(peer);
    // The link is filed under the peer's global key before its connect is reported, so the manager
    // can already find it when it handles the connect.
    manager_->fileLinkForDeviceIDLinkKey(link, peer, kHVXLinkGlobalKey);
    manager_->linkDidConnectForDeviceUniqueIDCbuuid(link, std::nullopt, peer);
    return link;
  }
  // Detects the Wi-Fi path by its side effect, a local UDP link filed for the default device. A
  // test that relies on this must not file such a link itself.
  bool wiFiPathTouched() const {
    return manager_->linkForDeviceIDLinkKey(kLinkManagerDefaultKey, kHVXLinkLocalUDPKey) != nullptr;
  }
  // Runs the ready work first so that metrics still queued are counted, then empties the library.
  // Each call therefore returns what was submitted since the one before.
  std::vector<std::string> takeMetrics() {
    engine_.runReady();
    std::vector<std::string> descriptions;
    for (const platform::RecordedMetric& metric : library_->submitted()) descriptions.push_back(metric.description());
    library_->clear();
    return descriptions;
  }

  std::shared_ptr<platform::FakeInterfaceProvider> provider_ = std::make_shared<platform::FakeInterfaceProvider>();
  std::shared_ptr<NetworkChangesWatchableStore> store_ = std::make_shared<NetworkChangesWatchableStore>();
  std::shared_ptr<platform::RecordingMetricsLibrary> library_ = std::make_shared<platform::RecordingMetricsLibrary>();
  std::shared_ptr<hvx::metrics::HVXQMTLogging> logging_;
};

// ---- which keys count ----

struct ChangedKeysCase {
  const char* name;
  std::vector<std::string> keys;
  // First whether an IPv4 key counted, then whether an IPv6 key did: a lone pdp_ip0/IPv4 key gives
  // {true, false}.
  std::pair<bool, bool> toGlobalLinks;
  bool touchesWiFiPath;
};

// gtest finds this overload by argument type and prints the case's name in place of its raw bytes.
void PrintTo(const ChangedKeysCase& c, std::ostream* os) { *os << c.name; }

class LinkManagerChangedKeys : public LinkManagerNetworkChangesTest,
                               public ::testing::WithParamInterface<ChangedKeysCase> {};

// Calls the handler directly, without the watcher. The expected list holds one pair, so a global
// link is told exactly once per batch, even when the batch is empty and both flags are false.
TEST_P(LinkManagerChangedKeys, TellTheGlobalLinksAndOnlyAWiFiIPv4ChangeTheWiFiPath) {
  auto global = addGlobalLink(kLinkManagerPeerA, HVXLinkTypeTrexaWiFi);
  manager_->_handleNetworkChanges(GetParam().keys);
  EXPECT_EQ(global->networkChanges, (std::vector<std::pair<bool, bool>>{GetParam().toGlobalLinks}));
  EXPECT_EQ(wiFiPathTouched(), GetParam().touchesWiFiPath);
}

// The batch is judged as a whole. A pdp_ip0/IPv4 key alone and an en0/IPv6 key alone both leave
// the Wi-Fi path untouched, yet together they touch it. The en0 keys count as Wi-Fi although the
// fake provider holds just wl0, so the interface name in the key decides.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkManagerChangedKeys,
    ::testing::Values(
        ChangedKeysCase{"cellular IPv4 only", {"State:/Network/Interface/pdp_ip0/IPv4"}, {true, false}, false},
        ChangedKeysCase{"IPv6 only", {"State:/Network/Interface/en0/IPv6"}, {false, true}, false},
        ChangedKeysCase{"tunnel and en1 keys are skipped",
                        {"State:/Network/Interface/utun3/IPv4", "State:/Network/Interface/en1/IPv4"},
                        {false, false},
                        false},
        ChangedKeysCase{"an empty batch", {}, {false, false}, false},
        ChangedKeysCase{"Wi-Fi IPv4", {"State:/Network/Interface/en0/IPv4"}, {true, false}, true},
        ChangedKeysCase{"cellular and Wi-Fi together",
                        {"State:/Network/Interface/pdp_ip0/IPv4", "State:/Network/Interface/en0/IPv6"},
                        {true, true},
                        true}));

TEST_F(LinkManagerNetworkChangesTest, TheWatcherPostsMatchingKeysToTheTransportThread) {
  manager_->_startNetworkInterfaceListener(true);
  manager_->_startNetworkInterfaceListener(true);
  ASSERT_EQ(store_->handlers.size(), 1u) << "a second start makes no second watcher";
  auto global = addGlobalLink(kLinkManagerPeerA, HVXLinkTypeTrexaWiFi);
  // Just the first key has the right shape: the second has an extra path part and the third ends
  // in WiFi. Had the second been accepted, the IPv4 flag in the expected pair would be true.
  store_->fire({"State:/Network/Interface/en0/IPv6", "State:/Network/Interface/en0/extra/IPv4",
                "State:/Network/Interface/en0/WiFi"});
  EXPECT_TRUE(global->networkChanges.empty()) << "handled on the transport thread, not in the callback";
  engine_.runReady();
  EXPECT_EQ(global->networkChanges, (std::vector<std::pair<bool, bool>>{{false, true}}));
  manager_->_startNetworkInterfaceListener(false);
  EXPECT_TRUE(store_->handlers.empty());
}

// ---- whether a new Wi-Fi address is used ----

enum class RecordedWiFiAddress { none, same, other };

struct WiFiAddressChangeCase {
  const char* name;
  bool onBluetooth;
  bool wiFiUp;
  bool preferMode;
  // The local Wi-Fi address the manager holds before the change: unset, equal to the interface's
  // address, or a different one.
  RecordedWiFiAddress recorded;
  // When false, an empty provider replaces the filled one just before the change, so no Wi-Fi
  // address can be found.
  bool withInterface;
  bool addressSent;
  bool preferModeAfter;
};

void PrintTo(const WiFiAddressChangeCase& c, std::ostream* os) { *os << c.name; }

class LinkManagerWiFiAddressChange : public LinkManagerNetworkChangesTest,
                                     public ::testing::WithParamInterface<WiFiAddressChangeCase> {};

TEST_P(LinkManagerWiFiAddressChange, SendsTheAddressOnlyOverAUsablePath) {
  const WiFiAddressChangeCase& c = GetParam();
  // The default device's current link carries the address; on Bluetooth or not.
  auto current = addLink(kLinkManagerDefaultKey, c.onBluetooth ? kHVXLinkBTKey : kHVXLinkGlobalUDPKey, 30);
  if (c.wiFiUp) manager_->_bringUpWiFi(true);
  manager_->setPreferInfraWiFiModeForTesting(c.preferMode);
  // The local address is read through a UDP link made by the manager, so the "same" case records
  // the address and port that such a link reports.
  auto udp = std::dynamic_pointer_cast<HVXUDPLink>(
      manager_->_newUDPLinkForDeviceUniqueIDCbuuidIPVersionPort(std::nullopt, kLinkManagerDefaultKey, 0, 0));
  ASSERT_TRUE(udp);
  std::optional<HVXInterfaceAddressList> interfaces = udp->copyCurrentNetworkInterfaces();
  ASSERT_TRUE(interfaces && !interfaces->empty());
  const HVXSockAddrWrapper local = interfaces->front()->address();
  if (c.recorded == RecordedWiFiAddress::same) manager_->setLocalWiFiAddressForTesting(local);
  // Keeps the port and changes just the IP address, so the mismatch comes from the address alone.
  if (c.recorded == RecordedWiFiAddress::other) {
    manager_->setLocalWiFiAddressForTesting(HVXSockAddrWrapper::wrapperWithWrapperAndPortHostOrder(
        *platform::sockAddrFromText("192.0.2.99"), local.saPortHostOrder()));
  }
  // This swap has to come after the interface list was copied above; with the empty provider that
  // list would have no entry and the assertion on it would stop the test.
  if (!c.withInterface) {
    hvx::Instances::installForTesting<platform::InterfaceProvider>(std::make_shared<platform::FakeInterfaceProvider>());
  }
  // Drops whatever the set-up sent, so the count below covers the address change alone.
  current->sends.clear();
  manager_->_handleNetworkChanges({"State:/Network/Interface/en0/IPv4"});
  engine_.runReady();
  EXPECT_EQ(current->sends.size(), c.addressSent ? 1u : 0u);
  if (c.addressSent) {
    EXPECT_EQ(current->sends[0].firstByte, c.preferMode ? 0x45 : 0x40);
  }
  EXPECT_EQ(manager_->doesDefaultDevicePreferInfraWiFi(), c.preferModeAfter);
}

// On Bluetooth the address goes out with none recorded. Off Bluetooth it takes both Wi-Fi up and a
// matching recorded address: the third case sends, and changing either condition, as the next
// three do, stops it. Both cases without an interface start in prefer mode, send nothing and end
// outside it.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkManagerWiFiAddressChange,
    ::testing::Values(
        WiFiAddressChangeCase{"on Bluetooth", true, false, false, RecordedWiFiAddress::none, true, true, false},
        WiFiAddressChangeCase{"on Bluetooth in prefer mode without an interface resumes Bluetooth", true, false, true,
                              RecordedWiFiAddress::none, false, false, false},
        WiFiAddressChangeCase{"Wi-Fi up, the recorded address", false, true, false, RecordedWiFiAddress::same, true,
                              true, false},
        WiFiAddressChangeCase{"Wi-Fi up, another address", false, true, false, RecordedWiFiAddress::other, true, false,
                              false},
        WiFiAddressChangeCase{"Wi-Fi up, none recorded", false, true, false, RecordedWiFiAddress::none, true, false,
                              false},
        WiFiAddressChangeCase{"Wi-Fi not up", false, false, false, RecordedWiFiAddress::same, true, false, false},
        WiFiAddressChangeCase{"no interface in prefer mode leaves it", false, true, true, RecordedWiFiAddress::same,
                              false, false, false}));

// ---- link types ----

TEST(LinkManagerLinkTypeConversions, FollowTheTables) {
  using hvx::links::HVXLinkManager;
  // Values outside the known range fall back: 7 becomes 5 here, and 9 becomes 2 in the table
  // below. The tables are not full inverses, since types 2 and 3 both map to 1, so type 3 comes
  // back as 2.
  const std::vector<std::pair<uint64_t, uint64_t>> fromRQM = {{0, 4}, {1, 2}, {2, 5}, {3, 1}, {7, 5}};
  for (auto [rqm, type] : fromRQM) EXPECT_EQ(HVXLinkManager::_getHVXLinkTypeFromRQMLinkType(rqm), type) << rqm;
  const std::vector<std::pair<uint64_t, uint64_t>> toRQM = {{0, 2}, {1, 3}, {2, 1}, {3, 1}, {4, 0}, {5, 2}, {9, 2}};
  for (auto [type, rqm] : toRQM) EXPECT_EQ(HVXLinkManager::_getRQMLinkTypeFromHVXLinkType(type), rqm) << type;
  // The position in the list is the link type's value. Index 6 lies past the last known type and
  // checks the fallback name.
  const std::vector<std::string> names = {"None", "Fluxar", "InfraWifi", "TrexaWiFi", "TrexaWWAN", "Unknown",
                                          "UnexpectedType"};
  for (uint64_t type = 0; type < names.size(); ++type) EXPECT_EQ(HVXLinkManager::_getHVXLinkTypeString(type), names[type]);
}

// A cellular monitor whose radio access technology the test sets.
class NetworkChangesCellularMonitor final : public ::HVXCellularLinkMonitor {
 public:
  void addCellularLinkDelegate(const std::shared_ptr<HVXCellularLinkDelegate>&) override {}
  void removeCellularLinkDelegate(const std::shared_ptr<HVXCellularLinkDelegate>&) override {}
  bool setPacketNotificationFilterRemoteUniqueTag(const sockaddr*, const sockaddr*, uint32_t) override { return false; }
  void removePacketNotificationFilter() override {}
  bool dropIPPacketsLocalAddressRemoteAddressIsRelay(const std::vector<hvx::ValueDictionary>&, const sockaddr*,
                                                     const sockaddr*, bool) override {
    return false;
  }
  void updateProtocolQualityOfServiceLocalAddress(bool, const sockaddr*) override {}
  void currentCellularSignalStrengthSignalStrengthSignalGrade(int32_t*, int32_t*, int32_t*) override {}
  std::optional<std::string> cellularDataInterfaceName() const override { return std::nullopt; }
  // A nonzero value, so the query test can tell a reported technology from the 0 expected for the
  // default device.
  uint64_t radioAccessTechnology() const override { return 7; }
  uint32_t cellularMTU() const override { return 0; }
};

// The link type of a device's current link and, for a global link on cellular, the cellular
// monitor's radio technology; the default paired device gets its recorded type and never a radio
// technology, even on a cellular relay path.
TEST_F(LinkManagerNetworkChangesTest, LinkInformationFollowsTheKindOfTheDevicesCurrentLink) {
  hvx::Instances::installForTesting<::HVXCellularLinkMonitor>(std::make_shared<NetworkChangesCellularMonitor>());
  addGlobalLink(kLinkManagerDefaultKey, HVXLinkTypeTrexaWWAN);
  addGlobalLink(kLinkManagerPeerA, HVXLinkTypeTrexaWWAN);
  addGlobalLink("peer-wifi-relay", HVXLinkTypeTrexaWiFi);
  // A UDP link with its socket (IPv4, any port): usable once it serves its peers.
  auto udp = HVXUDPLink::initWithDeviceUniqueIDCbuuid(std::nullopt, std::string("peer-udp"));
  udp->setPort(0);
  ASSERT_TRUE(udp->newSocketWithIPVersionWantsQuidlWantsWiFiWantsCellular(0, false, true, false));
  ASSERT_TRUE(udp->setDestinationAddressToDeviceIDMap({}));
  manager_->fileLinkForDeviceIDLinkKey(udp, "peer-udp", kHVXLinkLocalUDPKey);
  manager_->linkDidConnectForDeviceUniqueIDCbuuid(udp, std::nullopt, std::string("peer-udp"));
  ASSERT_EQ(manager_->currentLinkForDeviceID("peer-udp"), udp);

  struct Case {
    const char* name;
    std::string deviceID;
    uint64_t linkType;
    uint64_t ratType;
  };
  const Case cases[] = {
      {"the default paired device: its recorded type alone", kLinkManagerDefaultKey, 4, 0},
      {"a global link on cellular: the monitor's radio technology", kLinkManagerPeerA, 4, 7},
      {"a global link over Wi-Fi: no radio technology", "peer-wifi-relay", 3, 0},
      {"a UDP link: infrastructure Wi-Fi", "peer-udp", 2, 0},
      {"no link", "no such device", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t type = 99;
    uint64_t rat = 99;
    manager_->currentLinkTypeAndRATTypeForDeviceID(&type, &rat, c.deviceID);
    EXPECT_EQ(type, c.linkType);
    EXPECT_EQ(rat, c.ratType);
  }
  // Either value may be left out.
  uint64_t type = 99;
  manager_->currentLinkTypeAndRATTypeForDeviceID(&type, nullptr, kLinkManagerPeerA);
  EXPECT_EQ(type, 4u);
}

// ---- the radio manager's recommendations ----

struct RecommendationCase {
  const char* name;
  std::string_view currentKey;  // the default device's current link, by key (its link type follows)
  bool preferMode;
  bool localAddress;
  bool connected;           // local connectivity last reported
  // Converted to a link type before it is compared or logged: 3 appears in the metric as
  // recommendedLinkType 1, and 0 as 4.
  uint64_t recommendedRQM;  // as the radio manager sends it
  bool preferModeAfter;
  // The complete text of the one metric expected, so an extra metric or a changed field fails the
  // case.
  std::string metric;
};

void PrintTo(const RecommendationCase& c, std::ostream* os) { *os << c.name; }

class LinkManagerRecommendation : public LinkManagerNetworkChangesTest,
                                  public ::testing::WithParamInterface<RecommendationCase> {};

TEST_P(LinkManagerRecommendation, LeavesPreferModeOnlyForBluetoothAndReportsTheStates) {
  const RecommendationCase& c = GetParam();
  manager_->setPreferInfraWiFiModeForTesting(c.preferMode);
  addLink(kLinkManagerDefaultKey, c.currentKey, 30);
  if (c.localAddress) manager_->setLocalWiFiAddressForTesting(platform::sockAddrFromText(kNetworkLocalAddress, 0));
  manager_->_connectivityChangedForDefaultDeviceIsCloudConnected(c.connected, false);
  // Throws away metrics from the set-up above, so the final comparison sees just those the
  // recommendation caused.
  takeMetrics();
  // If the manager has subscribed, the raw number goes through the exchange and takes the full
  // route. Otherwise the handler is called directly, and the conversion has to be done here
  // because it takes a link type.
  if (exchange_->subscribedRecommendationType()) {
    EXPECT_TRUE(exchange_->recommend(c.recommendedRQM));
  } else {
    manager_->_handleRQMLinkRecommendation(hvx::links::HVXLinkManager::_getHVXLinkTypeFromRQMLinkType(c.recommendedRQM));
  }
  engine_.runReady();
  EXPECT_EQ(manager_->doesDefaultDevicePreferInfraWiFi(), c.preferModeAfter);
  EXPECT_EQ(takeMetrics(), (std::vector<std::string>{c.metric}));
}

// Prefer mode ends in just the second case, where 3 converts to Bluetooth; the cellular
// recommendation leaves it on. The primary type follows the current link, 2 for local UDP and 1
// for Bluetooth. infraWiFiState is 0 in the case without a local address, and falls from 1 to 2 in
// the second case, where connectivity was reported lost.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkManagerRecommendation,
    ::testing::Values(
        RecommendationCase{"Wi-Fi recommended on Wi-Fi", kHVXLinkLocalUDPKey, true, true, true, 1, true,
                           "0x278008 QMTHVXRQMLinkRecommendation {recommendedLinkType = 2, primaryLinkType = 2, "
                           "fluxarState = 0, infraWiFiState = 1}"},
        RecommendationCase{"Bluetooth recommended on Wi-Fi in prefer mode", kHVXLinkLocalUDPKey, true, true, false, 3,
                           false,
                           "0x278008 QMTHVXRQMLinkRecommendation {recommendedLinkType = 1, primaryLinkType = 2, "
                           "fluxarState = 0, infraWiFiState = 2}"},
        RecommendationCase{"Bluetooth recommended outside prefer mode", kHVXLinkLocalUDPKey, false, false, true, 3,
                           false,
                           "0x278008 QMTHVXRQMLinkRecommendation {recommendedLinkType = 1, primaryLinkType = 2, "
                           "fluxarState = 0, infraWiFiState = 0}"},
        RecommendationCase{"cellular recommended in prefer mode", kHVXLinkLocalUDPKey, true, true, true, 0, true,
                           "0x278008 QMTHVXRQMLinkRecommendation {recommendedLinkType = 4, primaryLinkType = 2, "
                           "fluxarState = 0, infraWiFiState = 1}"},
        RecommendationCase{"on Bluetooth", kHVXLinkBTKey, false, true, true, 1, false,
                           "0x278008 QMTHVXRQMLinkRecommendation {recommendedLinkType = 2, primaryLinkType = 1, "
                           "fluxarState = 0, infraWiFiState = 2}"}));

TEST_F(LinkManagerNetworkChangesTest, ACellularTechnologyChangeReachesEveryGlobalLink) {
  auto first = addGlobalLink(kLinkManagerDefaultKey, HVXLinkTypeTrexaWWAN);
  auto second = addGlobalLink(kLinkManagerPeerA, HVXLinkTypeTrexaWiFi);
  // The second peer also has a Bluetooth LE link, which must not keep its global link from being
  // told. Each global link expects exactly one notice, whatever its own link type.
  addLink(kLinkManagerPeerA, kHVXLinkBTLEKey, 20);
  manager_->cellularRATDidChange();
  EXPECT_EQ(first->ratChanges, 1);
  EXPECT_EQ(second->ratChanges, 1);
}

}  // namespace
