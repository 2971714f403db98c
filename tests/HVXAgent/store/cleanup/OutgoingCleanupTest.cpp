// The outgoing-store clean-up over fake stores: which messages each pass fails with which code,
// the limits, the silent cases, and the report the senders' clients get.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/core/ipc/CallKeys.h"
#include "HVXAgent/store/cleanup/OutgoingMessageCleanup.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXClientRouting.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/prefs/PreferenceStore.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/TestEngine.h"
#include "platform/serverbag/HVXServerBag.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/core/fakes/RecordingDaemon.h"
#include "tests/HVXAgent/pairing/FakePairingManager.h"
#include "tests/HVXAgent/store/cleanup/FakeOutgoingStores.h"
#include "tests/support/TemporaryDirectory.h"

namespace hvx::test {
namespace {

using hvx::Value;
using hvx::ValueDictionary;

// The one device SetUp registers with the pairing manager. The other name below is not registered
// anywhere, so messages for it count as meant for a device that is no longer paired.
constexpr const char* kPaired = "paired-1";
constexpr const char* kOtherDevice = "old-device";

// Looks accounts up in a map the test fills, so an ID that was not added, such as "nobody",
// behaves like an account that has been removed.
class Accounts final : public hvx::testing::StubAccountController {
 public:
  std::map<std::string, std::shared_ptr<hvx::testing::FakeAccount>> byID;
  std::shared_ptr<HVXDAccount> accountWithUniqueID(const std::string& id) const override {
    auto found = byID.find(id);
    return found == byID.end() ? nullptr : found->second;
  }
  // Goes through the account to its service, so an absent ID and an unknown one both end in null.
  std::shared_ptr<HVXDService> threadSafeServiceWithAccountUniqueID(const std::optional<std::string>& id) const override {
    auto account = id ? accountWithUniqueID(*id) : nullptr;
    return account ? account->service() : nullptr;
  }
};

class Catalogue final : public ::HVXDServiceController {
 public:
  void updateSubServicesForServiceDeviceUniqueID(const std::vector<std::string>&, const std::string&,
                                                 const std::string&) override {}
  std::vector<ServicePointer> services;
  ServicePointer serviceWithIdentifier(std::optional<std::string_view>) const override { return nullptr; }
  ServicePointer serviceWithName(std::optional<std::string_view>) const override { return nullptr; }
  ServicePointer serviceWithPushTopic(std::optional<std::string_view> topic) const override {
    for (const ServicePointer& service : services) {
      if (topic && service->pushTopic() == *topic) return service;
    }
    return nullptr;
  }
  std::vector<ServicePointer> allServices() const override { return services; }
  std::vector<std::string> allServicesStrings() const override { return {}; }
  std::vector<ServicePointer> allServicesWithAdHocServiceType(uint32_t) const override { return {}; }
  std::vector<ServicePointer> allPrimaryServices() const override { return {}; }
};

// One client update as the recording daemon saw it.
struct Update {
  // The fields down to the capabilities come from the event's audience, meaning whom the update is
  // addressed to; the rest come from the call's arguments.
  std::string topic;
  std::optional<std::string> entitlement;
  uint32_t capabilities = 0;
  std::string guid;
  std::string alternate;
  std::string account;
  int64_t code = 0;
  std::string errorDomain;
  int64_t errorCode = 0;
  bool lastCall = false;
  ValueDictionary context;
};

// Sets up two fake stores, two services with one account each, and a daemon that records what
// clients would be told. A test puts rows in the stores, calls runCleanup(), then compares the
// recorded updates with the rows left over.
class OutgoingCleanupTest : public ::testing::Test {
 protected:
  // The fakes are installed before the clean-up is created, so it finds them through Instances
  // whether it looks them up on creation or during a run.
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    prefs_ = platform::PreferenceStore::open(root_.path() / "prefs");
    ASSERT_NE(prefs_, nullptr);
    platform::SharedPreferenceStore::install(prefs_);
    // Starts from a bag without keys, which leaves the size limit at its default of 50 MB, as the
    // "Missing" case below shows.
    setBag({});
    storeD_ = std::make_shared<FakeOutgoingStore>(2);
    storeC_ = std::make_shared<FakeOutgoingStore>(0);
    // The order matters to remaining(), which lists the rows of the first store before those of
    // the second.
    map_->stores = {storeD_, storeC_};
    Instances::installForTesting<::HVXDMessageStoreMap>(map_);
    Instances::installForTesting<::HVXDAccountController>(accounts_);
    Instances::installForTesting<::HVXDServiceController>(catalogue_);
    Instances::installForTesting<HVXPairingManager>(pairing_);
    Instances::installForTesting<::HVXDaemon>(daemon_);
    pairing_->setPairedDevices({kPaired}, std::string(kPaired));
    // The two services differ in one flag, so a difference in reporting between A1 and S1 can be
    // put down to it.
    chat_ = addService("com.example.chat", "topic.chat", {});
    silent_ = addService("com.example.silent", "topic.silent",
                         {{std::string(HVXServicePropertySilentlyFailMessagesOnSwitch), Value(true)}});
    addAccount("A1", chat_);
    addAccount("S1", silent_);
    cleanup_ = hvx::store::OutgoingMessageCleanup::create();
  }
  // The clean-up is released first, and blocks already posted then run while the preferences and
  // fakes are still installed. Resetting the instances earlier would leave those blocks without
  // the fakes.
  void TearDown() override {
    cleanup_.reset();
    engine_.runReady();
    platform::SharedPreferenceStore::install(nullptr);
    Instances::resetForTesting();
  }

  // Replaces the bag file on disk and makes the shared instance read it again. Writing alone would
  // not be enough, since SetUp has already loaded a bag. A failed assertion here leaves this
  // helper and not the calling test.
  void setBag(const ValueDictionary& keys) {
    const std::filesystem::path messaging = HVXServerBag::pathForBagType(1);
    std::filesystem::create_directories(messaging.parent_path());
    writeFile(messaging, *XmlPlistWriter::encode(Value(keys)).bytes);
    ASSERT_TRUE(HVXServerBag::sharedInstanceForBagType(1)->forceBagLoad());
  }

  // Takes the flags by value because it adds the identifier and topic to them. The service also
  // goes into the catalogue, so that a lookup by topic finds the same object the accounts hold.
  std::shared_ptr<HVXDService> addService(const std::string& id, const std::string& topic, ValueDictionary flags) {
    flags.set(std::string(HVXServicePropertyIdentifier), Value(id));
    flags.set(std::string(HVXServicePropertyPushTopic), Value(topic));
    auto service = hvx::core::HVXDService::initWithServiceDictionary(flags);
    catalogue_->services.push_back(service);
    return service;
  }
  // Several accounts may share a service, as A1, B1 and U1 do. The account comes back to the
  // caller so that a test can alter it afterwards, for instance by disabling it.
  std::shared_ptr<hvx::testing::FakeAccount> addAccount(const std::string& id, std::shared_ptr<HVXDService> service) {
    auto account = std::make_shared<hvx::testing::FakeAccount>();
    account->uniqueIDValue = id;
    account->serviceValue = std::move(service);
    account->registrationStatusValue = 5;
    account->enabled = true;
    accounts_->byID[id] = account;
    return account;
  }

  static double now() { return platform::Clock::now(); }

  // A stored message of the account, unsent, enqueued now, for no paired device.
  static FakeRow row(const std::string& guid, const std::string& account = "A1") {
    // The main account equals the sending account and no expiration date or device is set, so with
    // the size below the limit and a usable account no pass selects this row. Tests change just
    // the property that should get it selected.
    FakeRow r;
    r.properties.guid = guid;
    r.properties.alternateGUID = "alt-" + guid;
    r.properties.accountGUID = account;
    r.properties.mainAccountGuid = account;
    r.properties.enqueuedDate = hvx::Date{now()};
    r.properties.storedSize = 100;
    return r;
  }
  // Ten seconds in the past, because the expiry query compares strictly and a date equal to the
  // current time would not match.
  static FakeRow expired(const std::string& guid, const std::string& account = "A1") {
    FakeRow r = row(guid, account);
    r.properties.expirationDate = hvx::Date{now() - 10};
    return r;
  }
  // The age is in seconds and is taken off the current time, so 7200 means enqueued two hours ago.
  // The account is the default A1.
  static FakeRow forDevice(const std::string& guid, const std::string& device, double age) {
    FakeRow r = row(guid);
    r.properties.localDestinationDeviceUUID = device;
    r.properties.enqueuedDate = hvx::Date{now() - age};
    return r;
  }

  // One clean-up run from the sync queue, with everything it posts.
  void runCleanup() {
    ::HVXDaemonPriorityQueueController::sharedInstance()->performBlockSyncPriority([this] { cleanup_->run(); });
    engine_.runReady();
  }

  // Rebuilds the list from everything the daemon has recorded since SetUp, in order. Nothing is
  // cleared between runs, so after two runs the result holds the updates of both.
  std::vector<Update> updates() const {
    std::vector<Update> out;
    for (const auto& event : daemon_->events()) {
      if (event.selector != "messageIdentifier:alternateCallbackID:forAccount:updatedWithResponseCode:error:lastCall:context:") continue;
      Update u;
      u.topic = event.audience.topic.value_or("");
      u.entitlement = event.audience.entitlement;
      u.capabilities = event.audience.capabilities;
      const auto arguments = event.message.get<Value::Array>(kCallArgumentsKey).value_or(Value::Array{});
      // The arguments are read by position up to index 6, so a shorter call is left out of the
      // result, and a test then sees one update fewer.
      if (arguments.size() < 7) continue;
      u.guid = arguments[0].as<std::string>().value_or("");
      u.alternate = arguments[1].as<std::string>().value_or("");
      u.account = arguments[2].as<std::string>().value_or("");
      // A missing or non-integer code becomes -1, which no test expects, so it shows up as a
      // mismatch.
      u.code = arguments[3].as<int64_t>().value_or(-1);
      // If the argument does not hold an error, the domain stays empty and the code 0.
      if (auto error = HVXError::fromDictionaryRepresentation(arguments[4])) {
        u.errorDomain = error->domain();
        u.errorCode = error->code();
      }
      u.lastCall = arguments[5].as<bool>().value_or(false);
      u.context = arguments[6].as<ValueDictionary>().value_or(ValueDictionary{});
      out.push_back(std::move(u));
    }
    return out;
  }
  // Keyed by GUID, so a message reported twice appears once, with its last code. Tests that care
  // about repeated reports must count updates() instead.
  std::map<std::string, int64_t> codesByGuid() const {
    std::map<std::string, int64_t> codes;
    for (const Update& u : updates()) codes[u.guid] = u.code;
    return codes;
  }
  // Dereferences the GUID without a check, so each row put in a store must have one; row() sees to
  // that.
  std::vector<std::string> remaining() const {
    std::vector<std::string> guids;
    for (const auto& store : map_->stores) {
      for (const FakeRow& r : store->rows) guids.push_back(*r.properties.guid);
    }
    return guids;
  }

  static void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }

  // Members are destroyed in reverse order of declaration, so the engine, declared first, outlives
  // the clean-up and the fakes.
  platform::TestEngine engine_;
  TemporaryRoot root_;
  std::shared_ptr<platform::PreferenceStore> prefs_;
  std::shared_ptr<FakeOutgoingStore> storeD_;
  std::shared_ptr<FakeOutgoingStore> storeC_;
  std::shared_ptr<FakeStoreMap> map_ = std::make_shared<FakeStoreMap>();
  std::shared_ptr<Accounts> accounts_ = std::make_shared<Accounts>();
  std::shared_ptr<Catalogue> catalogue_ = std::make_shared<Catalogue>();
  std::shared_ptr<FakePairingManager> pairing_ = std::make_shared<FakePairingManager>();
  std::shared_ptr<hvx::testing::RecordingDaemon> daemon_ = std::make_shared<hvx::testing::RecordingDaemon>();
  std::shared_ptr<HVXDService> chat_;
  std::shared_ptr<HVXDService> silent_;
  std::shared_ptr<hvx::store::OutgoingMessageCleanup> cleanup_;
};

// ---- the size limit ----

struct SizeLimitCase {
  const char* name;
  // Without a value the key is left out of the bag altogether, which is a different case from a
  // value of the wrong type.
  std::optional<Value> bagValue;
  uint64_t limit;
};

class SizeLimit : public OutgoingCleanupTest, public ::testing::WithParamInterface<SizeLimitCase> {};

// Loads a second bag over the empty one from SetUp and asks for the limit directly, without a
// clean-up run.
TEST_P(SizeLimit, ComesFromTheBagWithAFloorOf30) {
  ValueDictionary bag;
  if (GetParam().bagValue) bag.set("max-hvx-database-size", *GetParam().bagValue);
  setBag(bag);
  EXPECT_EQ(hvx::store::OutgoingMessageCleanup::_maxOutgoingDatabasesSizeInMB(), GetParam().limit);
}

INSTANTIATE_TEST_SUITE_P(Values, SizeLimit,
                         ::testing::Values(SizeLimitCase{"Missing", std::nullopt, 50},
                                           SizeLimitCase{"Ten", Value(int64_t{10}), 30},
                                           SizeLimitCase{"Negative", Value(int64_t{-5}), 30},
                                           SizeLimitCase{"Thirty", Value(int64_t{30}), 30},
                                           SizeLimitCase{"ThirtyOne", Value(int64_t{31}), 31},
                                           SizeLimitCase{"Hundred", Value(int64_t{100}), 100},
                                           SizeLimitCase{"NotANumber", Value(std::string("big")), 50},
                                           SizeLimitCase{"FourGigabytes", Value(int64_t{4096}), 4096},
                                           SizeLimitCase{"PastFourGigabytes", Value(int64_t{4097}), 50},
                                           SizeLimitCase{"Largest", Value(std::numeric_limits<int64_t>::max()), 50}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct SizePassCase {
  const char* name;
  // Sizes in MB reported by the two stores. They are independent of the few bytes the rows claim.
  int64_t classD;
  int64_t classC;
  bool trims;
};

class SizePass : public OutgoingCleanupTest, public ::testing::WithParamInterface<SizePassCase> {};

// B1 is the largest account in both stores: 5000 against A1's 100 in the first, and alone in the
// second. Once the limit is reached its messages go from both with code 19, though neither store
// reaches 50 MB alone. A1's message stays.
TEST_P(SizePass, TheLargestAccountLosesItsMessagesOnceTheStoresReachTheLimit) {
  addAccount("B1", chat_);
  storeD_->sizeInMB = GetParam().classD;
  storeC_->sizeInMB = GetParam().classC;
  FakeRow big = row("big-1", "B1");
  big.properties.storedSize = 5000;
  storeD_->rows = {row("small-1"), big};
  FakeRow big2 = row("big-2", "B1");
  big2.properties.storedSize = 5000;
  storeC_->rows = {big2};

  runCleanup();

  if (GetParam().trims) {
    EXPECT_EQ(codesByGuid(), (std::map<std::string, int64_t>{{"big-1", 19}, {"big-2", 19}}));
    EXPECT_EQ(remaining(), std::vector<std::string>{"small-1"});
  } else {
    EXPECT_TRUE(updates().empty());
    // Below the limit nothing is touched: two rows in the first store and one in the second.
    EXPECT_EQ(remaining().size(), 3u);
  }
}

// The default limit is 50 MB; the two stores' sizes add up.
INSTANTIATE_TEST_SUITE_P(Totals, SizePass,
                         ::testing::Values(SizePassCase{"Below", 30, 19, false},
                                           SizePassCase{"ExactlyAtTheLimit", 30, 20, true},
                                           SizePassCase{"Above", 45, 20, true}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The store reports 60 MB, over the default limit of 50, and L1 is the sole account with rows. For
// this kind of service the trim is narrowed to the paired device, so the message without a device
// survives although it belongs to the same largest account.
TEST_F(OutgoingCleanupTest, ThePairedDeviceServiceLosesOnlyItsMessagesForThePairedDevice) {
  auto local = addService("com.example.local", "topic.local",
                          {{std::string(HVXServicePropertyAdHocServiceType), Value(int64_t{2})}});
  addAccount("L1", local);
  storeD_->sizeInMB = 60;
  FakeRow toPaired = row("to-paired", "L1");
  toPaired.properties.localDestinationDeviceUUID = kPaired;
  FakeRow toServer = row("to-server", "L1");
  storeD_->rows = {toPaired, toServer};

  runCleanup();

  EXPECT_EQ(codesByGuid(), (std::map<std::string, int64_t>{{"to-paired", 19}}));
  EXPECT_EQ(remaining(), std::vector<std::string>{"to-server"});
}

// ---- the age limit ----

struct AgeCase {
  const char* name;
  std::optional<int64_t> preference;
  // In the order the rows were stored, since the test compares lists and not sets.
  std::vector<std::string> failed;
};

class AgeLimit : public OutgoingCleanupTest, public ::testing::WithParamInterface<AgeCase> {};

// Four rows separate the two conditions, age and destination. The messages for the paired device
// and for no device are 30 days old, far beyond any timeout used here, and must survive because of
// their destination alone.
TEST_P(AgeLimit, MessagesForAnotherDeviceAgeOutAfterTheTimeout) {
  if (GetParam().preference) {
    ASSERT_TRUE(QLSetDomainIntForKey(platform::kDaemonPreferencesDomain, "pendingMessageTimeout", *GetParam().preference));
  }
  storeD_->rows = {forDevice("two-hours", kOtherDevice, 7200), forDevice("three-days", kOtherDevice, 3 * 86400),
                   forDevice("paired-ancient", kPaired, 30 * 86400), row("no-device")};
  // row() stamps the current time, so the last row has to be aged by hand. Left fresh, it would
  // survive for its age and prove nothing about the missing device.
  storeD_->rows.back().properties.enqueuedDate = hvx::Date{now() - 30 * 86400};

  runCleanup();

  std::vector<std::string> failed;
  for (const Update& u : updates()) {
    EXPECT_EQ(u.code, 25);
    failed.push_back(u.guid);
  }
  EXPECT_EQ(failed, GetParam().failed);
}

// Without a usable preference the timeout is 172800 seconds, two days: 7200 is under it and 259200
// over, so only "three-days" fails. Zero and negative values fall back to the same default and do
// not expire everything at once. With 3600 both ages are over.
INSTANTIATE_TEST_SUITE_P(Preference, AgeLimit,
                         ::testing::Values(AgeCase{"Unset", std::nullopt, {"three-days"}},
                                           AgeCase{"Zero", 0, {"three-days"}},
                                           AgeCase{"Negative", -1, {"three-days"}},
                                           AgeCase{"OneHour", 3600, {"two-hours", "three-days"}}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// ---- codes, reports and silence ----

TEST_F(OutgoingCleanupTest, EachPassFailsItsMessagesWithItsCodeAndDeletesThem) {
  // U1 is known but disabled, which gives its message code 9. An account that cannot be found at
  // all is a different case, deleted without a report.
  auto gone = addAccount("U1", chat_);
  gone->enabled = false;  // no longer usable for sending
  FakeRow pending = row("switched");
  pending.pendingDelete = true;
  // Each of the first three rows meets the condition of one pass only, so its code tells which
  // pass took it. The fourth meets none and must remain.
  storeD_->rows = {expired("expired-1"), row("unusable-1", "U1"), pending, row("fine-1")};

  runCleanup();

  EXPECT_EQ(codesByGuid(),
            (std::map<std::string, int64_t>{{"expired-1", 12}, {"unusable-1", 9}, {"switched", 24}}));
  EXPECT_EQ(remaining(), std::vector<std::string>{"fine-1"});
}

// The sending account A1 and the main account M1 have different topics, which shows where each
// part of the report comes from: the audience and the account argument follow M1, while the
// service identifier in the context is still A1's topic.chat.
TEST_F(OutgoingCleanupTest, TheReportIsOneFinalUpdateToTheMessagingClientsOfTheMainAccountsTopic) {
  addAccount("M1", addService("com.example.main", "topic.main", {}));
  FakeRow message = expired("g-1");
  message.properties.mainAccountGuid = "M1";
  message.properties.localDestinationDeviceUUID = kPaired;
  storeD_->rows = {message};

  runCleanup();

  const std::vector<Update> all = updates();
  ASSERT_EQ(all.size(), 1u);
  const Update& u = all[0];
  EXPECT_EQ(u.topic, "topic.main");
  EXPECT_EQ(u.entitlement, std::string(kHVXMessagingEntitlement));
  EXPECT_EQ(u.capabilities, kHVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates);
  EXPECT_EQ(u.guid, "g-1");
  EXPECT_EQ(u.alternate, "alt-g-1");
  EXPECT_EQ(u.account, "M1");
  EXPECT_EQ(u.code, 12);
  EXPECT_EQ(u.errorDomain, std::string(HVXSendErrorDomain));
  EXPECT_EQ(u.errorCode, 12);
  EXPECT_TRUE(u.lastCall);
  EXPECT_EQ(Value(u.context).get<std::string>(HVXMessageContextServiceIdentifierKey), "topic.chat");
  EXPECT_EQ(Value(u.context).get<std::string>(HVXMessageContextOriginalDestinationDeviceKey), kPaired);
}

// The account chooses the service, the pending flag chooses the pass, and the command is an extra
// property of the message. The last field says whether a client hears of the failure; deletion is
// expected either way.
struct SilentCase {
  const char* name;
  std::string account;
  bool pendingDelete;
  std::optional<int64_t> command;
  bool reported;
};

class Silence : public OutgoingCleanupTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(Silence, SilentCasesAreDeletedWithoutAnUpdate) {
  // A pending-delete message is given no expiration date, so each case is aimed at one pass: the
  // switch with code 24 or expiry with code 12.
  FakeRow message = GetParam().pendingDelete ? row("m", GetParam().account) : expired("m", GetParam().account);
  message.pendingDelete = GetParam().pendingDelete;
  message.properties.command = GetParam().command;
  storeD_->rows = {message};

  runCleanup();

  EXPECT_EQ(updates().size(), GetParam().reported ? 1u : 0u);
  EXPECT_TRUE(remaining().empty());
}

// The service's silent flag covers the switch alone: S1 stays quiet there but its expired message
// is reported. Command 229 silences both passes even on an ordinary service, and without an
// account there is no report at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, Silence,
    ::testing::Values(SilentCase{"SwitchOnASilentService", "S1", true, std::nullopt, false},
                      SilentCase{"SwitchOnAnotherService", "A1", true, std::nullopt, true},
                      SilentCase{"ExpiryOnASilentService", "S1", false, std::nullopt, true},
                      SilentCase{"LocalProxyExpired", "A1", false, int64_t{229}, false},
                      SilentCase{"LocalProxySwitched", "A1", true, int64_t{229}, false},
                      SilentCase{"AccountGone", "nobody", false, std::nullopt, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The message expired a second ago and, at three days, is also past the two-day timeout for
// another device. The expiry query comes before the age query, so the single report carries code
// 12 and not 25.
TEST_F(OutgoingCleanupTest, AMessageTwoPassesSelectIsFailedOnce) {
  FakeRow both = forDevice("both", kOtherDevice, 3 * 86400);
  both.properties.expirationDate = hvx::Date{now() - 1};
  storeD_->rows = {both};

  runCleanup();

  // Counts the updates themselves, because codesByGuid() would hide a second report for the same
  // GUID.
  ASSERT_EQ(updates().size(), 1u);
  EXPECT_EQ(updates()[0].code, 12);
  EXPECT_TRUE(remaining().empty());
}

// One run asks for at most 2500 expired messages and does not ask again, so 500 of the 3000 wait
// for the next run. The second count is 3000 and not 500 because the daemon keeps the updates of
// both runs.
TEST_F(OutgoingCleanupTest, ThreeThousandExpiredMessagesTakeTwoRuns) {
  for (int i = 0; i < 3000; ++i) storeD_->rows.push_back(expired("e-" + std::to_string(i)));

  runCleanup();
  EXPECT_EQ(updates().size(), 2500u);
  EXPECT_EQ(remaining().size(), 500u);

  runCleanup();
  EXPECT_EQ(updates().size(), 3000u);
  EXPECT_TRUE(remaining().empty());
}

// The 2500 orphans fill the first run's expiry query exactly, leaving "mine" as number 2501. They
// must be deleted even though nobody is told; if they stayed, the second run would select the same
// 2500 again and never reach "mine".
TEST_F(OutgoingCleanupTest, MessagesOfAVanishedAccountNoLongerFillThePass) {
  for (int i = 0; i < 2500; ++i) storeD_->rows.push_back(expired("orphan-" + std::to_string(i), "nobody"));
  storeD_->rows.push_back(expired("mine"));

  runCleanup();
  runCleanup();

  EXPECT_EQ(codesByGuid(), (std::map<std::string, int64_t>{{"mine", 12}}));
  EXPECT_TRUE(remaining().empty());
}

// With empty stores the log shows the bare order of the queries. No account is listed, so no
// per-account query follows "accounts 5000", and the size is 0, so no trim happens.
TEST_F(OutgoingCleanupTest, ThePassesAskWithTheirLimitsAndThePairedDevice) {
  runCleanup();
  // The age query gets whole seconds, two days (172800 s) before now. The expected value is worked
  // out after the run, so the comparison relies on the clock still being in the same second.
  const std::vector<std::string> expected = {"expired 2500", "accounts 5000", "pendingDelete 2500",
                                             "olderThan " + std::to_string(static_cast<int64_t>(now() - 172800)) +
                                                 " paired-1 2500"};
  EXPECT_EQ(storeD_->reads, expected);
}

}  // namespace
}  // namespace hvx::test
