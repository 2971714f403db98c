// The device registration center against a started hvx-directoryd and hvx-pushd, in one test
// process on the test engine: the real HTTP delivery (over the root's server bag), the push
// connection giving the token, the key manager and the registration store on a temporary root;
// the center driven directly.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenterListener.h"
#include "HVXAgent/regcontroller/center/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/registration/HVXVexloRegistrationKeychainManager.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/keys/HVXVexloRegistrationKeyManager.h"
#include "platform/delivery/CurlMessageDelivery.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/instances/Instances.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/push/PushIdentityStore.h"
#include "platform/push/PushServerAddress.h"
#include "platform/push/VPSConnection.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/regcontroller/ControllerFakes.h"
#include "tests/HVXAgent/regcontroller/fakes/StubRegistrationController.h"
#include "tests/support/DirectoryServerProcess.h"
#include "tests/support/PushServerProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using Registration = std::shared_ptr<HVXVexloRegistration>;
using Center = hvx::regcontroller::HVXVexloHVXRegistrationCenter;

constexpr double kWait = 20;  // real seconds for anything a server does
constexpr const char* kLogin = "user@example.com";

class ActiveRecords final : public hvx::testing::StubRegistrationController {
 public:
  RegistrationList activeRegistrationsMatchingUserID(const std::string&) const override { return active; }
  RegistrationList activeRegistrationsOfType(int64_t) const override { return active; }
  RegistrationList active;
};

class AnswerListener final : public HVXVexloHVXRegistrationCenterListener {
 public:
  void centerSucceededHVXAuthentication(HVXVexloHVXRegistrationCenter&, const Registration&) override {
    events.push_back("authenticated");
  }
  void centerFailedHVXAuthenticationErrorInfo(HVXVexloHVXRegistrationCenter&, const Registration&, int64_t error,
                                              const hvx::Value&) override {
    events.push_back("authFailed " + std::to_string(error));
  }
  std::vector<std::string> events;
};

class CenterDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    ASSERT_TRUE(push_.start()) << "hvx-pushd did not come up";
    ASSERT_TRUE(directory_.start()) << "hvx-directoryd did not come up";
    std::optional<double> time = directory_.serverTime();
    ASSERT_TRUE(time);
    engine_.setWallClock(*time);
    ASSERT_TRUE(directory_.writeRootConfiguration(root_.path()));

    PXMessageDelivery::setHTTPMessageDeliveryClass([] { return hvx::delivery::CurlMessageDelivery::create(); });
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeychainManager>(
        hvx::registration::HVXVexloRegistrationKeychainManager::create());
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeyManager>(
        hvx::registration::HVXVexloRegistrationKeyManager::create());
    hvx::Instances::installForTesting<hvx::registration::RegistrationPasswordManager>(passwords_);
    hvx::Instances::installForTesting<::HVXVexloRegistrationController>(controller_);

    const platform::PushServerAddress address{"127.0.0.1", push_.pushPort()};
    connection_ = VPSConnection::create(
        [address](std::string* error) { return platform::startPushServerConnect(address, error); },
        address.description(), std::make_shared<platform::CredentialPushIdentityStore>(), platform::Queue::main());
    HVXPushHandler::sharedInstanceWithPortName(Center::kPushPortName)->useConnection(connection_);
    connection_->start();
    ASSERT_TRUE(engine_.runUntil([this] { return connection_->pushToken().has_value(); }, kWait))
        << "no push token from hvx-pushd";

    center_ = Center::create({.sendRegistrationAsDeregister = [](bool) {}});
    center_->addListener(listener_);
  }
  void TearDown() override {
    center_.reset();
    if (connection_) connection_->stop();
    engine_.runReady();
    PXMessageDelivery::setHTTPMessageDeliveryClass(nullptr);
    hvx::Instances::resetForTesting();
  }

  // The account record of a login the directory knows, with the account's token.
  Registration accountRecord(const hvx::test::DirectoryServerProcess::Account& account) {
    Registration r = HVXVexloRegistration::init();
    r->setRegistrationType(1);
    r->setServiceType("Qalmo");
    r->setMainID(kLogin);
    r->setProfileID(account.profileID);
    r->setPushToken(connection_->pushToken());
    passwords_->tokens[account.profileID] = account.authToken;
    controller_->active = {r};
    return r;
  }

  // Lets the queued authentication go out (3 s later) and waits for its report.
  bool authenticationAnswered(size_t reports) {
    engine_.advance(Center::kQueueDelay);
    return engine_.runUntil([&] { return listener_->events.size() >= reports; }, kWait);
  }

  size_t authenticateRequestsReceived() const {
    size_t count = 0;
    for (const hvx::Value& request : directory_.requests()) {
      if (request.get<std::string>("key") == "id-authenticate-ks-id") ++count;
    }
    return count;
  }

  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-center-directory"};
  hvx::test::PushServerProcess push_{HVX_PUSHD};
  hvx::test::DirectoryServerProcess directory_{HVX_DIRECTORYD};
  std::shared_ptr<regcontroller_test::MemoryPasswords> passwords_ =
      std::make_shared<regcontroller_test::MemoryPasswords>();
  std::shared_ptr<ActiveRecords> controller_ = std::make_shared<ActiveRecords>();
  std::shared_ptr<AnswerListener> listener_ = std::make_shared<AnswerListener>();
  std::shared_ptr<VPSConnection> connection_;
  std::shared_ptr<Center> center_;
};

TEST_F(CenterDirectoryTest, AccountRecordAuthenticatesAndTheStoreReadAfreshGivesItBackWithItsCertificate) {
  std::optional<hvx::test::DirectoryServerProcess::Account> account = directory_.addAccount(kLogin, "secret");
  ASSERT_TRUE(account);
  // A record registered before, authenticating again: the store keeps registered records.
  Registration r = accountRecord(*account);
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
  const std::optional<hvx::Data> certificate = r->authenticationCert();
  ASSERT_TRUE(certificate && !certificate->empty());

  // The store writes shortly after a change; a fresh store reads the credential store itself.
  engine_.advance(1);
  hvx::Instances::installForTesting<::HVXVexloRegistrationKeychainManager>(
      hvx::registration::HVXVexloRegistrationKeychainManager::create());
  std::shared_ptr<::HVXVexloRegistrationKeychainManager> fresh = ::HVXVexloRegistrationKeychainManager::sharedInstance();
  Registration stored = fresh->registrationWithServiceTypeRegistrationTypeValue("Qalmo", 1, kLogin);
  ASSERT_TRUE(stored);
  EXPECT_NE(stored, r);
  EXPECT_EQ(stored->hvxUserID(), account->profileID);
  EXPECT_EQ(stored->authenticationCert(), certificate);
  EXPECT_EQ(fresh->authenticationCertForID(account->profileID), certificate);
}

TEST_F(CenterDirectoryTest, SignedRequestsGetThePushConnectionsIdentity) {
  ASSERT_TRUE(engine_.runUntil([] { return VPSConnection::copyIdentity().has_value(); }, kWait));
  HVXBaseMessage message;
  ASSERT_TRUE(center_->setPushIdentityOnMessage(message));
  EXPECT_EQ(message.pushToken(), connection_->pushToken());
  EXPECT_EQ(message.pushCertificate(), VPSConnection::copyIdentity()->certificate);
  EXPECT_TRUE(message.pushPrivateKey());
}

TEST_F(CenterDirectoryTest, RateLimitKeepsTheTokenAndTheAuthenticationIsRetried) {
  std::optional<hvx::test::DirectoryServerProcess::Account> account = directory_.addAccount(kLogin, "secret");
  ASSERT_TRUE(account);
  ASSERT_TRUE(directory_.setFault(hvx::ValueDictionary{{"key", hvx::Value("id-authenticate-ks-id")},
                                                       {"code", hvx::Value(int64_t{5068})}}));
  Registration r = accountRecord(*account);
  ASSERT_TRUE(center_->authenticateRegistration(r));
  ASSERT_TRUE(authenticationAnswered(1));
  EXPECT_EQ(listener_->events, std::vector<std::string>{"authFailed 30"});
  EXPECT_EQ(passwords_->tokens[account->profileID], account->authToken) << "the token is kept";
  EXPECT_EQ(center_->pendingAuthenticationRetryDelay(r), Center::kAuthenticationRetryDelay);
  EXPECT_FALSE(r->authenticationCert());
  EXPECT_EQ(authenticateRequestsReceived(), 1u);

  ASSERT_TRUE(directory_.clearFaults());
  engine_.advance(Center::kAuthenticationRetryDelay - 1);
  EXPECT_EQ(authenticateRequestsReceived(), 1u) << "nothing before the retry is due";
  engine_.advance(1);
  ASSERT_TRUE(authenticationAnswered(2));
  EXPECT_EQ(listener_->events, (std::vector<std::string>{"authFailed 30", "authenticated"}));
  EXPECT_EQ(authenticateRequestsReceived(), 2u);
  EXPECT_EQ(r->hvxUserID(), account->profileID);
  EXPECT_TRUE(r->authenticationCert());
  EXPECT_FALSE(center_->pendingAuthenticationRetryDelay(r));
}

}  // namespace
