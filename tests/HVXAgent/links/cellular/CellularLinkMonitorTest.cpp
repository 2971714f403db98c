// The cellular link monitor over the telephony simulator, on the test engine: the RAT mapping,
// the MTU, the data-status notifications while a filter is installed, the filter and drop
// dictionaries and missing telephony operations.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/links/cellular/HVXCellularLinkMonitor.h"
#include "platform/foundation/HVXSockAddrWrapper.h"
#include "platform/control/ControlCommandRegistry.h"
#include "platform/runtime/TestEngine.h"
#include "platform/telephony/TelephonyControlCommands.h"
#include "platform/telephony/TelephonyNames.h"
#include "platform/telephony/TelephonySimulator.h"

namespace {

using hvx::links::HVXCellularLinkMonitor;

// Counts the calls only; the tests read the new technology from the monitor itself.
class CellularMonitorCountingDelegate final : public HVXCellularLinkDelegate {
 public:
  void cellularRATDidChange() override { ++changes; }
  int changes = 0;
};

// A colon in the text selects IPv6, otherwise the text is read as IPv4. The port is given in host
// order and stored in network order, which is why the expectations below use htons.
HVXSockAddrWrapper cellularAddress(const char* text, uint16_t port) {
  sockaddr_storage storage{};
  if (std::string(text).find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    inet_pton(AF_INET6, text, &v6->sin6_addr);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    inet_pton(AF_INET, text, &v4->sin_addr);
  }
  return HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&storage));
}

int64_t cellularInt(const hvx::ValueDictionary& dictionary, std::string_view key) {
  const hvx::Value* value = dictionary.find(key);
  // A missing key and a value that is not an integer both give -999999, which none of the expected
  // values equals, so a failed lookup shows up as a mismatch instead of a null dereference.
  return value && value->int64Value() ? *value->int64Value() : -999999;
}

class CellularLinkMonitorTest : public ::testing::Test {
 protected:
  std::shared_ptr<HVXCellularLinkMonitor> makeMonitor(platform::TelephonyConfiguration configuration) {
    platform::TelephonySimulator::Options options;
    options.configuration = std::move(configuration);
    options.postReady = [](const std::string&) {};
    options.deviceNumber = [] { return std::optional<std::string>(); };
    // Replaces the simulator of an earlier call, so in the table tests simulator_ is the one
    // behind the latest monitor.
    simulator_ = platform::TelephonySimulator::create(std::move(options));
    std::shared_ptr<HVXCellularLinkMonitor> monitor = HVXCellularLinkMonitor::create(simulator_);
    // Runs the work that is already queued on the engine, so the tests start from a settled
    // monitor.
    engine_.runReady();
    return monitor;
  }
  // Passing std::nullopt for the technology or indicator stands for a service that gives no text.
  // The interface name is fixed, and the MTU is 1400 unless a test chooses another.
  static platform::TelephonyConfiguration configured(std::optional<std::string> technology,
                                                     std::optional<std::string> indicator, uint32_t mtu = 1400) {
    platform::TelephonyConfiguration configuration;
    configuration.radioTechnology = std::move(technology);
    configuration.dataIndicator = std::move(indicator);
    configuration.dataInterface = "pdp_ip0";
    configuration.mtu = mtu;
    return configuration;
  }
  // Installs a filter for an IPv4 pair, so that data-status changes are posted.
  static bool installFilter(HVXCellularLinkMonitor& monitor, uint32_t tag = 7) {
    // The local address goes first. In the stored filter it ends up as the destination and the
    // remote one as the source, so the filter describes incoming packets; the filter test below
    // checks this.
    return monitor.setPacketNotificationFilterRemoteUniqueTag(cellularAddress("10.0.0.2", 128).sa(),
                                                              cellularAddress("192.0.2.9", 3478).sa(), tag);
  }

  // Declared before the simulator so that it is destroyed after it.
  platform::TestEngine engine_;
  std::shared_ptr<platform::TelephonySimulator> simulator_;
};

// One row of the technology table: the two texts the service gives and the RAT the monitor must
// derive from them.
struct CellularRATCase {
  const char* technology;  // none: no text
  const char* indicator;
  uint64_t rat;
};

TEST_F(CellularLinkMonitorTest, TechnologyTextAndIndicatorGiveTheRAT) {
  // The indicator matters only for UTRAN here: 3G, 3.5G and 3.75G raise it to HSPA+, while LTE or
  // no indicator leaves it at UMTS. The lower-case "utran", "3g" and "lte" rows show that case is
  // ignored. A text that is not recognised gives the same unknown RAT as no text.
  const CellularRATCase cases[] = {
      {"UTRAN", "3.5G", HVXRATHSPAPlus}, {"utran", "3g", HVXRATHSPAPlus}, {"UTRAN", "3.75G", HVXRATHSPAPlus},
      {"UTRAN", nullptr, HVXRATUMTS},    {"UTRAN", "LTE", HVXRATUMTS},    {"GSM", nullptr, HVXRATGSM},
      {"GSMCompact", nullptr, HVXRATGSM}, {"CDMA1x", nullptr, HVXRAT1x},   {"CDMAEVDO", nullptr, HVXRATCDMA2000},
      {"eHRPD", nullptr, HVXRATCDMA2000}, {"lte", nullptr, HVXRATLTE},     {"TDSCDMA", nullptr, HVXRATTDSCDMA},
      {"WiMAX", nullptr, HVXRATUnknown}, {nullptr, nullptr, HVXRATUnknown},
  };
  for (const CellularRATCase& c : cases) {
    SCOPED_TRACE(std::string(c.technology ? c.technology : "(none)") + "/" + (c.indicator ? c.indicator : "-"));
    // A null pointer must become an empty optional, because building a std::string from null is
    // undefined.
    auto toText = [](const char* text) { return text ? std::optional<std::string>(text) : std::nullopt; };
    std::shared_ptr<HVXCellularLinkMonitor> monitor = makeMonitor(configured(toText(c.technology), toText(c.indicator)));
    EXPECT_EQ(monitor->radioAccessTechnology(), c.rat);
    EXPECT_EQ(monitor->cellularDataInterfaceName(), "pdp_ip0");
    EXPECT_EQ(monitor->cellularMTU(), 1400u);
  }
}

TEST_F(CellularLinkMonitorTest, AnUnknownTextCountsAsAChangeOnlyFromAnotherRAT) {
  std::shared_ptr<HVXCellularLinkMonitor> monitor = makeMonitor(configured("LTE", std::nullopt));
  simulator_->setCellularData("WiMAX", std::nullopt);
  // The return value tells whether the stored RAT changed, not whether the text did. LTE to
  // "WiMAX" goes from LTE to unknown and counts; "WiMAX" to "Satellite" maps unknown to unknown
  // and does not.
  EXPECT_TRUE(monitor->_updateRadioAccessTechnology());
  EXPECT_EQ(monitor->radioAccessTechnology(), HVXRATUnknown);
  simulator_->setCellularData("Satellite", std::nullopt);
  EXPECT_FALSE(monitor->_updateRadioAccessTechnology());
}

TEST_F(CellularLinkMonitorTest, AnMTUOfZeroLeavesTheStoredOne) {
  std::shared_ptr<HVXCellularLinkMonitor> monitor = makeMonitor(configured("LTE", std::nullopt, 0));
  // With nothing stored yet, a reported zero simply leaves the MTU at zero.
  EXPECT_EQ(monitor->cellularMTU(), 0u);
  simulator_->setCellularMTU(1350);
  monitor->_updateCellularMTU();
  EXPECT_EQ(monitor->cellularMTU(), 1350u);
  simulator_->setCellularMTU(0);
  monitor->_updateCellularMTU();
  // The zero is taken as "no answer" and not as a new value, so 1350 from the previous update
  // stays.
  EXPECT_EQ(monitor->cellularMTU(), 1350u);
}

// One change of the data status, applied to a monitor that starts at UMTS with an MTU of 1400, and
// what must hold after it.
struct CellularNotificationCase {
  const char* name;
  bool filterInstalled;
  const char* technology;
  std::optional<std::string> indicator;
  uint64_t ratAfter;
  int delegateCalls;
  uint32_t mtuAfter;
};

TEST_F(CellularLinkMonitorTest, DataStatusChangesAreFollowedWhileAFilterIsInstalled) {
  // The "no-data indicator" row must change nothing, not even the MTU, though the simulator
  // already has 1300. The "same RAT, new MTU" row shows that the MTU is read again even when the
  // RAT stays, and that the delegate is called for a RAT change alone. Without a filter the
  // monitor hears of neither change.
  const CellularNotificationCase cases[] = {
      {"no-data indicator", true, "LTE", std::string(platform::kTelephonyDataIndicatorNone), HVXRATUMTS, 0, 1400},
      {"LTE", true, "LTE", std::string("LTE"), HVXRATLTE, 1, 1300},
      {"same RAT, new MTU", true, "UTRAN", std::string("LTE"), HVXRATUMTS, 0, 1300},
      {"no indicator", true, "GSM", std::nullopt, HVXRATGSM, 1, 1300},
      {"no filter installed", false, "LTE", std::string("LTE"), HVXRATUMTS, 0, 1400},
  };
  for (const CellularNotificationCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<HVXCellularLinkMonitor> monitor = makeMonitor(configured("UTRAN", std::nullopt));
    auto delegate = std::make_shared<CellularMonitorCountingDelegate>();
    monitor->addCellularLinkDelegate(delegate);
    // Added twice on purpose: the delegate must be held once, or each RAT change would be counted
    // twice.
    monitor->addCellularLinkDelegate(delegate);
    // Lets any queued additions run before the count is read.
    engine_.runReady();
    EXPECT_EQ(monitor->delegateCount(), 1u);
    if (c.filterInstalled) {
      ASSERT_TRUE(installFilter(*monitor));
    }

    // Both values are set before the engine runs, so the new MTU is in place by the time the
    // monitor handles the change.
    simulator_->setCellularMTU(1300);
    simulator_->setCellularData(c.technology, c.indicator);
    engine_.runReady();

    EXPECT_EQ(monitor->radioAccessTechnology(), c.ratAfter);
    EXPECT_EQ(delegate->changes, c.delegateCalls);
    EXPECT_EQ(monitor->cellularMTU(), c.mtuAfter);
  }
}

TEST_F(CellularLinkMonitorTest, TheDataCommandChangesThePathAndPostsTheNotification) {
  std::shared_ptr<HVXCellularLinkMonitor> monitor = makeMonitor(configured("UTRAN", std::nullopt));
  platform::ControlCommandRegistry registry;
  ASSERT_TRUE(platform::addTelephonyControlCommands(registry, [this] { return simulator_; }));
  // The filter is needed here too: without it the command would change the simulator, but the
  // monitor would not follow.
  ASSERT_TRUE(installFilter(*monitor));
  std::vector<platform::ControlReply> replies;
  auto run = [&](std::vector<std::string> words) {
    registry.dispatch(platform::ControlRequest("telephony", std::move(words)),
                      platform::ControlResponder([&](platform::ControlReply reply) { replies.push_back(reply); }));
    // Runs what the command queued, so that each run() ends with its reply stored and the monitor
    // up to date.
    engine_.runReady();
  };
  run({"data", "LTE", "LTE", "1280"});
  EXPECT_EQ(monitor->radioAccessTechnology(), HVXRATLTE);
  EXPECT_EQ(monitor->cellularMTU(), 1280u);
  // An MTU of 70000 is refused, and so is a command without its arguments. Both must still be
  // answered, and the 1280 set by the first command has to survive them.
  run({"data", "LTE", "LTE", "70000"});
  run({"data"});
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_TRUE(replies[0].ok);
  EXPECT_FALSE(replies[1].ok);
  EXPECT_FALSE(replies[2].ok);
  EXPECT_EQ(monitor->cellularMTU(), 1280u);
}

TEST_F(CellularLinkMonitorTest, RemovedFilterStopsFollowingAndRemovedDelegateHearsNothing) {
  std::shared_ptr<HVXCellularLinkMonitor> monitor = makeMonitor(configured("UTRAN", std::nullopt));
  auto delegate = std::make_shared<CellularMonitorCountingDelegate>();
  monitor->addCellularLinkDelegate(delegate);
  ASSERT_TRUE(installFilter(*monitor));
  // The filter and the registration for notifications come and go together: one registration after
  // installing, none after removing.
  EXPECT_EQ(simulator_->cellularRecord().registrations, 1u);
  monitor->removePacketNotificationFilter();
  EXPECT_FALSE(simulator_->cellularRecord().filter);
  EXPECT_EQ(simulator_->cellularRecord().registrations, 0u);
  simulator_->setCellularData("LTE", std::string("LTE"));
  engine_.runReady();
  // The simulator is on LTE by now, but the monitor keeps UMTS because it no longer listens.
  EXPECT_EQ(monitor->radioAccessTechnology(), HVXRATUMTS);

  ASSERT_TRUE(installFilter(*monitor));
  monitor->removeCellularLinkDelegate(delegate);
  simulator_->setCellularData("LTE", std::string("LTE"));
  engine_.runReady();
  // The RAT does move this time, so the count of zero below comes from the removed delegate and
  // not from a monitor that missed the change.
  EXPECT_EQ(monitor->radioAccessTechnology(), HVXRATLTE);
  EXPECT_EQ(delegate->changes, 0);
}

TEST_F(CellularLinkMonitorTest, FilterCarriesThePairAndMixedFamiliesAreRefused) {
  std::shared_ptr<HVXCellularLinkMonitor> monitor = makeMonitor(configured("LTE", std::nullopt));
  ASSERT_TRUE(installFilter(*monitor, 0x01020304));
  // A copy of the filter, kept to compare with after the refused attempt further down.
  std::optional<hvx::ValueDictionary> filter = simulator_->cellularRecord().filter;
  ASSERT_TRUE(filter);
  const hvx::Value* entry = filter->find(platform::kTelephonyQoSIPv4FamilyKey);
  ASSERT_TRUE(entry && entry->dictionaryValue());
  const hvx::ValueDictionary& fields = *entry->dictionaryValue();
  // The tag is stored in network order: on a little-endian host 0x01020304 reads back as
  // 0x04030201.
  EXPECT_EQ(cellularInt(fields, platform::kTelephonyQoSUniqueTagKey), static_cast<int32_t>(htonl(0x01020304)));
  // Port 128 is stored as 0x0080, which reads as a negative 16-bit number on this host.
  EXPECT_EQ(cellularInt(fields, platform::kTelephonyQoSDestinationPortKey), static_cast<int16_t>(htons(128)));
  // Also negative when read as a signed 16-bit number: 3478 is 0x0D96, swapped 0x960D, which gives
  // -27123 on a little-endian host.
  EXPECT_EQ(cellularInt(fields, platform::kTelephonyQoSSourcePortKey), static_cast<int16_t>(htons(3478)));
  EXPECT_EQ(*fields.find(platform::kTelephonyQoSDestinationIPKey)->dataValue(), (hvx::Data{10, 0, 0, 2}));
  EXPECT_EQ(*fields.find(platform::kTelephonyQoSSourceIPKey)->dataValue(), (hvx::Data{192, 0, 2, 9}));

  // An IPv4 local address with an IPv6 remote one. The refusal has to come before anything is
  // touched: the old filter stays in the service and in the monitor, and the install count stays
  // at one.
  EXPECT_FALSE(monitor->setPacketNotificationFilterRemoteUniqueTag(cellularAddress("10.0.0.2", 1).sa(),
                                                                   cellularAddress("2001:db8::9", 2).sa(), 9));
  EXPECT_EQ(simulator_->cellularRecord().filter, filter);
  EXPECT_EQ(monitor->notificationRegInfo(), filter);
  EXPECT_EQ(simulator_->cellularRecord().filterInstalls, 1u);
}

// A drop request for one payload. Only the offset varies between the tests; the other fields have
// distinct values, so that a mixed-up field would show.
hvx::ValueDictionary cellularPayload(int64_t offset) {
  hvx::ValueDictionary payload;
  payload.set(HVXDataChannelQualityOfServiceOffsetBytesKey, hvx::Value(offset));
  payload.set(HVXDataChannelQualityOfServicePayloadTypeKey, hvx::Value(int64_t{100}));
  payload.set(HVXDataChannelQualityOfServiceTransactionIDKey, hvx::Value(int64_t{0x1234}));
  payload.set(HVXDataChannelQualityOfServiceTimestampValueKey, hvx::Value(int64_t{0x01020304}));
  payload.set(HVXDataChannelQualityOfServiceDropOperationKey, hvx::Value(int64_t{2}));
  return payload;
}

TEST_F(CellularLinkMonitorTest, DropRequestThroughARelayOverIPv6) {
  std::shared_ptr<HVXCellularLinkMonitor> monitor = makeMonitor(configured("LTE", std::nullopt));
  HVXSockAddrWrapper local = cellularAddress("2001:db8::1", 16402);
  HVXSockAddrWrapper remote = cellularAddress("2001:db8::2", 3478);
  ASSERT_TRUE(monitor->dropIPPacketsLocalAddressRemoteAddressIsRelay({cellularPayload(12)}, local.sa(), remote.sa(),
                                                                      true));
  ASSERT_EQ(simulator_->cellularRecord().drops.size(), 1u);
  ASSERT_EQ(simulator_->cellularRecord().drops[0].size(), 1u);
  const hvx::ValueDictionary drop = simulator_->cellularRecord().drops[0][0];
  // The family is given as 2 for IPv6 and 1 for IPv4, as in the quality reports below, and not as
  // an AF_ constant.
  EXPECT_EQ(cellularInt(drop, platform::kTelephonyQoSFamilyKey), 2);
  // The caller's offset counts from the payload, the service's from the start of the IP packet. 40
  // bytes of IPv6 header and 8 of UDP make 48, and the relay adds 4, so 52 + 12 = 64.
  EXPECT_EQ(cellularInt(drop, platform::kTelephonyQoSOffsetBytesKey), 52 + 12);
  // Here the local address is the source, the reverse of the filter, as the packets to drop are
  // outgoing.
  EXPECT_EQ(cellularInt(drop, platform::kTelephonyQoSSourcePortKey), htons(16402));
  // Ports are unsigned here, unlike in the filter: on a little-endian host 3478 is 38413 in this
  // dictionary and -27123 in that one.
  EXPECT_EQ(cellularInt(drop, platform::kTelephonyQoSDestinationPortKey), htons(3478));
  // The payload type goes through unswapped, whereas the transaction ID, timestamp and drop
  // operation are put in network order.
  EXPECT_EQ(cellularInt(drop, platform::kTelephonyQoSPayloadTypeKey), 100);
  EXPECT_EQ(cellularInt(drop, platform::kTelephonyQoSTransactionIDKey), htons(0x1234));
  EXPECT_EQ(cellularInt(drop, platform::kTelephonyQoSTimestampValueKey), htonl(0x01020304));
  EXPECT_EQ(cellularInt(drop, platform::kTelephonyQoSDropOperationKey), htons(2));
}

TEST_F(CellularLinkMonitorTest, AnOffsetBeyondTheEightBitFieldLeavesThePayloadOut) {
  std::shared_ptr<HVXCellularLinkMonitor> monitor = makeMonitor(configured("LTE", std::nullopt));
  HVXSockAddrWrapper local = cellularAddress("10.0.0.2", 5000);
  HVXSockAddrWrapper remote = cellularAddress("192.0.2.9", 6000);
  // 28 + 100 = 128 would wrap to -128.
  EXPECT_FALSE(
      monitor->dropIPPacketsLocalAddressRemoteAddressIsRelay({cellularPayload(100)}, local.sa(), remote.sa(), false));
  EXPECT_TRUE(simulator_->cellularRecord().drops.empty());
  // An offset that doesn't fit costs only its own payload: 28 + 99 = 127 is the largest that still
  // fits, so one of the two is sent. Only when none is left, as in the call above, does the
  // request fail without reaching the service.
  ASSERT_TRUE(monitor->dropIPPacketsLocalAddressRemoteAddressIsRelay({cellularPayload(100), cellularPayload(99)},
                                                                      local.sa(), remote.sa(), false));
  ASSERT_EQ(simulator_->cellularRecord().drops.at(0).size(), 1u);
  EXPECT_EQ(cellularInt(simulator_->cellularRecord().drops[0][0], platform::kTelephonyQoSOffsetBytesKey), 127);
  // An empty list and a missing local address are refused as well.
  EXPECT_FALSE(monitor->dropIPPacketsLocalAddressRemoteAddressIsRelay({}, local.sa(), remote.sa(), false));
  EXPECT_FALSE(monitor->dropIPPacketsLocalAddressRemoteAddressIsRelay({cellularPayload(1)}, nullptr, remote.sa(), false));
}

TEST_F(CellularLinkMonitorTest, QualityReportsNameTheLocalFamily) {
  std::shared_ptr<HVXCellularLinkMonitor> monitor = makeMonitor(configured("LTE", std::nullopt));
  monitor->updateProtocolQualityOfServiceLocalAddress(true, cellularAddress("2001:db8::1", 1).sa());
  monitor->updateProtocolQualityOfServiceLocalAddress(false, cellularAddress("10.0.0.1", 1).sa());
  // With no local address there is no family to name, so this call must add no report; the list
  // below has two entries for three calls.
  monitor->updateProtocolQualityOfServiceLocalAddress(false, nullptr);
  EXPECT_EQ(simulator_->cellularRecord().qualityReports,
            (std::vector<std::pair<bool, int64_t>>{{true, 2}, {false, 1}}));
}

TEST_F(CellularLinkMonitorTest, MissingOperationsAreSkipped) {
  platform::TelephonyConfiguration configuration = configured("LTE", std::nullopt);
  // Takes away each data operation that the monitor is asked for below. The configuration still
  // holds an interface name, LTE and an MTU of 1400, so the empty answers can only come from the
  // missing operations.
  configuration.missingDataOperations = {"data-interface-name", "radio-technology",        "current-mtu",
                                         "packet-notification-filter", "drop-ip-packets", "protocol-quality-of-service"};
  std::shared_ptr<HVXCellularLinkMonitor> monitor = makeMonitor(configuration);
  EXPECT_EQ(monitor->cellularDataInterfaceName(), std::nullopt);
  EXPECT_EQ(monitor->radioAccessTechnology(), HVXRATUnknown);
  EXPECT_EQ(monitor->cellularMTU(), 0u);
  EXPECT_FALSE(installFilter(*monitor));
  EXPECT_FALSE(monitor->dropIPPacketsLocalAddressRemoteAddressIsRelay(
      {cellularPayload(1)}, cellularAddress("10.0.0.2", 1).sa(), cellularAddress("10.0.0.3", 1).sa(), false));
  // Has no result to check; it must return normally and leave no quality report in the record.
  monitor->updateProtocolQualityOfServiceLocalAddress(true, cellularAddress("10.0.0.2", 1).sa());
  platform::TelephonySimulator::CellularRecord record = simulator_->cellularRecord();
  EXPECT_FALSE(record.filter);
  EXPECT_TRUE(record.drops.empty());
  EXPECT_TRUE(record.qualityReports.empty());
}

TEST_F(CellularLinkMonitorTest, WithoutATelephonyServiceEverythingIsANoOp) {
  // A null service is allowed: the monitor is created all the same, has no connection and gives
  // empty answers.
  std::shared_ptr<HVXCellularLinkMonitor> monitor = HVXCellularLinkMonitor::create(nullptr);
  engine_.runReady();
  EXPECT_FALSE(monitor->hasConnection());
  EXPECT_EQ(monitor->cellularDataInterfaceName(), std::nullopt);
  EXPECT_EQ(monitor->radioAccessTechnology(), 0u);
  EXPECT_FALSE(installFilter(*monitor));
  // Start at 5 so that the check can see the call leaves its out-parameters alone, which zeros
  // would not tell apart from a reset.
  int32_t raw = 5, strength = 5, grade = 5;
  monitor->currentCellularSignalStrengthSignalStrengthSignalGrade(&raw, &strength, &grade);
  EXPECT_EQ(std::vector<int32_t>({raw, strength, grade}), std::vector<int32_t>({5, 5, 5}));
}

TEST_F(CellularLinkMonitorTest, SignalStrengthComesFromTheService) {
  platform::TelephonyConfiguration configuration = configured("LTE", std::nullopt);
  // Only the grade is set by this test; the -70 and 80 expected below come from what the simulator
  // supplies otherwise.
  configuration.signalGrade = 4;
  std::shared_ptr<HVXCellularLinkMonitor> monitor = makeMonitor(configuration);
  int32_t raw = 0, strength = 0, grade = 0;
  monitor->currentCellularSignalStrengthSignalStrengthSignalGrade(&raw, &strength, &grade);
  // Compared as one vector, so that a failure prints the three values together.
  EXPECT_EQ(std::vector<int32_t>({raw, strength, grade}), std::vector<int32_t>({-70, 80, 4}));
}

}  // namespace
