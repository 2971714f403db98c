// The device registration center against a started hvx-directoryd and hvx-pushd, in one test
// process on the test engine: the real HTTP delivery (over the root's server bag), the push
// connection giving the token, the key manager and the registration store on a temporary root;
// the center driven directly.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/regcontroller/api/HVXGetDependentRegistrationsCenter.h"
#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenterListener.h"
#include "HVXAgent/regcontroller/center/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/regcontroller/heartbeat/HVXDeviceHeartbeatCenter.h"
#include "HVXAgent/registration/HVXVexloRegistrationKeychainManager.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXRegistrationUtilities.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/keys/HVXVexloRegistrationKeyManager.h"
#include "platform/crypto/Hex.h"
#include "platform/instances/Instances.h"
#include "platform/push/VPSConnection.h"
#include "platform/runtime/Clock.h"
#include "platform/system/QLSystemMonitor.h"
#include "platform/system/QLSystemMonitorState.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/regcontroller/DirectoryServerFixture.h"
#include "tests/HVXAgent/regcontroller/fakes/StubRegistrationController.h"

namespace {

using Registration = std::shared_ptr<HVXVexloRegistration>;
using Center = hvx::regcontroller::HVXVexloHVXRegistrationCenter;

// Stands in for the registration controller with one list that the tests set directly. The queries
// ignore the user ID or type they are given, so a test must put in only records that fit. Only the
// list of records to register is filtered.
class ActiveRecords final : public hvx::testing::StubRegistrationController {
 public:
  RegistrationList activeRegistrationsMatchingUserID(const std::string&) const override { return active; }
  RegistrationList activeRegistrationsOfType(int64_t) const override { return active; }
  std::optional<RegistrationList> activeRegistrations() const override { return active; }
  // Each record is asked on every call, so one that becomes ready to register while the test runs
  // is picked up without the list being set again.
  RegistrationList activeRegistrationsToRegister() const override {
    RegistrationList registrable;
    for (const Registration& r : active) {
      if (r->canSendRegistration()) registrable.push_back(r);
    }
    return registrable;
  }
  RegistrationList active;
};

// Turns each report into a short text and leaves out which record it was for, which is enough
// while a test drives one record. Failures carry their number, as in "authFailed 30".
class AnswerListener final : public HVXVexloHVXRegistrationCenterListener {
 public:
  void centerSucceededHVXAuthentication(HVXVexloHVXRegistrationCenter&, const Registration&) override {
    events.push_back("authenticated");
  }
  void centerFailedHVXAuthenticationErrorInfo(HVXVexloHVXRegistrationCenter&, const Registration&, int64_t error,
                                              const hvx::Value&) override {
    events.push_back("authFailed " + std::to_string(error));
  }
  void centerSucceededRegistration(HVXVexloHVXRegistrationCenter&, const Registration&) override {
    events.push_back("registered");
  }
  void centerFailedRegistrationErrorInfo(HVXVexloHVXRegistrationCenter&, const Registration&, int64_t error,
                                         const hvx::Value&) override {
    events.push_back("registerFailed " + std::to_string(error));
  }
  // Grows over the whole test and is not emptied, so the tests compare the full history and wait
  // for a total count.
  std::vector<std::string> events;
};

class CenterDirectoryTest : public regcontroller_test::DirectoryServerFixture {
 protected:
  CenterDirectoryTest() : DirectoryServerFixture("hvx-center-directory") {}
  // The controller is installed before the center is created, so the center finds the test's
  // records and not another controller. Only the push token is waited for here; a test that needs
  // the push identity waits for it itself with pushIdentityArrived.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DirectoryServerFixture::SetUp());
    hvx::Instances::installForTesting<::HVXVexloRegistrationController>(controller_);
    ASSERT_TRUE(connectPush()) << "no push token from hvx-pushd";
    center_ = Center::create();
    center_->addListener(listener_);
  }
  void TearDown() override {
    // The center goes first, while the servers and the engine it works with are still up.
    center_.reset();
    DirectoryServerFixture::TearDown();
  }

  // The account record of a login the directory knows, with the account's token: the one
  // active record.
  Registration accountRecord(const Account& account) {
    // The qualified name is needed: this method hides the base's, and a plain call would recurse
    // without end.
    Registration r = DirectoryServerFixture::accountRecord(account);
    controller_->active = {r};
    return r;
  }

  // The account record of a login the directory knows, authenticated and registered by a new
  // center; null after a failure.
  Registration registeredAccountRecord(const Account& account) {
    // Replaces the center from SetUp, so instances a test installed beforehand are in place when
    // the new one is created. Listeners belong to a center, so the listener has to be added again.
    center_ = Center::create();
    center_->addListener(listener_);
    Registration r = registrableAccountRecord(account);
    controller_->active = {r};
    const ::testing::AssertionResult registered = authenticateAndRegister(*center_, r);
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // here and the null return lets the caller's own ASSERT stop the test.
    EXPECT_TRUE(registered);
    if (!registered) return nullptr;
    // Expects the complete history, so this works only in a test where nothing has been reported
    // before.
    EXPECT_EQ(listener_->events, (std::vector<std::string>{"authenticated", "registered"}));
    return r;
  }

  // Lets the queued authentication go out (3 s later) and waits for its report.
  bool authenticationAnswered(size_t reports) {
    // The delay passes on the test engine's clock, while the answer comes from a real server
    // process and has to be waited for. The argument is the total number of reports so far: a
    // second authentication in the same test passes 2.
    engine_.advance(Center::kQueueDelay);
    return engine_.runUntil([&] { return listener_->events.size() >= reports; }, kWait);
  }

  // Counts in the directory's own request log, so it shows what really reached the server. Only
  // account authentications match; the other kinds of request use other keys.
  size_t authenticateRequestsReceived() const {
    size_t count = 0;
    for (const hvx::Value& request : directory_.requests()) {
      if (request.get<std::string>("key") == "id-authenticate-ks-id") ++count;
    }
    return count;
  }

  std::shared_ptr<ActiveRecords> controller_ = std::make_shared<ActiveRecords>();
  std::shared_ptr<AnswerListener> listener_ = std::make_shared<AnswerListener>();
  std::shared_ptr<Center> center_;
};

TEST_F(CenterDirectoryTest, AccountRecordAuthenticatesAndTheStoreReadAfreshGivesItBackWithItsCertificate) {
  std::optional<Account> account = directory_.addAccount(kLogin, "secret");
  ASSERT_TRUE(account);
  // A record registered before, authenticating again: the store keeps registered records.
  Registration r = accountRecord(*account);
  // This and the setters below make the record look registered. The certificate is a placeholder
  // that the later checks do not touch: they read the authentication certificate, which is a
  // separate field.
  r->setRegistrationCert(hvx::Data{0x30, 0x01});
  r->setRegistrationDate(hvx::Date{*directory_.serverTime()});
  r->setApplicationVersion(hvx::Value(int64_t{1}));
  r->setHVXVersion(hvx::Value(int64_t{1}));
  r->setIdentityVersion(hvx::Value(int64_t{1}));
  r->setEnvironment("production");
  ASSERT_TRUE(center_->authenticateRegistration(r));
  ASSERT_TRUE(authenticationAnswered(1));
  EXPECT_EQ(listener_->events, std::vector<std::string>{"authenticated"});
  EXPECT_EQ(r->hvxUserID(), account->profileID);
  // Copied before the store is replaced, so the later comparisons are against what the server
  // issued.
  const std::optional<hvx::Data> certificate = r->authenticationCert();
  ASSERT_TRUE(certificate && !certificate->empty());

  // The store writes shortly after a change; a fresh store reads the credential store itself.
  engine_.advance(1);
  // The manager used so far may answer from memory. Installing a new one forces the lookup below
  // to go through what was written out.
  hvx::Instances::installForTesting<::HVXVexloRegistrationKeychainManager>(
      hvx::registration::HVXVexloRegistrationKeychainManager::create());
  std::shared_ptr<::HVXVexloRegistrationKeychainManager> fresh = ::HVXVexloRegistrationKeychainManager::sharedInstance();
  Registration stored = fresh->registrationWithServiceTypeRegistrationTypeValue("Qalmo", 1, kLogin);
  ASSERT_TRUE(stored);
  // A different object with the same contents shows that the record was read back and not merely
  // handed over.
  EXPECT_NE(stored, r);
  EXPECT_EQ(stored->hvxUserID(), account->profileID);
  EXPECT_EQ(stored->authenticationCert(), certificate);
  // The certificate must also be found by user ID alone, without going through the record.
  EXPECT_EQ(fresh->authenticationCertForID(account->profileID), certificate);
}

TEST_F(CenterDirectoryTest, SignedRequestsGetThePushConnectionsIdentity) {
  // SetUp waits for the token only, and the identity may come later; without this wait the message
  // could be filled too early.
  ASSERT_TRUE(pushIdentityArrived());
  HVXBaseMessage message;
  ASSERT_TRUE(center_->setPushIdentityOnMessage(message));
  EXPECT_EQ(message.pushToken(), connection_->pushToken());
  EXPECT_EQ(message.pushCertificate(), VPSConnection::copyIdentity()->certificate);
  EXPECT_TRUE(message.pushPrivateKey());
}

TEST_F(CenterDirectoryTest, RateLimitKeepsTheTokenAndTheAuthenticationIsRetried) {
  std::optional<Account> account = directory_.addAccount(kLogin, "secret");
  ASSERT_TRUE(account);
  // The fault is tied to the request's key, so the directory answers account authentications with
  // 5068 until the faults are cleared.
  ASSERT_TRUE(directory_.setFault(hvx::ValueDictionary{{"key", hvx::Value("id-authenticate-ks-id")},
                                                       {"code", hvx::Value(int64_t{5068})}}));
  Registration r = accountRecord(*account);
  ASSERT_TRUE(center_->authenticateRegistration(r));
  ASSERT_TRUE(authenticationAnswered(1));
  EXPECT_EQ(listener_->events, std::vector<std::string>{"authFailed 30"});
  EXPECT_EQ(passwords_->tokens[account->profileID], account->authToken) << "the token is kept";
  // The retry is known by its delay as soon as the failure has been reported, before any time has
  // passed for it.
  EXPECT_EQ(center_->pendingAuthenticationRetryDelay(r), Center::kAuthenticationRetryDelay);
  EXPECT_FALSE(r->authenticationCert());
  EXPECT_EQ(authenticateRequestsReceived(), 1u);

  // Cleared before the clock moves, so the retry meets a directory that answers normally.
  ASSERT_TRUE(directory_.clearFaults());
  // Stops one second short of the delay to show that the retry is not early; the next step
  // supplies the missing second.
  engine_.advance(Center::kAuthenticationRetryDelay - 1);
  EXPECT_EQ(authenticateRequestsReceived(), 1u) << "nothing before the retry is due";
  engine_.advance(1);
  // The helper moves the clock on by the queue delay as well, then waits until there are two
  // reports in all, the earlier failure included.
  ASSERT_TRUE(authenticationAnswered(2));
  EXPECT_EQ(listener_->events, (std::vector<std::string>{"authFailed 30", "authenticated"}));
  EXPECT_EQ(authenticateRequestsReceived(), 2u);
  EXPECT_EQ(r->hvxUserID(), account->profileID);
  EXPECT_TRUE(r->authenticationCert());
  EXPECT_FALSE(center_->pendingAuthenticationRetryDelay(r));
}

// The users hvx-directoryd holds for a push token, with their client data.
hvx::Value::Array registeredUsers(const hvx::Value::Array& registrations) {
  // Flattens registrations, their services and their users into one list. A level that is missing
  // counts as empty and adds nothing. Users are not merged: one user registered for two services
  // appears twice, so a count of one means one service on one device.
  hvx::Value::Array users;
  for (const hvx::Value& registration : registrations) {
    for (const hvx::Value& service : registration.get<hvx::Value::Array>("services").value_or(hvx::Value::Array())) {
      for (const hvx::Value& user : service.get<hvx::Value::Array>("users").value_or(hvx::Value::Array())) {
        users.push_back(user);
      }
    }
  }
  return users;
}

TEST_F(CenterDirectoryTest, AnAccountRecordAuthenticatesRegistersAndDeregisters) {
  std::optional<Account> account = directory_.addAccount(kLogin, "secret");
  ASSERT_TRUE(account);
  // Registering needs the push connection's identity as well as its token, so the test waits for
  // it before the record is sent.
  ASSERT_TRUE(pushIdentityArrived());
  Registration r = registeredAccountRecord(*account);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->uris(), std::vector<std::string>{"mailto:user@example.com"});

  hvx::Value::Array users = registeredUsers(directory_.registrations());
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].get<std::string>("user-id"), account->profileID);
  // The expected key comes from this process's key manager, so the comparison shows that the
  // directory received the very key this device holds.
  const std::optional<std::vector<uint8_t>> publicData =
      ::HVXVexloRegistrationKeyManager::sharedInstance()->publicCryptoneDataToRegister();
  ASSERT_TRUE(publicData);
  // Points into the users array, which therefore has to stay unchanged while the client data is
  // read.
  const hvx::Value* clientData = users[0].find("client-data");
  ASSERT_TRUE(clientData);
  // The admin interface shows data as hexadecimal.
  EXPECT_EQ(clientData->get<std::string>("public-message-identity-key"), hvx::crypto::hexString(*publicData));

  // A fresh store gives the record back registered.
  engine_.advance(1);
  // As in the authentication test, a new manager keeps the lookup from being answered out of
  // memory. This time the registered state was produced by the center and not set by hand.
  hvx::Instances::installForTesting<::HVXVexloRegistrationKeychainManager>(
      hvx::registration::HVXVexloRegistrationKeychainManager::create());
  Registration stored = ::HVXVexloRegistrationKeychainManager::sharedInstance()
                            ->registrationWithServiceTypeRegistrationTypeValue("Qalmo", 1, kLogin);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->registrationStatus(), HVXDRegistrationStatusRegistered);
  EXPECT_TRUE(stored->registrationCert());

  // Dropped from the active records, the record's user leaves the directory.
  controller_->active = {};
  ASSERT_TRUE(center_->sendDeregistration(r));
  // The deregistration is held back for this long, so the directory cannot have dropped the user
  // before the clock has moved.
  engine_.advance(Center::kDeregistrationDelay);
  // The directory is asked again on each pass until it holds no user at all for this device.
  ASSERT_TRUE(engine_.runUntil([&] { return registeredUsers(directory_.registrations()).empty(); }, kWait));
  // The two reports are those of the authentication and the registration, made before the record
  // was dropped.
  EXPECT_EQ(listener_->events.size(), 2u) << "nothing is reported for the records left out";
}

// The registry's accounts as the test sets them.
class OneAccountRegistry final : public hvx::testing::StubAccountController {
 public:
  AccountList accounts() const override { return all; }
  AccountList all;
};

// A registered record asks for its user's other devices: the answer lists the fake device added
// through the directory's admin interface and this device, and the expiry the account side
// stores from the answer's "ttl" reaches the device heartbeat's timer.
TEST_F(CenterDirectoryTest, ARegisteredRecordsDependentRegistrationsReachTheDeviceHeartbeat) {
  std::optional<Account> account = directory_.addAccount(kLogin, "secret");
  ASSERT_TRUE(account);
  ASSERT_TRUE(pushIdentityArrived());

  hvx::Instances::installForTesting<QLSystemMonitor>(QLSystemMonitor::create(QLSystemMonitorState{}, nullptr));
  auto registry = std::make_shared<OneAccountRegistry>();
  hvx::Instances::installForTesting<::HVXDAccountController>(registry);
  // Created after the system monitor and the account registry are installed, and installed itself
  // before registeredAccountRecord makes the new center, so each finds the instances it works
  // with.
  std::shared_ptr<hvx::regcontroller::HVXDeviceHeartbeatCenter> heartbeat =
      hvx::regcontroller::HVXDeviceHeartbeatCenter::create();
  hvx::Instances::installForTesting<::HVXDeviceHeartbeatCenter>(heartbeat);

  Registration r = registeredAccountRecord(*account);
  ASSERT_TRUE(r);
  ASSERT_TRUE(center_->gdrCenter());

  // Links the registered record to an enabled account in the registry; the heartbeat is set up
  // only afterwards, so it sees this account from the start.
  auto fake = std::make_shared<hvx::testing::FakeAccount>();
  fake->uniqueIDValue = "account-1";
  fake->enabled = true;
  fake->registrationStatusValue = 5;
  fake->registrationValue = r;
  registry->all = {fake};
  heartbeat->setup();
  EXPECT_FALSE(heartbeat->timerFireDate()) << "no expiry before the first answer";

  const hvx::Data otherToken{0x0f, 0x0e, 0x0d, 0x0c};
  // The device is entered under the same user ID and service as the record, which is what makes it
  // one of that user's other devices. Its token differs from this device's, so the two can be told
  // apart in the answer.
  ASSERT_TRUE(directory_.addDevice({{"push-token", hvx::crypto::hexString(otherToken)},
                                    {"user-id", account->profileID},
                                    {"service", HVXRegistrationServiceIdentifierForServiceType("Qalmo")},
                                    {"uris", hvx::Value(hvx::Value::Array{hvx::Value("mailto:other@example.com")})}}));

  std::optional<hvx::ValueDictionary> answer;
  bool answered = false;
  // The callback runs later, from the engine, and writes to the two locals above by reference. The
  // response is copied out so that its devices can be examined after the wait.
  ASSERT_TRUE(center_->gdrCenter()->getDependentRegistrationsCompletionBlock(
      r, [&](const Registration& record, int64_t code, bool success, const std::optional<hvx::ValueDictionary>& response) {
        answered = true;
        EXPECT_EQ(record, r);
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(success);
        answer = response;
        // What the account side stores from the answer, before the heartbeat hears of it.
        const std::optional<int64_t> ttl = response ? hvx::Value(*response).get<int64_t>("ttl") : std::nullopt;
        // The answer gives a time to live in seconds from now, while the record stores a point in
        // time. A ttl of 2592000 becomes the current time plus 30 days.
        if (ttl) r->setDependantRegistrationsTTL(hvx::Date{platform::Clock::now() + static_cast<double>(*ttl)});
      }));
  ASSERT_TRUE(engine_.runUntil([&] { return answered; }, kWait));
  ASSERT_TRUE(answer);

  std::vector<hvx::Data> tokens;
  for (const hvx::Value& device : hvx::Value(*answer).get<hvx::Value::Array>("registrations").value_or(hvx::Value::Array())) {
    // A device without a token is entered as empty data, so it still counts towards the size
    // checked below but matches neither expected token.
    tokens.push_back(device.get<hvx::Data>("push-token").value_or(hvx::Data()));
  }
  // Together with the two lookups that follow, the count rules out a third device and a repeated
  // one.
  EXPECT_EQ(tokens.size(), 2u);
  EXPECT_NE(std::find(tokens.begin(), tokens.end(), otherToken), tokens.end()) << "the fake device";
  EXPECT_NE(std::find(tokens.begin(), tokens.end(), *connection_->pushToken()), tokens.end()) << "this device";

  ASSERT_TRUE(heartbeat->timerFireDate());
  // 30 * 86400 is 2592000 seconds, or 30 days. The tolerance of 5 seconds covers the time between
  // storing the expiry and this check.
  EXPECT_NEAR(*heartbeat->timerFireDate() - platform::Clock::now(), 30 * 86400, 5);
  // With a valid expiry stored, the ordinary timer is enough and the rescue timer must stay off.
  EXPECT_FALSE(heartbeat->isRescueTimerArmed());
}

}  // namespace
