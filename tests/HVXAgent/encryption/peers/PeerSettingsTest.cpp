// The manager's settings from the server bags and the debugging defaults, the cache times of
// ID-status results, and the report of back-off changes on bag loads.
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "HVXAgent/encryption/peers/HVXBagUtilities.h"
#include "platform/device/NetworkChangeNotifier.h"
#include "platform/device/PXDeviceSupport.h"
#include "tests/HVXAgent/encryption/peers/PeerCacheFixture.h"

namespace hvx::peers_test {
namespace {

// The settings are static functions that look at the current bag and debugging defaults on each
// call, so the tests change a source and simply read again. setBag(0, ...) loads the directory
// server's bag and setBag(1, ...) the messaging one. Values out of range are brought to a bound or
// replaced by a default, and the debugging defaults can switch a mode on without any bag value.
// The later tests follow settings into cache times, into log reports on bag loads and into the
// choice of the cellular link.
class PeerSettingsTest : public PeerCacheFixture {};

// `read` is a function and not a value because the table is built before any bag is set; the
// setting has to be read inside the test body.
struct SettingCase {
  const char* name;
  ValueDictionary bag;  // the directory server's
  std::function<double()> read;
  double expected;
};

// gtest finds this function by argument lookup, so it must stay in the namespace of SettingCase.
// Without it a failing row would be printed as raw bytes instead of its name.
void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from gtest's Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class Settings : public PeerSettingsTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(Settings, ReadTheBagWithTheirDefaultsAndBounds) {
  setBag(0, GetParam().bag);
  EXPECT_DOUBLE_EQ(GetParam().read(), GetParam().expected);
}

// These wrappers turn counts, intervals and flags into double, with flags as 1 or 0, so that one
// table and one comparison can serve them all.
double maxSenderRetries() { return static_cast<double>(Manager::serverBackoffModeMaxSenderRetries()); }
double receiverRetryInterval() { return static_cast<double>(Manager::serverBackoffModeReceiverRetryInterval()); }
double badSignatureRetries() { return static_cast<double>(Manager::queryRetryNumberForBadSignature()); }
double badSignatureInterval() { return Manager::queryRetryIntervalForBadSignature(); }
double badSignatureRetryEnabled() { return Manager::isQueryRetryForBadSignatureEnabled() ? 1 : 0; }
double selfTokens() { return Manager::shouldUseSelfTokens() ? 1 : 0; }
double backoff() { return Manager::isServerBackoffModeActive() ? 1 : 0; }

const char* const kMaxRetries = "vc-disaster-sender-max-retries";
const char* const kReceiverInterval = "vc-disaster-receiver-retry-interval";
const char* const kRetryInterval = "id-query-bad-signature-retry-interval";
const char* const kRetryNumber = "id-query-bad-signature-retry-number";
const char* const kRetryEnabled = "id-query-bad-signature-retry-enabled";

INSTANTIATE_TEST_SUITE_P(
    Table, Settings,
    ::testing::Values(
        SettingCase{"max sender retries missing", {}, maxSenderRetries, 0},
        SettingCase{"max sender retries 7", {{kMaxRetries, int64_t{7}}}, maxSenderRetries, 7},
        SettingCase{"max sender retries 40", {{kMaxRetries, int64_t{40}}}, maxSenderRetries, 15},
        SettingCase{"max sender retries negative", {{kMaxRetries, int64_t{-3}}}, maxSenderRetries, 0},
        SettingCase{"max sender retries as a real", {{kMaxRetries, 3.9}}, maxSenderRetries, 3},
        SettingCase{"max sender retries as text", {{kMaxRetries, "7"}}, maxSenderRetries, 0},
        SettingCase{"receiver interval missing", {}, receiverRetryInterval, 300},
        SettingCase{"receiver interval 5000", {{kReceiverInterval, int64_t{5000}}}, receiverRetryInterval, 1800},
        SettingCase{"receiver interval 0", {{kReceiverInterval, int64_t{0}}}, receiverRetryInterval, 0},
        SettingCase{"receiver interval 60", {{kReceiverInterval, int64_t{60}}}, receiverRetryInterval, 60},
        SettingCase{"receiver interval huge real", {{kReceiverInterval, 1e300}}, receiverRetryInterval, 1800},
        SettingCase{"bad-signature interval missing", {}, badSignatureInterval, 5},
        SettingCase{"bad-signature interval 12.5", {{kRetryInterval, 12.5}}, badSignatureInterval, 12.5},
        SettingCase{"bad-signature interval whole", {{kRetryInterval, int64_t{8}}}, badSignatureInterval, 8},
        SettingCase{"bad-signature interval 0", {{kRetryInterval, int64_t{0}}}, badSignatureInterval, 1},
        SettingCase{"bad-signature interval negative", {{kRetryInterval, -4.0}}, badSignatureInterval, 1},
        SettingCase{"bad-signature interval 0.2", {{kRetryInterval, 0.2}}, badSignatureInterval, 1},
        SettingCase{"bad-signature interval not finite",
                    {{kRetryInterval, std::numeric_limits<double>::infinity()}}, badSignatureInterval, 5},
        SettingCase{"bad-signature interval an hour", {{kRetryInterval, int64_t{3600}}}, badSignatureInterval, 3600},
        SettingCase{"bad-signature interval past an hour", {{kRetryInterval, 3600.5}}, badSignatureInterval, 5},
        SettingCase{"bad-signature interval of years", {{kRetryInterval, 1e12}}, badSignatureInterval, 5},
        SettingCase{"bad-signature retries missing", {}, badSignatureRetries, 1},
        SettingCase{"bad-signature retries 3", {{kRetryNumber, int64_t{3}}}, badSignatureRetries, 3},
        SettingCase{"bad-signature retries 10", {{kRetryNumber, int64_t{10}}}, badSignatureRetries, 10},
        SettingCase{"bad-signature retries 11", {{kRetryNumber, int64_t{11}}}, badSignatureRetries, 1},
        SettingCase{"bad-signature retries 2^63-1", {{kRetryNumber, std::numeric_limits<int64_t>::max()}},
                    badSignatureRetries, 1},
        SettingCase{"bad-signature retries negative", {{kRetryNumber, int64_t{-4}}}, badSignatureRetries, 0},
        SettingCase{"bad-signature retry enabled missing", {}, badSignatureRetryEnabled, 1},
        SettingCase{"bad-signature retry disabled", {{kRetryEnabled, false}}, badSignatureRetryEnabled, 0},
        SettingCase{"bad-signature retry disabled by 0", {{kRetryEnabled, int64_t{0}}}, badSignatureRetryEnabled, 0},
        SettingCase{"self tokens missing", {}, selfTokens, 0},
        SettingCase{"self tokens 1", {{"vc-disaster-sender-self-tokens", int64_t{1}}}, selfTokens, 1},
        SettingCase{"self tokens 0", {{"vc-disaster-sender-self-tokens", int64_t{0}}}, selfTokens, 0},
        SettingCase{"backoff missing", {}, backoff, 0},
        SettingCase{"backoff from the bag", {{"debilitated-mode", true}}, backoff, 1}));

TEST_F(PeerSettingsTest, TheDebuggingDefaultsForceTheModes) {
  // Both modes are off first, so it is the two defaults set next that turn them on.
  EXPECT_FALSE(Manager::shouldUseSelfTokens());
  EXPECT_FALSE(Manager::isServerBackoffModeActive());
  setDebugDefault("ForceSelfTokens", Value(true));
  setDebugDefault("DebiliatedMode", Value(true));
  EXPECT_TRUE(Manager::shouldUseSelfTokens());
  EXPECT_TRUE(Manager::isServerBackoffModeActive());
  EXPECT_TRUE(log_->containsText("***** Forcing self tokens mode *****"));
  EXPECT_TRUE(log_->containsText("***** Forcing debiliated mode *****"));
}

// A debugging default that anyone may write is not honoured.
TEST_F(PeerSettingsTest, DebuggingDefaultsFromAnUntrustedFileAreIgnored) {
  setDebugDefault("ForceSelfTokens", Value(true));
  // A second default with a visible effect: if it were honoured, the refresh date below would be
  // 30 seconds away.
  setDebugDefault("HVXIDRefreshExpiry", Value(int64_t{30}));
  const std::filesystem::path file = root_.path() / "prefs" / "com.vexlo.hvx.plist";
  // The option `add` leaves the file's other permissions as they are, so write access for others
  // is the only thing that changes.
  std::filesystem::permissions(file, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
  EXPECT_FALSE(Manager::shouldUseSelfTokens());
  const double now = platform::Clock::now();
  ASSERT_TRUE(store(kPeer, {DeviceRecord::numbered(1)}));
  // The refresh date is the usual 1800 seconds ahead. The exact comparison relies on the clock not
  // moving between reading `now` and storing the record.
  EXPECT_DOUBLE_EQ(manager_->entryForTesting(kPeer, kMe, kMessaging)->refreshDates[0].secondsSince2001, now + 1800);
}

// Cache times of lookup results from the messaging bag: the per-service key first, when above 0.
TEST_F(PeerSettingsTest, CacheTimesOfIDStatusResults) {
  struct CacheCase {
    const char* name;
    ValueDictionary bag;
    uint64_t status;
    double seconds;
  };
  const std::vector<CacheCase> cases = {
      {"invalid, nothing in the bag", {}, 2, 120},
      {"invalid, service key 0, general 500",
       {{"tv-peer-lookup-negative-cache-time-com.vexlo.torvik", int64_t{0}},
        {"tv-peer-lookup-negative-cache-time", int64_t{500}}},
       2, 500},
      {"invalid, service key 42.5",
       {{"tv-peer-lookup-negative-cache-time-com.vexlo.torvik", 42.5},
        {"tv-peer-lookup-negative-cache-time", int64_t{500}}},
       2, 42.5},
      {"invalid, another service's key", {{"tv-peer-lookup-negative-cache-time-com.vexlo.pellux", int64_t{9}}}, 2,
       120},
      {"unknown status, nothing in the bag", {}, 7, 60},
      {"unknown, general -5", {{"tv-peer-lookup-unknown-cache-time", int64_t{-5}}}, 0, 60},
      {"unknown, service key", {{"tv-peer-lookup-unknown-cache-time-com.vexlo.torvik", int64_t{33}}}, 3, 33},
      // A lifetime above a week (or not finite) counts as none: the next key, then the built-in time.
      {"invalid, service key of a year",
       {{"tv-peer-lookup-negative-cache-time-com.vexlo.torvik", int64_t{31536000}},
        {"tv-peer-lookup-negative-cache-time", int64_t{500}}},
       2, 500},
      {"invalid, general of a week", {{"tv-peer-lookup-negative-cache-time", int64_t{604800}}}, 2, 604800},
      {"invalid, general past a week", {{"tv-peer-lookup-negative-cache-time", 604800.5}}, 2, 120},
      {"unknown, general endless",
       {{"tv-peer-lookup-unknown-cache-time", std::numeric_limits<double>::infinity()}}, 0, 60},
  };
  for (const CacheCase& c : cases) {
    SCOPED_TRACE(c.name);
    setBag(1, c.bag);
    EXPECT_DOUBLE_EQ(manager_->timeToCacheURIFromURIServiceForStatus(kPeer, kMe, kMessaging, c.status), c.seconds);
    EXPECT_DOUBLE_EQ(HVXBagUtilities::timeToCacheResultsForIDStatusForService(c.status, kMessaging), c.seconds);
  }
  setBag(1, {{"tv-peer-lookup-negative-cache-time", int64_t{500}}});
  EXPECT_DOUBLE_EQ(Manager::timeToCacheNegativeResultsForService(""), 500) << "no service, the general key";
  EXPECT_DOUBLE_EQ(Manager::timeToCacheUnknownResultsForService(""), 60);
}

// Each bag load that changes the back-off mode reports it once; one that does not reports nothing.
TEST_F(PeerSettingsTest, BagLoadsReportBackoffChanges) {
  // Counts log lines whose whole text matches, for the word "entered" or "left". The log is not
  // cleared in this test, so the counts add up over all the bag loads.
  auto reports = [this](const char* word) {
    size_t count = 0;
    for (const LogRecord& record : log_->records()) {
      if (record.text == std::string("Qalmo Debilitated Mode - Qalmo server has ") + word + " debilitated mode.") {
        ++count;
      }
    }
    return count;
  };
  // A missing key and an explicit false both mean off, so going from one to the other is no change
  // and must not be reported.
  setBag(0, {});
  setBag(0, {{"debilitated-mode", false}});
  EXPECT_EQ(reports("entered") + reports("left"), 0u);
  setBag(0, {{"debilitated-mode", true}});
  // The same value again: the report follows a change of mode, not each load.
  setBag(0, {{"debilitated-mode", true}});
  EXPECT_EQ(reports("entered"), 1u);
  // Leaving the key out is enough to end the mode; the bag need not say false.
  setBag(0, {});
  EXPECT_EQ(reports("left"), 1u);
  EXPECT_TRUE(log_->containsText("Bag loaded notification! Is in backoff mode changed to NO"));
  // The messaging bag's loads are heard too, and tell the same mode.
  setBag(1, {});
  // Still one "entered" and one "left" in total, so the load of the messaging bag added no report.
  EXPECT_EQ(reports("entered") + reports("left"), 2u);
}

// Queries are forced onto the cellular link only when the device wants it and that link works.
TEST_F(PeerSettingsTest, CellularQueriesAreForcedOnlyOverAUsableCellularLink) {
  struct CellularCase {
    bool wants;
    int64_t cellularQuality;
    bool forced;
  };
  // A good link does not matter when the device does not want it, and the wish does not matter
  // with quality 0. Quality 1 is already enough.
  for (const CellularCase& c : {CellularCase{false, 2, false}, CellularCase{true, 0, false},
                                CellularCase{true, 1, true}}) {
    SCOPED_TRACE(std::to_string(c.wants) + " " + std::to_string(c.cellularQuality));
    const std::filesystem::path file = root_.path() / "conf" / "device.plist";
    std::filesystem::create_directories(file.parent_path());
    test::writeFile(file, *XmlPlistWriter::encode(Value(ValueDictionary{
                                                      {"wantsForcedCelluarQueries", c.wants},
                                                      {"cellularLinkQuality", c.cellularQuality}}))
                               .bytes);
    // The file is written again for each case, and a new store is opened over it so that no facts
    // of the case before are kept.
    auto facts = std::make_shared<platform::DeviceFactsStore>(file);
    // Both shared instances are replaced over the same store, so that the wish for cellular and
    // the link quality come from one case. Replacing only one could mix two cases.
    Instances::installForTesting<PXDeviceSupport>(std::make_shared<PXDeviceSupport>(facts));
    Instances::installForTesting<NetworkChangeNotifier>(std::make_shared<NetworkChangeNotifier>(facts));
    // manager_ is not rebuilt between the cases, so it has to look up the shared instances at the
    // time of the call and must not keep the earlier ones.
    EXPECT_EQ(manager_->_shouldForceCelluarQueries(), c.forced);
  }
}

}  // namespace
}  // namespace hvx::peers_test
