// The dependent-registrations check of an account: when it is sent, what a successful answer
// stores, forgets, keeps and announces, and how a failed one is retried.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "HVXAgent/lifecycle/DependentRegistrationsExpiry.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/runtime/Clock.h"
#include "tests/HVXAgent/lifecycle/DependentChecksFixture.h"

namespace lifecycle_test {
namespace {

// Added to a reference-date time to get Unix time. An expiry 600 seconds ahead goes out as (kNow +
// kUnix2001 + 600) * 1000 and has to come back from the record as kNow + 600.
constexpr double kUnix2001 = platform::Clock::kUnixTimeOfReferenceDate;

// Milliseconds since 1970 of a moment `seconds` after the test's now.
double millisecondsFromNow(double seconds) { return (DependentChecksFixture::kNow + kUnix2001 + seconds) * 1000.0; }

class DependentChecksTest : public DependentChecksFixture {
 protected:
  // Counts answered and unanswered requests alike, since answering does not shorten asked.
  size_t sentRequests() const { return deviceCenter->dependents->asked.size(); }
  std::vector<record_test::SentEvent> deviceEvents() const { return eventsNamed("account:dependentDevicesUpdated:"); }
};

// An account that cannot be checked, having no record or being ad hoc, loses the request for good.
// A device that is not ready yet only defers it, which the pending mark records.
TEST_F(DependentChecksTest, AChecksIsSentMarkedPendingOrDropped) {
  struct Case {
    const char* name;
    bool record;
    bool adHoc;
    bool unlockedSinceBoot;
    bool setup;
    size_t sent;
    bool pending;
  };
  const Case cases[] = {
      {"sent", true, false, true, true, 1, false},
      {"no record", false, false, true, true, 0, false},
      {"ad hoc", true, true, true, true, 0, false},
      {"first lock", true, false, false, true, 0, true},
      {"set-up unfinished", true, false, true, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses the ID "A", and the "sent" case leaves its request unanswered, so the
    // registry and both request lists start empty each time.
    registry_->list.clear();
    deviceCenter->dependents->asked.clear();
    deviceCenter->dependents->pending.clear();
    setMonitor(c.unlockedSinceBoot, c.setup);
    std::shared_ptr<Account> account;
    if (c.adHoc) {
      // The ad hoc account hangs from account "A", which must exist first. It gets a record of its
      // own, so only its being ad hoc can stop the check.
      registeredAccount();
      account = addAdHoc("H", record_test::kMessagingAdHoc, 1, "someone@example.com", "A");
      account->setRegistration(HVXVexloRegistration::init());
    } else {
      account = registeredAccount();
      if (!c.record) account->setRegistration(nullptr);
    }
    checks.issueDependantCheck(account);
    EXPECT_EQ(sentRequests(), c.sent);
    EXPECT_EQ(account->pendingDependantCheck(), c.pending);
    // The in-flight flag goes up only for a request that was sent. If a deferred check raised it,
    // later checks would be turned away with no answer ever coming to lower it.
    EXPECT_EQ(account->registrationFields().flags.issuingDependentCheck, c.sent == 1);
  }
}

// The in-flight flag turns the second call away without setting the pending mark. The answer
// lowers the flag, and the third call is sent as the second request.
TEST_F(DependentChecksTest, ACheckAskedForWhileOneIsInFlightIsNeitherSentNorRemembered) {
  auto account = registeredAccount();
  checks.issueDependantCheck(account);
  checks.issueDependantCheck(account);
  EXPECT_EQ(sentRequests(), 1u);
  EXPECT_FALSE(account->pendingDependantCheck());
  deviceCenter->dependents->answer(0, answerWith({}, millisecondsFromNow(600)));
  EXPECT_FALSE(account->registrationFields().flags.issuingDependentCheck);
  checks.issueDependantCheck(account);
  EXPECT_EQ(sentRequests(), 2u);
}

TEST_F(DependentChecksTest, ASuccessStoresTheListExpiryAndResultAndTellsTheClients) {
  auto account = registeredAccount();
  // Starts at 4 so that the 0 expected below can only come from the successful answer.
  account->registration()->setDependantRegistrationAuthRetries(Value(uint64_t{4}));
  check(account, 0, answerWith({Device{.handles = {"mailto:someone@example.com"}}}, millisecondsFromNow(600)));
  const auto& record = *account->registration();
  ASSERT_TRUE(record.dependantRegistrations());
  EXPECT_EQ(record.dependantRegistrations()->size(), 1u);
  // Milliseconds since 1970 have been turned back into seconds on the reference-date clock.
  EXPECT_EQ(record.dependantRegistrationsTTL(), hvx::Date{kNow + 600});
  EXPECT_EQ(record.dependantRegistrationAuthRetries(), Value(uint64_t{0}));
  EXPECT_EQ(record.dependantRegistrationResponseCode(), Value(int64_t{0}));
  EXPECT_EQ(registry_->deviceIDMapUpdates, 1);
  const auto events = deviceEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].uniqueID, "A");
  // The event goes out under the account's service name and carries the same device list that was
  // stored.
  EXPECT_EQ(events[0].topic, record_test::kMessaging);
  ASSERT_TRUE(events[0].value.arrayValue());
  EXPECT_EQ(events[0].value.arrayValue()->size(), 1u);
}

// Each device of the answer is logged with its push token cut to its length and first bytes.
TEST_F(DependentChecksTest, TheDeviceLineShowsThePushTokenTruncated) {
  const std::string token = "a-long-push-token-of-a-device";
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scope(sink);
  check(registeredAccount(), 0, answerWith({Device{.token = token}}, millisecondsFromNow(600)));
  std::vector<std::string> lines;
  for (const hvx::LogRecord& record : sink->records()) {
    // The check may log other lines too, so only the one describing the device is picked out.
    if (record.text.find("Device name:") != std::string::npos) lines.push_back(record.text);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("push token: " + hvx::truncatedLoggingStringForBytes(bytes(token))), std::string::npos)
      << lines[0];
  // Finding the short form is not enough, because a line could hold both; the full description of
  // the token must be absent.
  EXPECT_EQ(lines[0].find(Value(bytes(token)).description()), std::string::npos) << lines[0];
}

TEST_F(DependentChecksTest, AnAnswerForAReplacedRecordOnlyEndsTheCheck) {
  auto account = registeredAccount();
  checks.issueDependantCheck(account);
  // Swapped between request and answer, so the answer belongs to a record the account no longer
  // has.
  auto replacement = HVXVexloRegistration::init();
  account->setRegistration(replacement);
  deviceCenter->dependents->answer(0, answerWith({Device{}}, millisecondsFromNow(600)));
  // The flag must fall even when the answer is ignored, or this account could not send another
  // check.
  EXPECT_FALSE(account->registrationFields().flags.issuingDependentCheck);
  EXPECT_FALSE(replacement->dependantRegistrations());
  EXPECT_TRUE(deviceEvents().empty());
}

// Every ordered pair of the two URIs and the own handle, self-pairs included, for the account
// and again for its ad hoc account, each on its own service's query service.
TEST_F(DependentChecksTest, EverySenderAndPeerPairOfTheOwnURIsIsForgotten) {
  auto account = registeredAccount();
  // The own handle counts as a third URI beside the two of the record.
  account->registration()->setKSHandle(std::string("ks:handle"));
  auto adHoc = addAdHoc("H", record_test::kMessagingAdHoc, 1, "someone@example.com", "A");
  // Makes sure the ad hoc account is linked to its parent; without the link only half of the
  // expected pairs could appear.
  ASSERT_EQ(account->adHocAccounts().size(), 1u);
  check(account, 0, answerWith({}, millisecondsFromNow(600)));

  // The order matters, as the whole list is compared: the record's URIs first, then the handle.
  const std::vector<std::string> uris{"mailto:someone@example.com", "tel:+15555550100", "ks:handle"};
  std::vector<std::string> expected;
  for (const std::string& service : {account->service()->queryService().value_or(""),
                                     adHoc->service()->queryService().value_or("")}) {
    // The sender is the outer loop and the peer the inner one, so the first entries are all three
    // peers of the mailto sender.
    for (const std::string& sender : uris) {
      for (const std::string& peer : uris) expected.push_back(peer + " from " + sender + " on " + service);
    }
  }
  EXPECT_EQ(peers->forgottenPeers, expected);
  // Two services times three senders times three peers make 18, which shows that neither list
  // above was cut short.
  EXPECT_EQ(expected.size(), 18u);
}

TEST_F(DependentChecksTest, PeersWithActiveSessionsHearARegistrationUpdate) {
  auto account = registeredAccount();
  const std::string queryService = account->service()->queryService().value_or("");
  peers->active["mailto:someone@example.com on " + queryService] = {"mailto:a@example.com", "tel:+15555550111"};
  check(account, 0, answerWith({}, millisecondsFromNow(600)));

  ASSERT_EQ(sends->messageSends.size(), 1u);
  const hvx::accounts::AccountMessageSend& update = sends->messageSends[0];
  EXPECT_EQ(sends->messageSenders[0], "A");
  EXPECT_EQ(update.fromID, "someone@example.com");
  EXPECT_EQ(update.toDestinations, (std::vector<std::string>{"mailto:a@example.com", "tel:+15555550111"}));
  EXPECT_EQ(update.command, 130);
  EXPECT_EQ(update.priority, 300);
  EXPECT_EQ(update.message, ValueDictionary{});
  EXPECT_TRUE(update.useDictAsTopLevel);
  EXPECT_FALSE(update.encryptPayload || update.wantsResponse || update.wantsDeliveryStatus || update.localDelivery);
  EXPECT_EQ(update.expirationDate, hvx::Date{kNow + 30});
  EXPECT_FALSE(update.bulkedPayload || update.dataToEncrypt || update.messageUUID || update.deliveryStatusContext);
}

TEST_F(DependentChecksTest, ATunnelServiceSendsNoUpdatesAndForgetsNothing) {
  writeService("com.vexlo.private.ferrix.tunnel", {{k(HVXServicePropertyTunnelService), Value(true)}});
  catalogue_ = hvx::core::HVXDServiceController::create();
  hvx::Instances::installForTesting<HVXDServiceController>(catalogue_);
  auto account = registeredAccount(1, "com.vexlo.private.ferrix.tunnel");
  peers->active["mailto:someone@example.com on " + account->service()->queryService().value_or("")] = {"mailto:a@x"};
  check(account, 0, answerWith({}, millisecondsFromNow(600)));
  EXPECT_TRUE(peers->forgottenPeers.empty());
  EXPECT_TRUE(sends->messageSends.empty());
  EXPECT_TRUE(account->registration()->dependantRegistrations());
}

// A key is stored only for a device that has a push token, a non-empty key and a non-empty unique
// ID. DEV-1 has all three, and each of the other devices lacks one. The device with the empty ID
// has no name to look a key up by, so nothing is asserted for it.
TEST_F(DependentChecksTest, PersonalKeysOfTheDevicesGoIntoTheStore) {
  auto account = registeredAccount();
  check(account, 0,
        answerWith({Device{.token = "t1", .publicKey = "key-1", .uniqueID = "DEV-1"},
                    Device{.token = "t2", .publicKey = "", .uniqueID = "DEV-2"},
                    Device{.token = "t3", .publicKey = "key-3", .uniqueID = ""},
                    Device{.token = std::nullopt, .publicKey = "key-4", .uniqueID = "DEV-4"}},
                   millisecondsFromNow(600)));
  EXPECT_EQ(keys_->personalPublicKeyForUniqueID("DEV-1"), bytes("key-1"));
  EXPECT_FALSE(keys_->personalPublicKeyForUniqueID("DEV-2"));
  EXPECT_FALSE(keys_->personalPublicKeyForUniqueID("DEV-4"));
}

// The list of the previous check against the new one: who is told that the identity is used on
// a new device.
TEST_F(DependentChecksTest, OnlyUnknownDevicesOfAVexloIDAccountRaiseAlerts) {
  struct Case {
    const char* name;
    int64_t accountType;
    bool previousList;
    Device device;
    std::vector<std::string> alerts;
  };
  // Stands in both the previous list and the new answer. It has no handles, so an alert can only
  // come from the device of the case.
  const Device known{.name = "Known", .token = "known-token"};
  // The session is the account's unique ID, followed by its Vexlo ID.
  const std::string alertPrefix = "A someone@example.com ";
  // A device counts as known when both its push token and its service match the previous list, so
  // the same token under the calling service still raises an alert. The alias is the handle
  // without its scheme: "tel:+15555550100" becomes "+15555550100".
  const Case cases[] = {
      {"new device, one alert per handle", 1, true,
       Device{.name = "Tablet", .handles = {"mailto:someone@example.com", "tel:+15555550100"}},
       {alertPrefix + "someone@example.com Tablet Model1,1 Qalmo",
        alertPrefix + "+15555550100 Tablet Model1,1 Qalmo"}},
      {"first check only stores", 1, false, Device{.handles = {"mailto:someone@example.com"}}, {}},
      {"this device", 1, true, Device{.token = "own-token", .handles = {"mailto:someone@example.com"}}, {}},
      {"known token and service type", 1, true,
       Device{.name = "Known", .token = "known-token", .handles = {"mailto:someone@example.com"}}, {}},
      {"known token under another service type", 1, true,
       Device{.name = "Known", .service = record_test::kCalling, .token = "known-token",
              .handles = {"mailto:someone@example.com"}},
       {alertPrefix + "someone@example.com Known Model1,1 Pellux"}},
      {"phone-number account", 0, true, Device{.handles = {"tel:+15555550100"}}, {}},
      {"no handles", 1, true, Device{}, {}},
      {"empty handle uses the phone number", 1, true, Device{.name = "Watch", .handles = {""}},
       {alertPrefix + "+15555550199 Watch Model1,1 Qalmo"}},
  };
  // The tracked phone-number registration supplies the alias when a handle is empty, as in the
  // last case.
  auto phone = HVXVexloRegistration::init();
  phone->setRegistrationType(0);
  phone->setPhoneNumber(std::string("+15555550199"));
  controller->tracked = ::HVXVexloRegistrationController::RegistrationList{phone};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry_->list.clear();
    alerts->alerts.clear();
    auto account = registeredAccount(c.accountType);
    // An alert needs an account of the same type on the device's own service. Without this one,
    // the case with the calling service would stay silent.
    add("C", record_test::kCalling, c.accountType, "someone@example.com");
    // With no previous list the check counts as the first one, and its devices are stored without
    // alerts.
    if (c.previousList) account->registration()->setDependantRegistrations(Value::Array{known.value()});
    check(account, 0, answerWith({known, c.device}, millisecondsFromNow(600)));
    EXPECT_EQ(alerts->alerts, c.alerts);
  }
}

TEST_F(DependentChecksTest, NoAccountOfTheSameTypeOnTheDevicesServiceRaisesNoAlert) {
  auto account = registeredAccount();
  // An empty list still counts as a previous check. Left unset, the test would pass merely because
  // first checks raise no alerts.
  account->registration()->setDependantRegistrations(Value::Array{});
  check(account, 0, answerWith({Device{.service = record_test::kCalling, .handles = {"mailto:someone@example.com"}}},
                               millisecondsFromNow(600)));
  EXPECT_TRUE(alerts->alerts.empty());
  // The log text shows that the alert was given up for lack of an account and not for another
  // reason.
  EXPECT_TRUE(log_->containsText("We don't have an enabled account for service"));
}

// The device heartbeat schedules from the stored expiry: it must lie ahead, and not too far.
TEST_F(DependentChecksTest, TheStoredExpiryIsMendedWhenMissingPastOrHuge) {
  using hvx::lifecycle::kFallbackExpirySeconds;
  using hvx::lifecycle::kLongestExpirySeconds;
  struct Case {
    const char* name;
    // No value leaves the key out of the answer, while Value("soon") sends one of the wrong type.
    std::optional<Value> expiry;
    double expected;  // seconds after now
  };
  // An expiry must lie strictly after now to be kept, so "now" itself gets the fallback. Ten years
  // ahead is cut to the longest allowed span, not replaced by the fallback.
  const Case cases[] = {
      {"ahead", Value(millisecondsFromNow(7200)), 7200},
      {"whole milliseconds", Value(static_cast<int64_t>(millisecondsFromNow(120))), 120},
      {"missing", std::nullopt, kFallbackExpirySeconds},
      {"not a number", Value("soon"), kFallbackExpirySeconds},
      {"zero", Value(0.0), kFallbackExpirySeconds},
      {"negative", Value(-5000.0), kFallbackExpirySeconds},
      {"past", Value(millisecondsFromNow(-10)), kFallbackExpirySeconds},
      {"now", Value(millisecondsFromNow(0)), kFallbackExpirySeconds},
      {"not finite", Value(std::numeric_limits<double>::infinity()), kFallbackExpirySeconds},
      {"huge", Value(millisecondsFromNow(10 * 365 * 86400.0)), kLongestExpirySeconds},
  };
  // One account serves all cases, because each answer ends its check and so lets the next one be
  // sent.
  auto account = registeredAccount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ValueDictionary response = answerWith({}, std::nullopt);
    if (c.expiry) response.set("expiry-epoch-milli-sec", *c.expiry);
    check(account, 0, response);
    EXPECT_EQ(account->registration()->dependantRegistrationsTTL(), hvx::Date{kNow + c.expected});
  }
  // Not-a-number is given to the function directly. It compares false with every number, so a
  // plain "not after now" test would let it through.
  EXPECT_EQ(hvx::lifecycle::dependentRegistrationsExpiry(std::nan(""), kNow), hvx::Date{kNow + kFallbackExpirySeconds});
}

TEST_F(DependentChecksTest, AFailureClearsTheListAndBroadcastsNoDevices) {
  auto account = registeredAccount();
  auto adHoc = addAdHoc("H", record_test::kMessagingAdHoc, 1, "someone@example.com", "A");
  // A success comes first so that there is a list and an expiry for the failure to clear.
  check(account, 0, answerWith({Device{}}, millisecondsFromNow(600)));
  // Drops the events of the successful answer, so the two counted below belong to the failure.
  daemon_->clear();
  check(account, 5000, std::nullopt);
  const auto& record = *account->registration();
  EXPECT_FALSE(record.dependantRegistrations());
  EXPECT_FALSE(record.dependantRegistrationsTTL());
  EXPECT_EQ(record.dependantRegistrationResponseCode(), Value(int64_t{5000}));
  const auto events = deviceEvents();
  // The account is told first and then its ad hoc account.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].uniqueID, "A");
  EXPECT_EQ(events[1].uniqueID, "H");
  for (const auto& event : events) {
    // Clients receive an empty array and not a missing value, even though the record's own list is
    // unset.
    ASSERT_TRUE(event.value.arrayValue());
    EXPECT_TRUE(event.value.arrayValue()->empty());
  }
}

// After the bag's interval, a failed check re-authenticates for its result codes while the
// retries are below the bag's limit (10 by default).
TEST_F(DependentChecksTest, AFailureReAuthenticatesAfterTheIntervalUpToTheLimit) {
  struct Case {
    const char* name;
    int64_t resultCode;
    uint64_t retries;
    bool reAuthenticates;
  };
  // With 9 retries the tenth is still allowed and the count becomes 10; at 10 nothing is started.
  // The last two cases have retries to spare, so their result code alone stops them.
  const Case cases[] = {
      {"below the limit", 5000, 9, true},
      {"at the limit", 5000, 10, false},
      {"another code", 5001, 0, false},
      {"not sent", 1, 0, false},
  };
  // Sets only the interval to 20 seconds and leaves the limit at its default.
  writeBag({{"gdr-auth-retry-interval-seconds", Value(20.0)}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry_->list.clear();
    later->clear();
    auto account = registeredAccount();
    account->registration()->setDependantRegistrationAuthRetries(Value(c.retries));
    check(account, c.resultCode, std::nullopt);
    // Stops half a second short of the interval; the next step reaches 20.5 seconds and passes it.
    engine_.advance(19.5);
    EXPECT_TRUE(later->empty());
    engine_.advance(1);
    EXPECT_EQ(*later, c.reAuthenticates ? std::vector<std::string>{"_reAuthenticate"} : std::vector<std::string>{});
    // The count goes up only when re-authentication really starts, so an ignored failure uses up
    // no retry.
    EXPECT_EQ(account->registration()->dependantRegistrationAuthRetries(),
              Value(c.reAuthenticates ? c.retries + 1 : c.retries));
  }
}

TEST_F(DependentChecksTest, TheDelayedReAuthenticationDoesNothingOnceTheAccountIsGone) {
  auto account = registeredAccount();
  check(account, 5000, std::nullopt);
  // The registry's list and the local pointer are both let go before the delay runs out, so the
  // waiting work finds no account to act on.
  registry_->list.clear();
  account.reset();
  engine_.advance(60);
  EXPECT_TRUE(later->empty());
}

TEST_F(DependentChecksTest, ACriticalCheckClearsTheStateKeepsTheListAndIssues) {
  auto account = registeredAccount();
  // Every field starts with a value other than the one expected afterwards, so each reset shows.
  account->registration()->setDependantRegistrations(Value::Array{Device{}.value()});
  account->registration()->setDependantRegistrationsTTL(hvx::Date{kNow + 5000});
  account->registration()->setDependantRegistrationAuthRetries(Value(uint64_t{3}));
  account->registration()->setDependantRegistrationResponseCode(Value(int64_t{5000}));
  checks._issueCriticalDependantCheck(account);
  const auto& record = *account->registration();
  // The expiry becomes the current time instead of being unset, so the stored list counts as due
  // at once.
  EXPECT_EQ(record.dependantRegistrationsTTL(), hvx::Date{kNow});
  EXPECT_EQ(record.dependantRegistrationAuthRetries(), Value(uint64_t{0}));
  EXPECT_EQ(record.dependantRegistrationResponseCode(), Value(int64_t{0}));
  // Losing the list here would make the coming answer look like a first check, which raises no
  // alerts.
  EXPECT_TRUE(record.dependantRegistrations());
  // The heartbeat is reset by the user ID of the record, not by the account's unique ID.
  EXPECT_EQ(deviceHeartbeat->resetUsers, std::vector<std::string>{"D:1234"});
  EXPECT_EQ(sentRequests(), 1u);
}

TEST_F(DependentChecksTest, TheNimbroPairingAccountUpdatesTheDevicePropertiesOnlyWhenUsable) {
  const std::string nimbro = "com.vexlo.private.ferrix.NimbroPairing";
  writeService(nimbro, {});
  // The catalogue is created after the service file is written, so that the account below can find
  // its service.
  catalogue_ = hvx::core::HVXDServiceController::create();
  hvx::Instances::installForTesting<HVXDServiceController>(catalogue_);
  struct Case {
    const char* name;
    bool enabled;
    size_t updates;
  };
  const Case cases[] = {{"usable", true, 1}, {"not enabled", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry_->list.clear();
    registry_->devicePropertiesUpdates.clear();
    auto account = registeredAccount(1, nimbro);
    // Makes the account count as registered, which the assertion confirms, so the two cases differ
    // only in whether it is enabled.
    account->_writeAccountDefaultsForce({{k(kHVXServiceDefaultsRegistrationInfoKey), record_test::registrationInfo(5)}},
                                        true);
    ASSERT_TRUE(account->isRegistered());
    if (!c.enabled) registry_->enabled.erase("A");
    // Called directly with no request or answer, so the count shows the effect of this step alone.
    checks._saveAndNotifyGDRUpdate(account);
    EXPECT_EQ(registry_->devicePropertiesUpdates.size(), c.updates);
  }
}

}  // namespace
}  // namespace lifecycle_test
