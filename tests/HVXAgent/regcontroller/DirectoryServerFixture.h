#pragma once

// The device of a test process against a started hvx-directoryd and hvx-pushd, on the test
// engine: the real HTTP delivery (over the root's server bag), registration store and key
// manager on a temporary root, account tokens in memory, and the push connection that gives the
// device its token and push identity. A test binary using it defines HVX_DIRECTORYD and
// HVX_PUSHD as the programs to start.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/regcontroller/center/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/registration/HVXVexloRegistrationKeychainManager.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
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
#include "tests/support/DirectoryServerProcess.h"
#include "tests/support/PushServerProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace regcontroller_test {

class DirectoryServerFixture : public ::testing::Test {
 protected:
  using Center = hvx::regcontroller::HVXVexloHVXRegistrationCenter;
  using Account = hvx::test::DirectoryServerProcess::Account;

  static constexpr double kWait = 20;  // real seconds for anything a server does
  static constexpr const char* kLogin = "user@example.com";

  // `rootPrefix` names the temporary root; `pushArguments` go to hvx-pushd after its state.
  explicit DirectoryServerFixture(const char* rootPrefix, std::vector<std::string> pushArguments = {})
      : root_(rootPrefix), push_(HVX_PUSHD, std::move(pushArguments)) {}

  // Both servers up, the engine on the directory's clock, the root's server bag the directory's;
  // the real delivery, registration store and key manager, and the fixture's account tokens.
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
  }
  // A fixture lets its own objects go first, then calls this.
  void TearDown() override {
    if (connection_) connection_->stop();
    engine_.runReady();
    PXMessageDelivery::setHTTPMessageDeliveryClass(nullptr);
    hvx::Instances::resetForTesting();
  }

  // Connects to hvx-pushd as the center's push connection; false when no push token came.
  bool connectPush() {
    const platform::PushServerAddress address{"127.0.0.1", push_.pushPort()};
    connection_ = VPSConnection::create(
        [address](std::string* error) { return platform::startPushServerConnect(address, error); },
        address.description(), std::make_shared<platform::CredentialPushIdentityStore>(), platform::Queue::main());
    HVXPushHandler::sharedInstanceWithPortName(Center::kPushPortName)->useConnection(connection_);
    connection_->start();
    return engine_.runUntil([this] { return connection_->pushToken().has_value(); }, kWait);
  }
  // Waits for the push identity the connection stores after hvx-pushd's welcome.
  bool pushIdentityArrived() {
    return engine_.runUntil([] { return VPSConnection::copyIdentity().has_value(); }, kWait);
  }

  // The account record of a login the directory knows, with the push token, the account's token
  // in the fixture's password store.
  Registration accountRecord(const Account& account) {
    Registration r = HVXVexloRegistration::init();
    r->setRegistrationType(kHVXRegistrationTypeAccount);
    r->setServiceType("Qalmo");
    r->setMainID(kLogin);
    r->setProfileID(account.profileID);
    r->setPushToken(connection_->pushToken());
    passwords_->tokens[account.profileID] = account.authToken;
    return r;
  }
  // The same with the region and the login's URI a register request carries.
  Registration registrableAccountRecord(const Account& account) {
    Registration r = accountRecord(account);
    r->setRegionID("R:US");
    r->setRegionBasePhoneNumber("+15555550100");
    r->setUris(std::vector<std::string>{std::string("mailto:") + kLogin});
    return r;
  }

  // Authenticates `r` through `center` and then registers it, as the daemon's records go: each
  // queued send moved on and waited for until the record holds the certificate of that step.
  ::testing::AssertionResult authenticateAndRegister(Center& center, const Registration& r) {
    if (!center.authenticateRegistration(r)) return ::testing::AssertionFailure() << "authentication not queued";
    engine_.advance(Center::kQueueDelay);
    if (!engine_.runUntil([&] { return r->authenticationCert().has_value(); }, kWait)) {
      return ::testing::AssertionFailure() << "not authenticated";
    }
    if (!center.sendRegistration(r)) return ::testing::AssertionFailure() << "registration not queued";
    // The dequeue pass after the authentication queues the record again, which moves its send.
    engine_.advance(Center::kDequeueDelay + Center::kQueueDelay);
    if (!engine_.runUntil([&] { return r->registrationCert().has_value(); }, kWait)) {
      return ::testing::AssertionFailure() << "not registered";
    }
    return ::testing::AssertionSuccess();
  }

  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_;
  hvx::test::PushServerProcess push_{HVX_PUSHD};
  hvx::test::DirectoryServerProcess directory_{HVX_DIRECTORYD};
  std::shared_ptr<MemoryPasswords> passwords_ = std::make_shared<MemoryPasswords>();
  std::shared_ptr<VPSConnection> connection_;
};

}  // namespace regcontroller_test
